// The data-section decoder of the MaxMind DB format
// (https://maxmind.github.io/MaxMind-DB/): control bytes, sizes, pointers,
// bounds-checked reads and an iterative skip. Both the metadata and the
// records are decoded with it; every offset is relative to the section given.
//
// The reads are on the path of every lookup, so each reports a failure
// inside the 16-byte Control it returns (which travels in registers) and
// the error text is only built, out of line, by FaultError when a caller
// gives up. A read that succeeds gives a control whose `next` is the offset
// right after the field it read.
//
// Internal to mmdb/: only the reader and the metadata decode with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::mmdb::detail {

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
  kBadSize,  // detail: the type number << 32 | the size stored
  // A field of another type than the read wanted. Detail: the field's
  // offset, from which FaultError shows the value in the message.
  kKeyNotAString,
  kNotAMap,
  kNotAnArray,
  kNotAString,
  kNotABool,
  kNotAUint,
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

  // Whether a map's or an array's entries can fit in the bytes left (each
  // takes at least one), so that a bogus count cannot make a long loop.
  bool EntriesFit(const Control& control) const {
    const std::uint64_t entries =
        control.type == Type::kMap ? std::uint64_t{control.size} * 2 : control.size;
    return entries <= size_ - control.next;
  }

  // Reads the map key at `offset`: a string, or a pointer to one.
  [[gnu::always_inline]] Control ReadKey(std::size_t offset, std::string_view& key) const {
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
          return Control{Type::kString, length, after != 0 ? after : at + 1 + length};
        }
      }
    }
    return readString(offset, key, Fault::kKeyNotAString);
  }

  // Reads the string at `offset` into `out`.
  [[gnu::always_inline]] Control ReadString(std::size_t offset, std::string_view& out) const {
    return readString(offset, out, Fault::kNotAString);
  }

  // Reads the bool at `offset` into `out`.
  [[gnu::always_inline]] Control ReadBool(std::size_t offset, bool& out) const {
    const Located located = Locate(offset);
    const Control& control = located.control;
    if (control.type != Type::kBool) [[unlikely]]
      return wrongType(control, Fault::kNotABool, offset);
    if (control.size > 1) [[unlikely]]
      return badSize(control);
    out = control.size == 1;
    return Control{Type::kBool, control.size, located.After(control.next)};
  }

  // Reads an unsigned integer of any width, or a non-negative int32, that
  // fits in 64 bits.
  Control ReadUnsigned(std::size_t offset, std::uint64_t& out) const;

  // Calls on_entry(key, value_offset) for each entry of the map at
  // `offset`; on_entry reads or skips the value and returns what that read
  // gave. The first fault ends the loop and is the result.
  template <class OnEntry>
  [[gnu::always_inline]] Control ForEachEntry(std::size_t offset, OnEntry&& on_entry) const {
    const Located map = openContainer(offset, Type::kMap, Fault::kNotAMap);
    if (!map.control.ok()) [[unlikely]]
      return map.control;
    std::size_t position = map.control.next;
    for (std::uint32_t i = 0; i < map.control.size; ++i) {
      std::string_view key;
      const Control read = ReadKey(position, key);
      if (!read.ok()) [[unlikely]]
        return read;
      const Control value = on_entry(key, read.next);
      if (!value.ok()) [[unlikely]]
        return value;
      position = value.next;
    }
    return Control{Type::kMap, map.control.size, map.After(position)};
  }

  // Calls on_element(offset) for each element of the array at `offset`,
  // as ForEachEntry does for a map's values.
  template <class OnElement>
  Control ForEachElement(std::size_t offset, OnElement&& on_element) const {
    const Located array = openContainer(offset, Type::kArray, Fault::kNotAnArray);
    if (!array.control.ok()) return array.control;
    std::size_t position = array.control.next;
    for (std::uint32_t i = 0; i < array.control.size; ++i) {
      const Control element = on_element(position);
      if (!element.ok()) return element;
      position = element.next;
    }
    return Control{Type::kArray, array.control.size, array.After(position)};
  }

  // Moves past the value at `offset`, which sits `depth` levels below the
  // top-level value. Only bounds, types and depth are checked; pointers are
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

  // The message for a fault that one of the reads gave.
  [[gnu::cold]] Error FaultError(const Control& fault) const;

 private:
  static Control wrongType(const Control& control, Fault fault, std::size_t offset) {
    return control.ok() ? MakeFault(fault, offset) : control;
  }
  static Control badSize(const Control& control) {
    return MakeFault(Fault::kBadSize,
                     std::size_t{static_cast<std::uint8_t>(control.type)} << 32 | control.size);
  }
  std::string_view payloadText(const Control& control) const {
    return {reinterpret_cast<const char*>(data_ + control.next), control.size};
  }
  Control readString(std::size_t offset, std::string_view& out, Fault wrong_type) const {
    const Located located = Locate(offset);
    const Control& control = located.control;
    if (control.type != Type::kString) [[unlikely]]
      return wrongType(control, wrong_type, offset);
    if (!PayloadFits(control)) [[unlikely]]
      return MakeFault(Fault::kEndOfData);
    out = payloadText(control);
    return Control{Type::kString, control.size, located.After(control.next + control.size)};
  }
  // The map or array at `offset`, checked to be of `type` and to have
  // room for its entries.
  [[gnu::always_inline]] Located openContainer(std::size_t offset, Type type,
                                               Fault wrong_type) const {
    const Located located = Locate(offset);
    if (located.control.type != type) [[unlikely]]
      return Located{wrongType(located.control, wrong_type, offset), 0};
    if (!EntriesFit(located.control)) [[unlikely]]
      return Located{MakeFault(Fault::kEndOfData), 0};
    return located;
  }
  // Skip for a map or array with entries, iterative with a fixed stack.
  Control skipNested(const Control& container, int depth) const;
  // Decodes a non-container value (not a pointer either) into `out`.
  Control decodeScalar(const Control& control, Scalar& out) const;
  // The value as the type-mismatch message shows it: strings as they are,
  // numbers in decimal, "true"/"false", "map", "array"; or the fault met.
  Control valueText(const Control& control, std::string& out) const;
  // "maxminddb: cannot unmarshal <value> into type <type_name>" for the
  // field at `offset`, or the fault met while showing its value.
  Error mismatch(std::size_t offset, std::string_view type_name) const;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace marlowkest::mmdb::detail
