// The metadata map at the end of a MaxMind DB file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marlowkest::mmdb {

// Keys missing from the file stay zero or empty. The texts view the
// section's bytes.
struct Metadata {
  std::uint64_t node_count = 0;
  std::uint64_t record_size = 0;
  std::uint64_t ip_version = 0;
  std::uint64_t binary_format_major_version = 0;
  std::uint64_t binary_format_minor_version = 0;
  std::uint64_t build_epoch = 0;
  std::string_view database_type;
  std::vector<std::string_view> languages;
  // Language code and description, in the order stored.
  std::vector<std::pair<std::string_view, std::string_view>> description;
};

// Whether the decode keeps the two lists or only checks them: a reader that
// answers queries needs neither and so allocates nothing.
enum class MetadataLists { kKeep, kCheckOnly };

// Decodes the metadata section: the bytes after the metadata marker, with
// pointers relative to its start. Integer keys take any unsigned type and
// non-negative int32 values; keys it does not know are skipped. Fails with
// the decoder's text (Decoder::FaultError) for a section that does not
// decode or a known key of the wrong type.
Result<Metadata> DecodeMetadata(std::span<const std::byte> section,
                                MetadataLists lists = MetadataLists::kKeep);

}  // namespace marlowkest::mmdb
