/*
 * Builds databases in the MMDB format byte by byte, including deliberately odd ones. Values encode
 * themselves recursively, while the writer keeps a binary search tree whose records stay symbolic
 * until Build turns them into numbers, because those depend on the final node count. Build writes
 * the tree, 16 zero bytes, the data, the marker and the metadata, in that order. It changes
 * nothing in the writer, so more networks can be inserted and the database built again. The last
 * two functions work on a finished file, to find its metadata or overwrite one record in place.
 */
#include "support/mmdb_writer.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace marlowkest::testing {

namespace {

// The last hex escape ends at the "M", which is no hex digit, so the marker is 14 bytes long.
constexpr std::string_view kMarker = "\xab\xcd\xefMaxMind.com";

// Writes the low `bytes` bytes of value, highest first, and drops what lies above them: 500 in 2
// bytes is 01 f4. With 0 bytes it appends nothing.
void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Zero needs 0 bytes, 255 needs 1 and 256 needs 2. The integer encodings below rely on the 0,
// writing zero as a control byte without a payload.
int significantBytes(std::uint64_t value) {
  int bytes = 0;
  while (value != 0) {
    ++bytes;
    value >>= 8;
  }
  return bytes;
}

// The network as 128 bits (IPv4 under ::/96 in an IPv6 tree, or as 32 bits
// in an IPv4 tree) and its prefix length in that space.
struct Network {
  unsigned char bits[16] = {};
  int prefix = 0;
};

Network parseNetwork(std::string_view text, int ip_version) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) throw std::invalid_argument("no prefix length in network");
  const std::string address(text.substr(0, slash));
  const int prefix = std::stoi(std::string(text.substr(slash + 1)));
  Network network;
  unsigned char v4[4];
  if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
    if (prefix < 0 || prefix > 32) throw std::invalid_argument("bad IPv4 prefix length");
    if (ip_version == 4) {
      std::memcpy(network.bits, v4, 4);
      network.prefix = prefix;
    } else {
      std::memcpy(network.bits + 12, v4, 4);
      network.prefix = prefix + 96;
    }
  } else if (inet_pton(AF_INET6, address.c_str(), network.bits) == 1) {
    if (ip_version == 4) throw std::invalid_argument("IPv6 network in an IPv4 tree");
    if (prefix < 0 || prefix > 128) throw std::invalid_argument("bad IPv6 prefix length");
    network.prefix = prefix;
  } else {
    throw std::invalid_argument("bad network address: " + address);
  }
  if (network.prefix == 0) throw std::invalid_argument("a network needs at least one bit");
  return network;
}

// Bit 0 is the highest bit of the first byte; bit 9 is found in byte 1 after a shift by 6.
int bitAt(const unsigned char* bits, int i) { return (bits[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// The top three bits hold the type and the low five the size, or 29 to 31 when 1 to 3 size bytes
// follow. A size of 300 gives 30 and then 300 - 285 = 15 as 00 0f.
std::string MmdbControl(unsigned type, std::uint32_t size) {
  std::string out;
  unsigned char first = type <= 7 ? static_cast<unsigned char>(type << 5) : 0;
  std::string size_bytes;
  if (size < 29) {
    first |= static_cast<unsigned char>(size);
  } else if (size < 285) {
    first |= 29;
    appendBigEndian(size_bytes, size - 29, 1);
  } else if (size < 65821) {
    first |= 30;
    appendBigEndian(size_bytes, size - 285, 2);
  } else {
    first |= 31;
    appendBigEndian(size_bytes, size - 65821, 3);
  }
  out.push_back(static_cast<char>(first));
  // Types above 7 leave the top bits zero and add a byte with the type less 7, ahead of the size
  // bytes: an array (11) of one item starts 01 04.
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  return out + size_bytes;
}

MmdbValue MmdbValue::String(std::string text) {
  MmdbValue value(Kind::kString);
  value.bytes_ = std::move(text);
  return value;
}

MmdbValue MmdbValue::Bytes(std::string bytes) {
  MmdbValue value(Kind::kBytes);
  value.bytes_ = std::move(bytes);
  return value;
}

MmdbValue MmdbValue::Double(double number) {
  MmdbValue value(Kind::kDouble);
  std::memcpy(&value.low_, &number, sizeof number);
  return value;
}

MmdbValue MmdbValue::Float(float number) {
  MmdbValue value(Kind::kFloat);
  std::uint32_t bits;
  std::memcpy(&bits, &number, sizeof number);
  value.low_ = bits;
  return value;
}

MmdbValue MmdbValue::Uint16(std::uint16_t number) {
  MmdbValue value(Kind::kUint16);
  value.low_ = number;
  return value;
}

MmdbValue MmdbValue::Uint32(std::uint32_t number) {
  MmdbValue value(Kind::kUint32);
  value.low_ = number;
  return value;
}

MmdbValue MmdbValue::Int32(std::int32_t number) {
  MmdbValue value(Kind::kInt32);
  // Going through uint32 keeps the upper half of low_ zero for negative numbers, so -1 is held as
  // 0xffffffff.
  value.low_ = static_cast<std::uint32_t>(number);
  return value;
}

MmdbValue MmdbValue::Uint64(std::uint64_t number) {
  MmdbValue value(Kind::kUint64);
  value.low_ = number;
  return value;
}

MmdbValue MmdbValue::Uint128(std::uint64_t high, std::uint64_t low) {
  MmdbValue value(Kind::kUint128);
  value.high_ = high;
  value.low_ = low;
  return value;
}

MmdbValue MmdbValue::Bool(bool flag) {
  MmdbValue value(Kind::kBool);
  value.low_ = flag ? 1 : 0;
  return value;
}

// Entries are kept in the order given, and neither duplicate keys nor keys that are not strings
// are refused, so malformed maps can be built as well.
MmdbValue MmdbValue::Map(std::vector<std::pair<MmdbValue, MmdbValue>> entries) {
  MmdbValue value(Kind::kMap);
  value.entries_ = std::move(entries);
  return value;
}

MmdbValue MmdbValue::Array(std::vector<MmdbValue> items) {
  MmdbValue value(Kind::kArray);
  value.items_ = std::move(items);
  return value;
}

MmdbValue MmdbValue::Pointer(std::uint32_t target, int extra_bytes) {
  // 0 is accepted too and leaves the form to Encode, which picks the shortest that fits.
  if (extra_bytes < 0 || extra_bytes > 4) throw std::invalid_argument("pointer forms are 1..4");
  MmdbValue value(Kind::kPointer);
  value.low_ = target;
  value.extra_bytes_ = extra_bytes;
  return value;
}

// The bytes go out as they are, without a control byte, for encodings the other kinds cannot
// produce.
MmdbValue MmdbValue::Raw(std::string bytes) {
  MmdbValue value(Kind::kRaw);
  value.bytes_ = std::move(bytes);
  return value;
}

// Wraps the leaf in one-element arrays from the inside out: two levels give [[leaf]], and zero
// levels give the leaf itself.
MmdbValue MmdbValue::Nested(int levels, MmdbValue leaf) {
  MmdbValue value = std::move(leaf);
  for (int i = 0; i < levels; ++i) value = Array({std::move(value)});
  return value;
}

std::string MmdbValue::Encode() const {
  std::string out;
  encodeInto(out);
  return out;
}

// Appends a container's header before its children, all into one string. The recursion goes as
// deep as the value is nested.
void MmdbValue::encodeInto(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
      out += MmdbControl(2, static_cast<std::uint32_t>(bytes_.size())) + bytes_;
      return;
    case Kind::kBytes:
      out += MmdbControl(4, static_cast<std::uint32_t>(bytes_.size())) + bytes_;
      return;
    case Kind::kDouble:
      out += MmdbControl(3, 8);
      appendBigEndian(out, low_, 8);
      return;
    case Kind::kFloat:
      out += MmdbControl(15, 4);
      appendBigEndian(out, low_, 4);
      return;
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      const unsigned type = kind_ == Kind::kUint16 ? 5 : kind_ == Kind::kUint32 ? 6 : 9;
      const int bytes = significantBytes(low_);
      out += MmdbControl(type, static_cast<std::uint32_t>(bytes));
      appendBigEndian(out, low_, bytes);
      return;
    }
    case Kind::kInt32: {
      // Negative numbers need the full width for their sign bit.
      const int bytes = (low_ & 0x80000000u) != 0 ? 4 : significantBytes(low_);
      out += MmdbControl(8, static_cast<std::uint32_t>(bytes));
      appendBigEndian(out, low_, bytes);
      return;
    }
    case Kind::kUint128: {
      const int high_bytes = significantBytes(high_);
      // When the high half is used, the low half needs all 8 bytes, as its leading zeros are then
      // inner digits: high 1 and low 2 take 9 bytes.
      const int bytes = high_bytes > 0 ? 8 + high_bytes : significantBytes(low_);
      out += MmdbControl(10, static_cast<std::uint32_t>(bytes));
      if (high_bytes > 0) {
        appendBigEndian(out, high_, high_bytes);
        appendBigEndian(out, low_, 8);
      } else {
        appendBigEndian(out, low_, bytes);
      }
      return;
    }
    case Kind::kBool:
      // A boolean has no payload; its value sits in the size field, so true is 01 07.
      out += MmdbControl(14, static_cast<std::uint32_t>(low_));
      return;
    case Kind::kMap:
      out += MmdbControl(7, static_cast<std::uint32_t>(entries_.size()));
      for (const auto& [key, value] : entries_) {
        key.encodeInto(out);
        value.encodeInto(out);
      }
      return;
    case Kind::kArray:
      out += MmdbControl(11, static_cast<std::uint32_t>(items_.size()));
      for (const MmdbValue& item : items_) item.encodeInto(out);
      return;
    case Kind::kPointer: {
      const std::uint64_t target = low_;
      int extra = extra_bytes_;
      // Forms 1 to 3 have 11, 19 and 27 bits, and forms 2 and 3 count from where the form before
      // ends: 2048, then 2048 + 2^19 = 526336. Form 4 holds a plain 32-bit target.
      if (extra == 0) extra = target < 2048 ? 1 : target < 526336 ? 2 : target < 134744064 ? 3 : 4;
      std::uint64_t stored = target;
      if (extra == 2) stored -= 2048;
      if (extra == 3) stored -= 526336;
      // Also catches a target below the start of a requested form: the unsigned subtraction wraps
      // round to a huge number.
      if (stored >> (8 * extra + (extra == 4 ? 0 : 3)) != 0) {
        throw std::invalid_argument("pointer target does not fit the form");
      }
      const unsigned high_bits = extra == 4 ? 0 : static_cast<unsigned>(stored >> (8 * extra)) & 7;
      // Type 1 in the top bits, then the form, then the highest bits of the target. Target 3000
      // takes form 2 and stores 952, which gives 28 03 b8.
      out.push_back(static_cast<char>(0x20 | (extra - 1) << 3 | high_bits));
      appendBigEndian(out, stored, extra);
      return;
    }
    case Kind::kRaw:
      out += bytes_;
      return;
  }
}

MmdbWriter::MmdbWriter(int ip_version, int record_size, std::string database_type)
    : ip_version_(ip_version), record_size_(record_size), nodes_(1) {
  // Build writes the entries in this order.
  metadata_ = {
      {"node_count", MmdbValue::Uint32(0)},  // replaced by the real count unless set
      {"record_size", MmdbValue::Uint16(static_cast<std::uint16_t>(record_size))},
      {"ip_version", MmdbValue::Uint16(static_cast<std::uint16_t>(ip_version))},
      {"database_type", MmdbValue::String(std::move(database_type))},
      {"languages", MmdbValue::Array({"en"})},
      {"binary_format_major_version", MmdbValue::Uint16(2)},
      {"binary_format_minor_version", MmdbValue::Uint16(0)},
      {"build_epoch", MmdbValue::Uint64(1700000000)},
      {"description", MmdbValue::Map({{"en", "marlowkest test database"}})},
  };
}

// The offset counts from the start of the data section. Equal values are not merged: to share one
// between networks, add it once and pass its offset to InsertOffset.
std::uint32_t MmdbWriter::AddData(const MmdbValue& value) {
  const auto offset = static_cast<std::uint32_t>(data_.size());
  data_ += value.Encode();
  return offset;
}

void MmdbWriter::Insert(std::string_view network, const MmdbValue& value) {
  InsertOffset(network, AddData(value));
}

void MmdbWriter::InsertOffset(std::string_view network, std::uint32_t data_offset) {
  insertRecord(network, Record{Record::kData, data_offset});
}

void MmdbWriter::InsertRaw(std::string_view network, std::uint64_t value) {
  insertRecord(network, Record{Record::kRaw, value});
}

void MmdbWriter::insertRecord(std::string_view text, Record record) {
  const Network network = parseNetwork(text, ip_version_);
  std::size_t node = 0;
  // Walks every bit of the prefix but the last, which picks the record to set. A prefix of 3 bits
  // passes through the nodes for bits 0 and 1 and writes at bit 2.
  for (int i = 0; i < network.prefix - 1; ++i) {
    const int bit = bitAt(network.bits, i);
    // A copy, not a reference, since push_back below may move the nodes. Nodes refer to one
    // another by index for the same reason.
    Record next = nodes_[node].records[bit];
    if (next.kind != Record::kNode) {
      // A shorter network's record covers both halves of the new node.
      nodes_.push_back(Node{{next, next}});
      next = Record{Record::kNode, nodes_.size() - 1};
      nodes_[node].records[bit] = next;
    }
    node = static_cast<std::size_t>(next.value);
  }
  // Replaces whatever was there, including a whole subtree of longer networks, so shorter networks
  // go in first. Nodes cut off this way stay in nodes_ and still count.
  nodes_[node].records[bitAt(network.bits, network.prefix - 1)] = record;
}

void MmdbWriter::AliasIpv4Mapped() {
  if (ip_version_ != 6) throw std::invalid_argument("the alias needs an IPv6 tree");
  std::size_t node = 0;
  // Follows 96 zero bits to the node at the root of the IPv4 networks, making the nodes that are
  // missing on the way.
  for (int i = 0; i < 96; ++i) {
    Record next = nodes_[node].records[0];
    if (next.kind != Record::kNode) {
      nodes_.push_back(Node{{next, next}});
      next = Record{Record::kNode, nodes_.size() - 1};
      nodes_[node].records[0] = next;
    }
    node = static_cast<std::size_t>(next.value);
  }
  // Both paths now lead to the same node, so IPv4 networks longer than /0 that are inserted later
  // appear under both.
  insertRecord("::ffff:0:0/96", Record{Record::kNode, node});
}

void MmdbWriter::SetMetadata(const std::string& key, MmdbValue value) {
  // From here on Build writes the given count, even a wrong one, instead of the real one.
  if (key == "node_count") node_count_set_ = true;
  for (auto& entry : metadata_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  metadata_.emplace_back(key, std::move(value));
}

void MmdbWriter::RemoveMetadata(const std::string& key) {
  std::erase_if(metadata_, [&](const auto& entry) { return entry.first == key; });
  if (key == "node_count") node_count_set_ = true;
}

void MmdbWriter::ReplaceMetadata(MmdbValue section) {
  metadata_section_.clear();
  metadata_section_.push_back(std::move(section));
}

std::size_t MmdbWriter::data_section_start() const {
  // A node is two records of record_size bits, so record_size / 4 bytes: 6, 7 or 8 for sizes 24,
  // 28 and 32. The 16 is the zero separator. The result moves as inserts add nodes.
  return static_cast<std::size_t>(nodes_.size()) * static_cast<std::size_t>(record_size_) / 4 + 16;
}

// A number below the node count is a node, the count itself means no data, and higher ones point
// into the data. With 100 nodes, data offset 5 becomes 100 + 16 + 5 = 121. Node indexes and raw
// numbers pass unchanged.
std::uint64_t MmdbWriter::recordValue(const Record& record) const {
  switch (record.kind) {
    case Record::kEmpty:
      return nodes_.size();
    case Record::kData:
      return nodes_.size() + 16 + record.value;
    default:
      return record.value;
  }
}

std::string MmdbWriter::Build() const {
  std::string file;
  if (record_size_ == 24 || record_size_ == 28 || record_size_ == 32) {
    for (const Node& node : nodes_) {
      const std::uint64_t left = recordValue(node.records[0]);
      const std::uint64_t right = recordValue(node.records[1]);
      if (record_size_ == 28) {
        appendBigEndian(file, left & 0xffffff, 3);
        // The middle byte holds the top four bits of both records, the left one's in the high
        // half. Left 0x1234567 and right 0x89abcde become 23 45 67 18 9a bc de.
        file.push_back(static_cast<char>((left >> 24 & 0x0f) << 4 | (right >> 24 & 0x0f)));
        appendBigEndian(file, right & 0xffffff, 3);
      } else {
        appendBigEndian(file, left, record_size_ / 8);
        appendBigEndian(file, right, record_size_ / 8);
      }
    }
  } else {
    // Other record sizes have no layout here, so zeros fill the tree's space and
    // data_section_start() still holds.
    file.assign(data_section_start() - 16, '\0');
  }
  file.append(16, '\0');
  file += data_;
  file += kMarker;
  // A replaced section is written alone; the entries of metadata_ and the real node count are then
  // left out.
  if (!metadata_section_.empty()) {
    file += metadata_section_.front().Encode();
    return file;
  }
  std::vector<std::pair<MmdbValue, MmdbValue>> entries;
  for (const auto& [key, value] : metadata_) {
    if (key == "node_count" && !node_count_set_) {
      entries.emplace_back(key, MmdbValue::Uint32(static_cast<std::uint32_t>(nodes_.size())));
    } else {
      entries.emplace_back(key, value);
    }
  }
  file += MmdbValue::Map(std::move(entries)).Encode();
  return file;
}

std::size_t MmdbMarkerOffset(const std::string& file) {
  // Searches from the end, so the same bytes inside the data section are passed over.
  const std::size_t at = file.rfind(kMarker);
  if (at == std::string::npos) throw std::invalid_argument("no metadata marker");
  return at;
}

// The value is written as the final number in the file, without the node count or separator added,
// so the caller works it out. Side is 0 for left and 1 for right: with 24-bit records, side 1 of
// node 2 starts at byte 12 + 3 = 15.
void PatchMmdbRecord(std::string& file, int record_size, std::uint64_t node, int side,
                     std::uint32_t value) {
  const std::size_t node_bytes = static_cast<std::size_t>(record_size) / 4;
  const std::size_t at = static_cast<std::size_t>(node) * node_bytes;
  if (at + node_bytes > file.size()) throw std::invalid_argument("node outside the file");
  auto put = [&](std::size_t offset, std::uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      file[offset + static_cast<std::size_t>(i)] = static_cast<char>(bits >> (8 * (bytes - 1 - i)));
    }
  };
  if (record_size == 24 || record_size == 32) {
    const int bytes = record_size / 8;
    put(at + static_cast<std::size_t>(side * bytes), value, bytes);
  } else if (record_size == 28) {
    // Both records share this byte, so the other side's four bits are kept.
    auto& middle = reinterpret_cast<unsigned char&>(file[at + 3]);
    if (side == 0) {
      put(at, value & 0xffffff, 3);
      middle = static_cast<unsigned char>((middle & 0x0f) | (value >> 24 & 0x0f) << 4);
    } else {
      put(at + 4, value & 0xffffff, 3);
      middle = static_cast<unsigned char>((middle & 0xf0) | (value >> 24 & 0x0f));
    }
  } else {
    throw std::invalid_argument("records of this size cannot be patched");
  }
}

}  // namespace marlowkest::testing
