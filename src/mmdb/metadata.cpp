/*
 * Decodes the metadata map at the start of the section into a Metadata, with each entry's key
 * choosing how its value is read. Integers and the type name go straight into their fields, while
 * the two lists pass through local lambdas that read every element even when the caller wants only
 * a check. If the pass over the map ends in a fault, the caller gets that error and no partly
 * filled Metadata.
 */
#include "mmdb/metadata.h"

#include <string_view>

#include "mmdb/decoder.h"

namespace marlowkest::mmdb {

using detail::Control;
using detail::Decoder;

Result<Metadata> DecodeMetadata(std::span<const std::byte> section, MetadataLists lists) {
  const Decoder decoder(section);
  const bool keep_lists = lists == MetadataLists::kKeep;
  Metadata metadata;
  // The elements gather in a local vector, which replaces metadata.languages only once the whole
  // array has been read without a fault. With kCheckOnly nothing is pushed, so the vector stays
  // empty and allocates nothing, yet each string is still read.
  auto readLanguages = [&](std::size_t offset) {
    std::vector<std::string_view> languages;
    const Control end = decoder.ForEachElement(offset, [&](std::size_t at) {
      std::string_view language;
      const Control read = decoder.ReadString(at, language);
      if (read.ok() && keep_lists) languages.push_back(language);
      return read;
    });
    if (end.ok()) metadata.languages = std::move(languages);
    return end;
  };
  auto readDescription = [&](std::size_t offset) {
    std::vector<std::pair<std::string_view, std::string_view>> description;
    const Control end =
        decoder.ForEachEntry(offset, [&](std::string_view language, std::size_t at) {
          std::string_view text;
          const Control read = decoder.ReadString(at, text);
          if (read.ok() && keep_lists) description.emplace_back(language, text);
          return read;
        });
    if (end.ok()) metadata.description = std::move(description);
    return end;
  };
  const Control end = decoder.ForEachEntry(0, [&](std::string_view key, std::size_t offset) {
    if (key == "node_count") return decoder.ReadUnsigned(offset, metadata.node_count);
    if (key == "record_size") return decoder.ReadUnsigned(offset, metadata.record_size);
    if (key == "ip_version") return decoder.ReadUnsigned(offset, metadata.ip_version);
    if (key == "binary_format_major_version") {
      return decoder.ReadUnsigned(offset, metadata.binary_format_major_version);
    }
    if (key == "binary_format_minor_version") {
      return decoder.ReadUnsigned(offset, metadata.binary_format_minor_version);
    }
    if (key == "build_epoch") return decoder.ReadUnsigned(offset, metadata.build_epoch);
    if (key == "database_type") return decoder.ReadString(offset, metadata.database_type);
    if (key == "languages") return readLanguages(offset);
    if (key == "description") return readDescription(offset);
    // The second argument is the number of maps around the value: 1 here, directly inside the
    // metadata map.
    return decoder.Skip(offset, 1);
  });
  if (!end.ok()) return std::unexpected(decoder.FaultError(end));
  return metadata;
}

}  // namespace marlowkest::mmdb
