// Builds MaxMind DB files in memory for tests and the fuzzer's seed corpus:
// a search tree of networks, a data section of values and the metadata map,
// with ways to make every part of a file wrong on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlowkest::testing {

// A value of the data section, encoded the way the format stores it:
// integers in the fewest bytes, sizes and types in the shortest form.
class MmdbValue {
 public:
  MmdbValue(const char* text) : MmdbValue(String(text)) {}
  MmdbValue(std::string text) : MmdbValue(String(std::move(text))) {}

  static MmdbValue String(std::string text);
  static MmdbValue Bytes(std::string bytes);
  static MmdbValue Double(double value);
  static MmdbValue Float(float value);
  static MmdbValue Uint16(std::uint16_t value);
  static MmdbValue Uint32(std::uint32_t value);
  static MmdbValue Int32(std::int32_t value);
  static MmdbValue Uint64(std::uint64_t value);
  static MmdbValue Uint128(std::uint64_t high, std::uint64_t low);
  static MmdbValue Bool(bool value);
  // Keys are values too, so that a test can store a key that is no string.
  static MmdbValue Map(std::vector<std::pair<MmdbValue, MmdbValue>> entries);
  static MmdbValue Array(std::vector<MmdbValue> items);
  // A pointer to `target` in the same section. `extra_bytes` (1..4) forces
  // one of the four pointer forms; 0 picks the smallest that fits.
  static MmdbValue Pointer(std::uint32_t target, int extra_bytes = 0);
  // Bytes written as they are, for encodings no valid value has.
  static MmdbValue Raw(std::string bytes);
  // `levels` arrays, each holding the next, the innermost holding `leaf`.
  static MmdbValue Nested(int levels, MmdbValue leaf);

  std::string Encode() const;

 private:
  enum class Kind {
    kString,
    kBytes,
    kDouble,
    kFloat,
    kUint16,
    kUint32,
    kInt32,
    kUint64,
    kUint128,
    kBool,
    kMap,
    kArray,
    kPointer,
    kRaw,
  };
  explicit MmdbValue(Kind kind) : kind_(kind) {}
  void encodeInto(std::string& out) const;

  Kind kind_;
  std::string bytes_;  // string, bytes and raw payloads
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;  // integers, bool, pointer target; bit patterns of floats
  int extra_bytes_ = 0;
  std::vector<std::pair<MmdbValue, MmdbValue>> entries_;
  std::vector<MmdbValue> items_;
};

// The control bytes of a field: `type` (1-15, or more for broken files;
// types above 7 use the extended form) and `size`, in the shortest form.
std::string MmdbControl(unsigned type, std::uint32_t size);

class MmdbWriter {
 public:
  // `record_size` may be any value; the tree of a size other than 24, 28 or
  // 32 is written as zeros of the length that size implies.
  explicit MmdbWriter(int ip_version = 6, int record_size = 28,
                      std::string database_type = "GeoLite2-Country");

  // Appends a value to the data section; the offset is a pointer's target.
  std::uint32_t AddData(const MmdbValue& value);
  std::size_t data_size() const { return data_.size(); }

  // Maps a network ("81.2.69.0/24", "2001:db8::/32") to a value, which is
  // appended to the data section. Later and longer prefixes override earlier
  // ones where they overlap. IPv4 networks go under ::/96 in an IPv6 tree.
  void Insert(std::string_view network, const MmdbValue& value);
  void InsertOffset(std::string_view network, std::uint32_t data_offset);
  // The network's record holds `value` as it is: a node number, the
  // no-data value, or anything else.
  void InsertRaw(std::string_view network, std::uint64_t value);
  // Points ::ffff:0:0/96 at the IPv4 part of an IPv6 tree, as MaxMind's own
  // databases do for IPv4-mapped addresses.
  void AliasIpv4Mapped();

  // Adds or replaces a metadata key; the defaults (node_count, record_size,
  // ip_version, database_type, languages, binary_format_major_version,
  // binary_format_minor_version, build_epoch, description) are replaced
  // this way, node_count included.
  void SetMetadata(const std::string& key, MmdbValue value);
  void RemoveMetadata(const std::string& key);
  // The whole metadata section, instead of the map of keys.
  void ReplaceMetadata(MmdbValue section);

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The file offset of the data section: the tree and the separator.
  std::size_t data_section_start() const;

  std::string Build() const;

 private:
  struct Record {
    enum Kind { kEmpty, kNode, kData, kRaw } kind = kEmpty;
    std::uint64_t value = 0;
  };
  struct Node {
    Record records[2];
  };
  void insertRecord(std::string_view network, Record record);
  std::uint64_t recordValue(const Record& record) const;

  int ip_version_;
  int record_size_;
  std::vector<Node> nodes_;
  std::string data_;
  std::vector<std::pair<std::string, MmdbValue>> metadata_;
  bool node_count_set_ = false;
  std::vector<MmdbValue> metadata_section_;  // empty or the one replacement
};

// The start of the last metadata marker in a built file.
std::size_t MmdbMarkerOffset(const std::string& file);

// Overwrites record `side` (0 left, 1 right) of `node` in a built file.
void PatchMmdbRecord(std::string& file, int record_size, std::uint64_t node, int side,
                     std::uint32_t value);

}  // namespace marlowkest::testing
