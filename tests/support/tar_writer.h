// Builds tar and tar.gz archives in memory for tests and fuzz seeds.
//
// Entries are written as ustar headers with any type flag (the old zero byte
// included); names and link names over 100 bytes go into a pax extended
// header, a GNU long-name record or the ustar prefix field. gzip comes from
// zlib, loaded at run time like the program's own libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlowkest::testing {

enum class LongNames {
  kPax,          // 'x' header with path / linkpath records
  kGnu,          // "././@LongLink" records of type 'L' / 'K', GNU magic
  kUstarPrefix,  // split at a "/" into the prefix and name fields
};

struct TarEntry {
  std::string name{};
  char type_flag = '0';
  std::string data{};
  std::string link_name{};
  LongNames long_names = LongNames::kPax;
  // The header's size field when it should differ from data.size().
  std::optional<uint64_t> size_field{};
};

// One 512-byte ustar header block with a valid checksum. `name` and
// `link_name` are cut to their fields' 100 bytes.
std::string TarHeader(std::string_view name, char type_flag, uint64_t size,
                      std::string_view link_name = {}, bool gnu_magic = false,
                      std::string_view prefix = {});

// The entries in order, each header (and extended headers) followed by its
// data padded to 512 bytes; with `end_marker`, the two zero blocks that end
// an archive.
std::string Tar(const std::vector<TarEntry>& entries, bool end_marker = true);

// One gzip member holding `data`; level 0 stores the data uncompressed.
std::string Gzip(std::string_view data, int level = 6);

// `data` cut at the ascending offsets `cuts`, each piece its own gzip member.
std::string GzipMembers(std::string_view data, const std::vector<size_t>& cuts);

inline std::string TarGz(const std::vector<TarEntry>& entries) { return Gzip(Tar(entries)); }

}  // namespace marlowkest::testing
