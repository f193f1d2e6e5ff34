#include "mmdb/metadata.h"

#include <string_view>

#include "mmdb/decoder.h"

namespace marlowkest::mmdb {

namespace {

class MetadataDecoder {
 public:
  MetadataDecoder(std::span<const std::byte> section, MetadataLists lists)
      : decoder_(section), keep_lists_(lists == MetadataLists::kKeep) {}

  Result<Metadata> Decode() {
    Metadata metadata;
    std::size_t start = 0;
    auto done = forEachEntry(start, [&](std::string_view key, std::size_t& offset) -> Result<void> {
      if (key == "node_count") return readUnsigned(offset, metadata.node_count);
      if (key == "record_size") return readUnsigned(offset, metadata.record_size);
      if (key == "ip_version") return readUnsigned(offset, metadata.ip_version);
      if (key == "binary_format_major_version") {
        return readUnsigned(offset, metadata.binary_format_major_version);
      }
      if (key == "binary_format_minor_version") {
        return readUnsigned(offset, metadata.binary_format_minor_version);
      }
      if (key == "build_epoch") return readUnsigned(offset, metadata.build_epoch);
      if (key == "database_type") return readString(offset, metadata.database_type);
      if (key == "languages") return readLanguages(offset, metadata.languages);
      if (key == "description") return readDescription(offset, metadata.description);
      return skip(offset, 1);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return metadata;
  }

 private:
  static std::unexpected<Error> fail(const Control& fault) {
    return std::unexpected(FaultError(fault));
  }

  // Calls on_entry(key, offset) for each entry of the map at `offset`, with
  // `offset` at the entry's value; on_entry moves it past the value.
  template <class OnEntry>
  Result<void> forEachEntry(std::size_t& offset, OnEntry&& on_entry) {
    const Located map = decoder_.Locate(offset);
    if (!map.control.ok()) return fail(map.control);
    if (map.control.type != Type::kMap) {
      return std::unexpected(decoder_.Mismatch(map.control, "map"));
    }
    if (!decoder_.EntriesFit(map.control)) return std::unexpected(EndOfData());
    std::size_t position = map.control.next;
    for (std::uint32_t i = 0; i < map.control.size; ++i) {
      std::string_view key;
      if (const Control read = decoder_.ReadKey(position, key); !read.ok()) return fail(read);
      if (auto entry = on_entry(key, position); !entry) return entry;
    }
    offset = map.After(position);
    return {};
  }

  Result<void> skip(std::size_t& offset, int depth) {
    const Control end = decoder_.Skip(offset, depth);
    if (!end.ok()) return fail(end);
    offset = end.next;
    return {};
  }

  // Moves `offset` past a scalar field whose value was `located`.
  Result<void> advance(std::size_t& offset, const Located& located) {
    if (!decoder_.PayloadFits(located.control)) return std::unexpected(EndOfData());
    offset = located.After(located.control.next + located.control.size);
    return {};
  }

  Result<void> readUnsigned(std::size_t& offset, std::uint64_t& out) {
    const Located located = decoder_.Locate(offset);
    const Control& control = located.control;
    switch (control.type) {
      case Type::kFault:
        return fail(control);
      case Type::kUint16:
      case Type::kUint32:
      case Type::kUint64:
      case Type::kUint128:
      case Type::kInt32: {
        auto value = decoder_.DecodeScalar(control);
        if (!value) return std::unexpected(std::move(value.error()));
        const bool fits = control.type == Type::kInt32 ? value->int32 >= 0 : value->high == 0;
        if (!fits) return std::unexpected(decoder_.Mismatch(control, "uint"));
        out = control.type == Type::kInt32 ? static_cast<std::uint64_t>(value->int32) : value->low;
        return advance(offset, located);
      }
      default:
        return std::unexpected(decoder_.Mismatch(control, "uint"));
    }
  }

  Result<void> readString(std::size_t& offset, std::string_view& out) {
    const Located located = decoder_.Locate(offset);
    if (!located.control.ok()) return fail(located.control);
    if (located.control.type != Type::kString) {
      return std::unexpected(decoder_.Mismatch(located.control, "string"));
    }
    if (auto moved = advance(offset, located); !moved) return moved;
    out = decoder_.Text(located.control);
    return {};
  }

  Result<void> readLanguages(std::size_t& offset, std::vector<std::string_view>& out) {
    const Located array = decoder_.Locate(offset);
    if (!array.control.ok()) return fail(array.control);
    if (array.control.type != Type::kArray) {
      return std::unexpected(decoder_.Mismatch(array.control, "array"));
    }
    if (!decoder_.EntriesFit(array.control)) return std::unexpected(EndOfData());
    std::vector<std::string_view> languages;
    std::size_t position = array.control.next;
    for (std::uint32_t i = 0; i < array.control.size; ++i) {
      std::string_view language;
      if (auto read = readString(position, language); !read) return read;
      if (keep_lists_) languages.push_back(language);
    }
    out = std::move(languages);
    offset = array.After(position);
    return {};
  }

  Result<void> readDescription(std::size_t& offset,
                               std::vector<std::pair<std::string_view, std::string_view>>& out) {
    std::vector<std::pair<std::string_view, std::string_view>> description;
    auto done = forEachEntry(offset, [&](std::string_view key, std::size_t& value) -> Result<void> {
      std::string_view text;
      if (auto read = readString(value, text); !read) return read;
      if (keep_lists_) description.emplace_back(key, text);
      return {};
    });
    if (!done) return done;
    out = std::move(description);
    return {};
  }

  Decoder decoder_;
  bool keep_lists_;
};

}  // namespace

Result<Metadata> DecodeMetadata(std::span<const std::byte> section, MetadataLists lists) {
  return MetadataDecoder(section, lists).Decode();
}

}  // namespace marlowkest::mmdb
