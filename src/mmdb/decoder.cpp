#include "mmdb/decoder.h"

#include <charconv>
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

template <class Float>
std::string shortest(Float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

Error sizeError(std::string_view what, std::uint32_t size) {
  return BadData(std::string("(") + std::string(what) + " size of " + std::to_string(size) + ")");
}

}  // namespace

Error EndOfData() { return Error{"unexpected end of database"}; }

Error UnknownType(unsigned type) { return Error{"unknown type: " + std::to_string(type)}; }

Error DepthExceeded() {
  return Error{"exceeded maximum data structure depth; database is likely corrupt"};
}

Error BadData(std::string_view what) { return Error{std::string(kBadData) + std::string(what)}; }

Error PointerToPointer() { return BadData("(pointer to pointer)"); }

Error Decoder::notAString(Type type) {
  return Error{"unexpected type when decoding string: " +
               std::to_string(static_cast<unsigned>(type))};
}

Result<std::size_t> Decoder::Skip(std::size_t offset, int depth) const {
  // Entries still to be skipped in each open map or array; the innermost
  // last. Children of the container at index i sit depth + i + 1 levels down.
  std::uint32_t remaining[kMaxDepth + 1];
  int open = 0;
  for (;;) {
    auto control = ReadControl(offset);
    if (!control) return std::unexpected(std::move(control.error()));
    offset = control->next;
    switch (control->type) {
      case Type::kPointer:
      case Type::kBool:
        break;
      case Type::kMap:
      case Type::kArray:
        if (control->size == 0) break;
        if (depth + open + 1 > kMaxDepth) return std::unexpected(DepthExceeded());
        if (auto entries = CheckEntries(*control); !entries) {
          return std::unexpected(std::move(entries.error()));
        }
        remaining[open++] = control->type == Type::kMap ? control->size * 2 : control->size;
        continue;
      default: {
        auto end = PayloadEnd(*control);
        if (!end) return std::unexpected(std::move(end.error()));
        offset = *end;
        break;
      }
    }
    // One value is complete; so is every container whose last entry it was.
    while (open > 0 && --remaining[open - 1] == 0) --open;
    if (open == 0) return offset;
  }
}

Result<Scalar> Decoder::DecodeScalar(const Control& control) const {
  Scalar value;
  value.type = control.type;
  if (control.type == Type::kBool) {
    if (control.size > 1) return std::unexpected(sizeError("bool", control.size));
    value.low = control.size;
    return value;
  }
  auto end = PayloadEnd(control);
  if (!end) return std::unexpected(std::move(end.error()));
  const std::uint8_t* p = data_ + control.next;
  const std::uint32_t size = control.size;
  auto unsignedValue = [&](std::uint32_t max_bytes, std::string_view name) -> Result<Scalar> {
    if (size > max_bytes) return std::unexpected(sizeError(name, size));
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
      if (size > 4) return std::unexpected(sizeError("int32", size));
      std::uint32_t bits = 0;
      for (std::uint32_t i = 0; i < size; ++i) bits = bits << 8 | p[i];
      // Two's complement only at the full width; shorter fields are positive.
      value.int32 = static_cast<std::int32_t>(bits);
      return value;
    }
    case Type::kDouble: {
      if (size != 8) return std::unexpected(sizeError("float 64", size));
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
      double number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return value;
    }
    case Type::kFloat: {
      if (size != 4) return std::unexpected(sizeError("float32", size));
      std::uint32_t bits = be32(p);
      float number;
      std::memcpy(&number, &bits, sizeof number);
      value.number = number;
      return value;
    }
    default:
      // Containers and pointers are no scalars; callers never pass them.
      return std::unexpected(UnknownType(static_cast<unsigned>(control.type)));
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
