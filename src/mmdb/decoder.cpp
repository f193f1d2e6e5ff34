#include "mmdb/decoder.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

namespace marlowkest::mmdb {

namespace {

constexpr std::string_view kBadData = "the MaxMind DB file's data section contains bad data ";

__extension__ typedef unsigned __int128 Uint128;

std::string decimal(Uint128 value) {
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
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(value));
    if (static_cast<Float>(strtod(buffer, nullptr)) == value) break;
  }
  return buffer;
}

}  // namespace

Error EndOfData() { return Error{"unexpected end of database"}; }

Error BadSize(std::string_view what, std::uint32_t size) {
  return Error{std::string(kBadData) + "(" + std::string(what) + " size of " +
               std::to_string(size) + ")"};
}

Error FaultError(const Control& fault) {
  switch (static_cast<Fault>(fault.size)) {
    case Fault::kEndOfData:
      break;
    case Fault::kUnknownType:
      return Error{"unknown type: " + std::to_string(fault.next)};
    case Fault::kTooDeep:
      return Error{"exceeded maximum data structure depth; database is likely corrupt"};
    case Fault::kPointerToPointer:
      return Error{std::string(kBadData) + "(pointer to pointer)"};
    case Fault::kKeyNotAString:
      return Error{"unexpected type when decoding string: " + std::to_string(fault.next)};
  }
  return EndOfData();
}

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

Result<Scalar> Decoder::DecodeScalar(const Control& control) const {
  Scalar value;
  value.type = control.type;
  if (control.type == Type::kBool) {
    if (control.size > 1) return std::unexpected(BadSize("bool", control.size));
    value.low = control.size;
    return value;
  }
  if (!PayloadFits(control)) return std::unexpected(EndOfData());
  const std::uint8_t* p = data_ + control.next;
  const std::uint32_t size = control.size;
  auto unsignedValue = [&](std::uint32_t max_bytes, std::string_view name) -> Result<Scalar> {
    if (size > max_bytes) return std::unexpected(BadSize(name, size));
    Uint128 number = 0;
    for (std::uint32_t i = 0; i < size; ++i) number = number << 8 | p[i];
    value.high = static_cast<std::uint64_t>(number >> 64);
    value.low = static_cast<std::uint64_t>(number);
    return value;
  };
  switch (control.type) {
    case Type::kString:
    case Type::kBytes:
      value.text = Text(control);
      return value;
    case Type::kUint16:
      return unsignedValue(2, "uint16");
    case Type::kUint32:
      return unsignedValue(4, "uint32");
    case Type::kUint64:
      return unsignedValue(8, "uint64");
    case Type::kUint128:
      return unsignedValue(16, "uint128");
    case Type::kInt32: {
      if (size > 4) return std::unexpected(BadSize("int32", size));
      std::uint32_t bits = 0;
      for (std::uint32_t i = 0; i < size; ++i) bits = bits << 8 | p[i];
      // Two's complement only at the full width; shorter fields are positive.
      value.int32 = static_cast<std::int32_t>(bits);
      return value;
    }
    case Type::kDouble: {
      if (size != 8) return std::unexpected(BadSize("float 64", size));
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
      double number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return value;
    }
    case Type::kFloat: {
      if (size != 4) return std::unexpected(BadSize("float32", size));
      std::uint32_t bits = LoadBigEndian32(p);
      float number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return value;
    }
    default:
      // Containers, pointers and faults are no scalars; callers never pass them.
      return std::unexpected(
          FaultError(MakeFault(Fault::kUnknownType, static_cast<std::size_t>(control.type))));
  }
}

Result<std::string> Decoder::ValueText(const Control& control) const {
  if (control.type == Type::kMap) return std::string("map");
  if (control.type == Type::kArray) return std::string("array");
  auto value = DecodeScalar(control);
  if (!value) return std::unexpected(std::move(value.error()));
  switch (value->type) {
    case Type::kString:
      return std::string(value->text);
    case Type::kBytes: {
      std::string out = "[";
      for (char c : value->text) {
        if (out.size() > 1) out.push_back(' ');
        out.append(std::to_string(static_cast<unsigned char>(c)));
      }
      out.push_back(']');
      return out;
    }
    case Type::kBool:
      return std::string(value->low != 0 ? "true" : "false");
    case Type::kInt32:
      return std::to_string(value->int32);
    case Type::kDouble:
      return shortest(value->number);
    case Type::kFloat:
      return shortest(static_cast<float>(value->number));
    default:
      return decimal(static_cast<Uint128>(value->high) << 64 | value->low);
  }
}

Error Decoder::Mismatch(const Control& control, std::string_view type_name) const {
  auto text = ValueText(control);
  if (!text) return std::move(text.error());
  return Error{"maxminddb: cannot unmarshal " + *text + " into type " + std::string(type_name)};
}

}  // namespace marlowkest::mmdb
