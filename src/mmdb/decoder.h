// The data-section decoder of the MaxMind DB format
// (https://maxmind.github.io/MaxMind-DB/): control bytes, sizes, pointers,
// bounds-checked reads and an iterative skip. Both the metadata and the
// records are decoded with it; every offset is relative to the section given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::mmdb {

enum class Type : std::uint8_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kBool = 14,
  kFloat = 15,
};

// Deepest nesting below the top-level value being decoded.
inline constexpr int kMaxDepth = 512;

// The control bytes of one field.
struct Control {
  Type type;
  // Payload bytes; entries of a map or an array; a bool's value; a
  // pointer's target.
  std::uint32_t size;
  // Offset right after the control bytes (for a pointer: after its value).
  std::size_t next;
};

// A field's value with one pointer followed.
struct Located {
  Control control;
  // Offset after the pointer when the field was one, else 0 (a field never
  // ends at offset 0).
  std::size_t after_pointer;
};

// A decoded non-container value, its stored size checked against its type.
struct Scalar {
  Type type = Type::kBool;
  std::uint64_t high = 0;  // upper half of a uint128
  std::uint64_t low = 0;   // unsigned integers, a bool
  std::int32_t int32 = 0;
  double number = 0;      // double and float
  std::string_view text;  // string and bytes
};

// Error texts shared by the decoder's users. They are cold: kept out of line
// so that the lookup path stays small.
[[gnu::cold]] Error EndOfData();
[[gnu::cold]] Error UnknownType(unsigned type);
[[gnu::cold]] Error DepthExceeded();
[[gnu::cold]] Error BadData(std::string_view what);
[[gnu::cold]] Error PointerToPointer();

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(std::span<const std::byte> section)
      : data_(reinterpret_cast<const std::uint8_t*>(section.data())), size_(section.size()) {}

  std::size_t size() const { return size_; }

  Result<Control> ReadControl(std::size_t offset) const {
    if (offset >= size_) [[unlikely]]
      return std::unexpected(EndOfData());
    const std::uint8_t control = data_[offset++];
    unsigned type = control >> 5;
    if (type == 0) {
      if (offset >= size_) [[unlikely]]
        return std::unexpected(EndOfData());
      // Computed in full width: 7 + 255 is type 262, not a wrapped 6.
      type = 7u + data_[offset++];
      if (type < 8 || type == 12 || type == 13 || type > 15) [[unlikely]]
        return std::unexpected(UnknownType(type));
    }
    if (type == static_cast<unsigned>(Type::kPointer)) {
      const std::size_t extra = ((control >> 3) & 3u) + 1;
      if (extra > size_ - offset) [[unlikely]]
        return std::unexpected(EndOfData());
      const std::uint8_t* p = data_ + offset;
      const std::uint32_t low = control & 7u;
      std::uint32_t target;
      switch (extra) {
        case 1:
          target = low << 8 | p[0];
          break;
        case 2:
          target = (low << 16 | p[0] << 8 | p[1]) + 2048;
          break;
        case 3:
          target = (low << 24 | p[0] << 16 | p[1] << 8 | p[2]) + 526336;
          break;
        default:
          target = be32(p);
          break;
      }
      return Control{Type::kPointer, target, offset + extra};
    }
    std::uint32_t size = control & 0x1fu;
    if (size >= 29) {
      const std::size_t extra = size - 28;
      if (extra > size_ - offset) [[unlikely]]
        return std::unexpected(EndOfData());
      const std::uint8_t* p = data_ + offset;
      if (extra == 1) {
        size = 29 + p[0];
      } else if (extra == 2) {
        size = 285 + (p[0] << 8 | p[1]);
      } else {
        size = 65821 + (static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
      }
      offset += extra;
    }
    return Control{static_cast<Type>(type), size, offset};
  }

  // The value stored at `offset`, following one pointer. A pointer to a
  // pointer is refused: the format forbids it, and following chains would
  // let a file loop.
  Result<Located> Locate(std::size_t offset) const {
    auto control = ReadControl(offset);
    if (!control) [[unlikely]]
      return std::unexpected(std::move(control.error()));
    if (control->type != Type::kPointer) return Located{*control, 0};
    const std::size_t after = control->next;
    auto target = ReadControl(control->size);
    if (!target) [[unlikely]]
      return std::unexpected(std::move(target.error()));
    if (target->type == Type::kPointer) [[unlikely]]
      return std::unexpected(PointerToPointer());
    return Located{*target, after};
  }

  // The offset after the payload of a string, bytes or number field.
  Result<std::size_t> PayloadEnd(const Control& control) const {
    if (control.size > size_ - control.next) [[unlikely]]
      return std::unexpected(EndOfData());
    return control.next + control.size;
  }

  std::string_view Text(const Control& control) const {
    return {reinterpret_cast<const char*>(data_ + control.next), control.size};
  }

  // A map key at `offset` (a string, or a pointer to one) and the offset
  // after it.
  Result<std::string_view> ReadKey(std::size_t& offset) const {
    auto key = Locate(offset);
    if (!key) [[unlikely]]
      return std::unexpected(std::move(key.error()));
    if (key->control.type != Type::kString) [[unlikely]]
      return std::unexpected(notAString(key->control.type));
    auto end = PayloadEnd(key->control);
    if (!end) [[unlikely]]
      return std::unexpected(std::move(end.error()));
    offset = key->after_pointer != 0 ? key->after_pointer : *end;
    return Text(key->control);
  }

  // Fails early when a map or an array announces more entries than bytes
  // remain (each takes at least one), so a bogus count cannot make a long
  // loop.
  Result<void> CheckEntries(const Control& control) const {
    const std::uint64_t entries =
        control.type == Type::kMap ? std::uint64_t{control.size} * 2 : control.size;
    if (entries > size_ - control.next) [[unlikely]]
      return std::unexpected(EndOfData());
    return {};
  }

  // The offset after the value at `offset`, which sits `depth` levels below
  // the top-level value. Only bounds, types and depth are checked; pointers
  // are consumed, not followed. Iterative, with a fixed stack.
  Result<std::size_t> Skip(std::size_t offset, int depth) const;

  // Decodes a non-container value (not a pointer either).
  Result<Scalar> DecodeScalar(const Control& control) const;

  // The value as the type-mismatch message shows it: strings as they are,
  // numbers in decimal, "true"/"false", "map", "array".
  Result<std::string> ValueText(const Control& control) const;

  // "maxminddb: cannot unmarshal <value> into type <type_name>", or the
  // decoding error met while building the value's text.
  [[gnu::cold]] Error Mismatch(const Control& control, std::string_view type_name) const;

 private:
  static std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  }
  [[gnu::cold]] static Error notAString(Type type);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace marlowkest::mmdb
