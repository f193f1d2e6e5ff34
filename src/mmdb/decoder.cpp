/*
 * Holds the parts of decoding that need a loop, a wide number or an error text. A read that fails
 * packs a Fault and one detail into a Control, and FaultError later turns that into a message. For
 * a type mismatch the detail is an offset, so the field is located again and its value decoded
 * through valueText and decodeScalar; the decoder must therefore still view the section in which
 * the fault arose. skipNested works apart from these and moves past a container without decoding
 * its values.
 */
#include "mmdb/decoder.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "base/quote.h"

namespace marlowkest::mmdb::detail {

namespace {

constexpr std::string_view kBadData = "the MaxMind DB file's data section contains bad data ";

__extension__ typedef unsigned __int128 Uint128;

std::string decimal(Uint128 value) {
  // The largest 128-bit value has 39 decimal digits, so 40 bytes suffice. Digits are filled in
  // from the end, and the loop runs at least once so that 0 gives "0".
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

// The shortest text that reads back as `value`. Done with the C library
// rather than std::to_chars, whose floating-point code would make every
// lookup load the maths library at start-up.
template <class Float>
std::string shortest(Float value) {
  char buffer[64];
  // 17 significant digits bring back any finite double, so the loop needs no failure case. A NaN
  // equals nothing, not even itself, and leaves with the text of the last round.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(value));
    if (static_cast<Float>(strtod(buffer, nullptr)) == value) break;
  }
  return buffer;
}

// The name of a scalar type in the bad-size message.
std::string_view sizeName(Type type) {
  switch (type) {
    case Type::kBool:
      return "bool";
    case Type::kUint16:
      return "uint16";
    case Type::kUint32:
      return "uint32";
    case Type::kUint64:
      return "uint64";
    case Type::kUint128:
      return "uint128";
    case Type::kInt32:
      return "int32";
    case Type::kDouble:
      return "float 64";
    case Type::kFloat:
      return "float32";
    default:
      return "";
  }
}

}  // namespace

Error Decoder::FaultError(const Control& fault) const {
  const std::size_t detail = fault.next;
  switch (static_cast<Fault>(fault.size)) {
    case Fault::kEndOfData:
      break;
    case Fault::kUnknownType:
      return Error{"unknown type: " + std::to_string(detail)};
    case Fault::kTooDeep:
      return Error{"exceeded maximum data structure depth; database is likely corrupt"};
    case Fault::kPointerToPointer:
      return Error{std::string(kBadData) + "(pointer to pointer)"};
    case Fault::kBadSize:
      // A uint16 stored with 3 bytes arrives as 5 << 32 | 3 and reads "(uint16 size of 3)".
      return Error{std::string(kBadData) + "(" +
                   std::string(sizeName(static_cast<Type>(detail >> 32))) + " size of " +
                   std::to_string(static_cast<std::uint32_t>(detail)) + ")"};
    case Fault::kKeyNotAString:
      return Error{"unexpected type when decoding string: " +
                   std::to_string(static_cast<unsigned>(Locate(detail).control.type))};
    case Fault::kNotAMap:
      return mismatch(detail, "map");
    case Fault::kNotAnArray:
      return mismatch(detail, "array");
    case Fault::kNotAString:
      return mismatch(detail, "string");
    case Fault::kNotABool:
      return mismatch(detail, "bool");
    case Fault::kNotAUint:
      return mismatch(detail, "uint");
  }
  return Error{"unexpected end of database"};
}

// Showing the value can fail in its turn, for instance when a string runs past the section, and
// that fault then replaces the mismatch. decodeScalar gives no fault whose detail is an offset, so
// FaultError does not come back here a second time.
Error Decoder::mismatch(std::size_t offset, std::string_view type_name) const {
  std::string value;
  if (const Control shown = valueText(Locate(offset).control, value); !shown.ok()) {
    return FaultError(shown);
  }
  return Error{"maxminddb: cannot unmarshal " + value + " into type " + std::string(type_name)};
}

Control Decoder::ReadUnsigned(std::size_t offset, std::uint64_t& out) const {
  const Located located = Locate(offset);
  const Control& control = located.control;
  switch (control.type) {
    case Type::kFault:
      return control;
    case Type::kUint16:
    case Type::kUint32:
    case Type::kUint64:
    case Type::kUint128:
    case Type::kInt32: {
      Scalar value;
      if (const Control decoded = decodeScalar(control, value); !decoded.ok()) return decoded;
      // The value decides, not the stored width: a uint128 holding 7 is accepted, while an int32
      // of -1 or a uint128 of 2^64 is refused.
      const bool fits = control.type == Type::kInt32 ? value.int32 >= 0 : value.high == 0;
      if (!fits) return MakeFault(Fault::kNotAUint, offset);
      out = control.type == Type::kInt32 ? static_cast<std::uint64_t>(value.int32) : value.low;
      return Control{control.type, control.size, located.After(control.next + control.size)};
    }
    default:
      return MakeFault(Fault::kNotAUint, offset);
  }
}

// Takes one entry off `left` per completed value, a map counting two for each pair. For {key: [a,
// b]}, left starts at 2 and the key makes it 1; the array saves that 1 in `outer` and sets left to
// 2. Its second element brings left to 0, the saved 1 is restored and counted off for the array
// itself, and the map ends. The container must have entries, as Skip ensures, since a count of 0
// would wrap.
Control Decoder::skipNested(const Control& container, int depth) const {
  // A tight loop over a local copy: skipping is most of a lookup's work.
  const Decoder local = *this;
  if (depth + 1 > kMaxDepth) return MakeFault(Fault::kTooDeep);
  if (!local.EntriesFit(container)) return MakeFault(Fault::kEndOfData);
  // Entries left in the innermost open container, and in those around it.
  std::uint32_t left = container.type == Type::kMap ? container.size * 2 : container.size;
  std::uint32_t outer[kMaxDepth];
  int open = 1;
  std::size_t offset = container.next;
  for (;;) {
    // Pointers are consumed, not followed.
    const Control control = local.ReadControl(offset);
    if (!control.ok()) return control;
    offset = control.next;
    if (control.type == Type::kMap || control.type == Type::kArray) {
      if (control.size != 0) {
        // Besides limiting the nesting, this keeps `open - 1` inside `outer`: with a depth of 0 or
        // more, open is at most 511 before it grows.
        if (depth + open + 1 > kMaxDepth) return MakeFault(Fault::kTooDeep);
        if (!local.EntriesFit(control)) return MakeFault(Fault::kEndOfData);
        outer[open - 1] = left;
        ++open;
        left = control.type == Type::kMap ? control.size * 2 : control.size;
        continue;
      }
    } else if (HasPayload(control.type)) {
      if (!local.PayloadFits(control)) return MakeFault(Fault::kEndOfData);
      offset += control.size;
    }
    // One value is complete; so is every container whose last entry it was.
    while (--left == 0) {
      if (--open == 0) return Control{container.type, container.size, offset};
      left = outer[open - 1];
    }
  }
}

Control Decoder::decodeScalar(const Control& control, Scalar& value) const {
  value.type = control.type;
  if (control.type == Type::kBool) {
    // A bool keeps its value in the size and has no payload, so it must leave before PayloadFits:
    // a true in the section's last byte would fail there with size 1.
    if (control.size > 1) return badSize(control);
    value.low = control.size;
    return control;
  }
  if (!PayloadFits(control)) return MakeFault(Fault::kEndOfData);
  const std::uint8_t* p = data_ + control.next;
  const std::uint32_t size = control.size;
  auto unsignedValue = [&](std::uint32_t max_bytes) {
    if (size > max_bytes) return badSize(control);
    Uint128 number = 0;
    // Leading zero bytes may be left out: 01 02 in a uint32 gives 258, and no bytes at all give 0.
    for (std::uint32_t i = 0; i < size; ++i) number = number << 8 | p[i];
    value.high = static_cast<std::uint64_t>(number >> 64);
    value.low = static_cast<std::uint64_t>(number);
    return control;
  };
  switch (control.type) {
    case Type::kString:
    case Type::kBytes:
      value.text = payloadText(control);
      return control;
    case Type::kUint16:
      return unsignedValue(2);
    case Type::kUint32:
      return unsignedValue(4);
    case Type::kUint64:
      return unsignedValue(8);
    case Type::kUint128:
      return unsignedValue(16);
    case Type::kInt32: {
      if (size > 4) return badSize(control);
      std::uint32_t bits = 0;
      for (std::uint32_t i = 0; i < size; ++i) bits = bits << 8 | p[i];
      // Two's complement only at the full width; shorter fields are positive.
      value.int32 = static_cast<std::int32_t>(bits);
      return control;
    }
    case Type::kDouble: {
      // Unlike the integers, a floating-point field has one permitted size, since its bit pattern
      // has a meaning only at full width.
      if (size != 8) return badSize(control);
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
      double number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return control;
    }
    case Type::kFloat: {
      if (size != 4) return badSize(control);
      std::uint32_t bits = LoadBigEndian32(p);
      float number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return control;
    }
    default:
      // Containers, pointers and faults are no scalars; callers never pass them.
      return MakeFault(Fault::kUnknownType, static_cast<std::size_t>(control.type));
  }
}

Control Decoder::valueText(const Control& control, std::string& out) const {
  if (control.type == Type::kMap || control.type == Type::kArray) {
    out = control.type == Type::kMap ? "map" : "array";
    return control;
  }
  Scalar value;
  if (const Control decoded = decodeScalar(control, value); !decoded.ok()) return decoded;
  switch (value.type) {
    case Type::kString:
      out = EscapeControls(value.text);  // it ends up in an error line
      break;
    case Type::kBytes:
      out.assign(1, '[');  // not `= "["`: GCC 12 at -O3 warns wrongly (-Wrestrict)
      for (char c : value.text) {
        if (out.size() > 1) out.push_back(' ');
        out.append(std::to_string(static_cast<unsigned char>(c)));
      }
      out.push_back(']');
      break;
    case Type::kBool:
      out = value.low != 0 ? "true" : "false";
      break;
    case Type::kInt32:
      out = std::to_string(value.int32);
      break;
    case Type::kDouble:
      out = shortest(value.number);
      break;
    case Type::kFloat:
      // Narrowed again so that shortest compares as float: 0.1f stops at "0.1", where a double
      // comparison would go on to 0.10000000149011612.
      out = shortest(static_cast<float>(value.number));
      break;
    default:
      out = decimal(static_cast<Uint128>(value.high) << 64 | value.low);
  }
  return control;
}

}  // namespace marlowkest::mmdb::detail
