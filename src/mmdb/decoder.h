// The data-section decoder of the MaxMind DB format
// (https://maxmind.github.io/MaxMind-DB/): control bytes, sizes, pointers,
// bounds-checked reads and an iterative skip. Both the metadata and the
// records are decoded with it; every offset is relative to the section given.
//
// The primitives are on the path of every lookup, so they report failures
// inside the 16-byte Control they return (which travels in registers) and
// the error text is only built, out of line, when a caller gives up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::mmdb {

enum class Type : std::uint8_t {
  kFault = 0,  // not stored in files: marks a failed read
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

enum class Fault : std::uint32_t {
  kEndOfData,
  kUnknownType,  // detail: the type number
  kTooDeep,
  kPointerToPointer,
  kKeyNotAString,  // detail: the key's type number
};

// A big-endian 32-bit value at any alignment.
inline std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return __builtin_bswap32(value);
}

// Deepest nesting below the top-level value being decoded.
inline constexpr int kMaxDepth = 512;

// The control bytes of one field, or a failure to read them.
struct Control {
  Type type;
  // Payload bytes; entries of a map or an array; a bool's value; a
  // pointer's target. For a fault: the Fault.
  std::uint32_t size;
  // Offset right after the control bytes (for a pointer: after its value).
  // For a fault: its detail.
  std::size_t next;

  bool ok() const { return type != Type::kFault; }
};

// Whether `size` counts payload bytes that follow the control bytes (and
// not entries, a pointer target or a bool's value).
constexpr bool HasPayload(Type type) {
  return type != Type::kFault && type != Type::kPointer && type != Type::kMap &&
         type != Type::kArray && type != Type::kBool;
}

inline Control MakeFault(Fault fault, std::size_t detail = 0) {
  return Control{Type::kFault, static_cast<std::uint32_t>(fault), detail};
}

// A field's value with one pointer followed.
struct Located {
  Control control;
  // Offset after the pointer when the field was one, else 0 (a field never
  // ends at offset 0).
  std::size_t after_pointer;

  // Where the field ends, given where its value ends.
  std::size_t After(std::size_t value_end) const {
    return after_pointer != 0 ? after_pointer : value_end;
  }
};

// A decoded non-container value, its stored size checked against its type.
struct Scalar {
  Type type = Type::kFault;
  std::uint64_t high = 0;  // upper half of a uint128
  std::uint64_t low = 0;   // unsigned integers, a bool
  std::int32_t int32 = 0;
  double number = 0;      // double and float
  std::string_view text;  // string and bytes
};

// The text of a fault.
[[gnu::cold]] Error FaultError(const Control& fault);
[[gnu::cold]] Error EndOfData();
// "the MaxMind DB file's data section contains bad data (<what> size of <size>)"
[[gnu::cold]] Error BadSize(std::string_view what, std::uint32_t size);

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(std::span<const std::byte> section)
      : data_(reinterpret_cast<const std::uint8_t*>(section.data())), size_(section.size()) {}

  std::size_t size() const { return size_; }

  [[gnu::always_inline]] Control ReadControl(std::size_t offset) const {
    if (offset >= size_) [[unlikely]]
      return MakeFault(Fault::kEndOfData);
    const std::uint8_t control = data_[offset++];
    unsigned type = control >> 5;
    if (type == static_cast<unsigned>(Type::kPointer)) {
      const std::size_t extra = ((control >> 3) & 3u) + 1;
      const std::size_t left = size_ - offset;
      if (extra > left) [[unlikely]]
        return MakeFault(Fault::kEndOfData);
      // The 1-4 value bytes are the top of a big-endian load; the control
      // byte's low 3 bits go above them except in the 4-byte form.
      std::uint32_t value;
      if (left >= 4) [[likely]] {
        value = LoadBigEndian32(data_ + offset) >> (32 - 8 * extra);
      } else {
        value = 0;
        for (std::size_t i = 0; i < extra; ++i) value = value << 8 | data_[offset + i];
      }
      static constexpr std::uint32_t kBias[4] = {0, 2048, 526336, 0};
      if (extra < 4) value = (value | (control & 7u) << (8 * extra)) + kBias[extra - 1];
      return Control{Type::kPointer, value, offset + extra};
    }
    if (type == 0) {
      if (offset >= size_) [[unlikely]]
        return MakeFault(Fault::kEndOfData);
      // Computed in full width: 7 + 255 is type 262, not a wrapped 6.
      type = 7u + data_[offset++];
      if (type < 8 || type == 12 || type == 13 || type > 15) [[unlikely]]
        return MakeFault(Fault::kUnknownType, type);
    }
    std::uint32_t size = control & 0x1fu;
    if (size >= 29) [[unlikely]] {
      const std::size_t extra = size - 28;
      if (extra > size_ - offset) [[unlikely]]
        return MakeFault(Fault::kEndOfData);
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
  [[gnu::always_inline]] Located Locate(std::size_t offset) const {
    const Control control = ReadControl(offset);
    if (control.type != Type::kPointer) return Located{control, 0};
    const Control target = ReadControl(control.size);
    if (target.type == Type::kPointer) [[unlikely]]
      return Located{MakeFault(Fault::kPointerToPointer), 0};
    return Located{target, control.next};
  }

  // Whether the payload of a string, bytes or number field lies inside the
  // section; it ends at control.next + control.size.
  bool PayloadFits(const Control& control) const { return control.size <= size_ - control.next; }

  std::string_view Text(const Control& control) const {
    return {reinterpret_cast<const char*>(data_ + control.next), control.size};
  }

  // Reads the map key at `offset` (a string, or a pointer to one) into
  // `key` and moves `offset` past it; gives a fault or the key's control.
  [[gnu::always_inline]] Control ReadKey(std::size_t& offset, std::string_view& key) const {
    // Keys are short strings, or (in databases whose writer shares them)
    // short pointers to short strings near the section's start: decoded
    // here without the general path's branches. Anything else, and every
    // failure, takes the general path.
    if (offset + 1 < size_) [[likely]] {
      const std::uint8_t control = data_[offset];
      std::size_t at = offset;
      std::size_t after = 0;
      if ((control & 0xf8) == 0x20) {
        at = (control & 7u) << 8 | data_[offset + 1];
        after = offset + 2;
      }
      if (at < size_) [[likely]] {
        const std::uint8_t text = data_[at];
        const std::uint32_t length = text & 0x1fu;
        if ((text & 0xe0) == 0x40 && length < 29 && length <= size_ - at - 1) [[likely]] {
          key = std::string_view(reinterpret_cast<const char*>(data_ + at + 1), length);
          offset = after != 0 ? after : at + 1 + length;
          return Control{Type::kString, length, at + 1};
        }
      }
    }
    return readKeySlowly(offset, key);
  }

  // Whether a map's or an array's entries can fit in the bytes left (each
  // takes at least one), so that a bogus count cannot make a long loop.
  bool EntriesFit(const Control& control) const {
    const std::uint64_t entries =
        control.type == Type::kMap ? std::uint64_t{control.size} * 2 : control.size;
    return entries <= size_ - control.next;
  }

  // Moves past the value at `offset`, which sits `depth` levels below the
  // top-level value: gives a fault, or a control whose `next` is the offset
  // after the value. Only bounds, types and depth are checked; pointers are
  // consumed, not followed.
  [[gnu::always_inline]] Control Skip(std::size_t offset, int depth) const {
    // Most skipped values are scalars or pointers and need no stack.
    Control control = ReadControl(offset);
    if (HasPayload(control.type)) {
      if (!PayloadFits(control)) [[unlikely]]
        return MakeFault(Fault::kEndOfData);
      control.next += control.size;
      return control;
    }
    if ((control.type == Type::kMap || control.type == Type::kArray) && control.size != 0) {
      return skipNested(control, depth);
    }
    return control;
  }

  // Decodes a non-container value (not a pointer either).
  Result<Scalar> DecodeScalar(const Control& control) const;

  // The value as the type-mismatch message shows it: strings as they are,
  // numbers in decimal, "true"/"false", "map", "array".
  Result<std::string> ValueText(const Control& control) const;

  // "maxminddb: cannot unmarshal <value> into type <type_name>", or the
  // decoding error met while building the value's text.
  [[gnu::cold]] Error Mismatch(const Control& control, std::string_view type_name) const;

 private:
  Control readKeySlowly(std::size_t& offset, std::string_view& key) const {
    const Located located = Locate(offset);
    const Control& control = located.control;
    if (control.type != Type::kString) [[unlikely]]
      return control.ok() ? MakeFault(Fault::kKeyNotAString, static_cast<std::size_t>(control.type))
                          : control;
    if (!PayloadFits(control)) [[unlikely]]
      return MakeFault(Fault::kEndOfData);
    key = Text(control);
    offset = located.After(control.next + control.size);
    return control;
  }
  // Skip for a map or array with entries, iterative with a fixed stack.
  Control skipNested(const Control& container, int depth) const;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace marlowkest::mmdb
