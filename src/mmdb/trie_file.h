// The country trie kept in a file beside the database it was made from
// ("GeoLite2-Country.mmdb.trie" beside "GeoLite2-Country.mmdb"), so that a
// filter of very many lines maps it in a millisecond instead of building it
// (20 to 40 milliseconds of a processor for a country database). db-update
// writes it after each install; the filter reads it only when it is as
// trusted as the database and takes it only when it belongs, byte for byte,
// to the database that the filter has open. A single lookup never opens it.
//
// The file: a header of kTrieHeaderSize bytes, then the answers' records
// and each family's table of the first 16 bits, nodes and leaves, each at
// a multiple of 64 bytes, all numbers little-endian. The header holds the
// identity of the database it was made from and a checksum of everything
// after its first 16 bytes, so a file that another database, a damaged
// disk or an interrupted copy left there is told apart and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "platform/mapped_file.h"

namespace marlowkest::mmdb {

// What the trie file of a database is called: the database's file name
// with this added.
inline constexpr std::string_view kTrieFileSuffix = ".trie";

// The largest trie file a reader takes: the largest trie and its header.
inline constexpr std::size_t kMaxTrieFileSize = CountryTrie::kMaxBytes + (std::size_t{1} << 16);

// What ties a trie file to one database file: its size and modification
// time as the file system gives them, its metadata's build epoch and a
// checksum of all of its bytes.
struct DatabaseIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t build_epoch = 0;
  std::uint64_t checksum = 0;  // DatabaseChecksum of the file's bytes
  bool operator==(const DatabaseIdentity&) const = default;
};

// The checksum of a file's bytes that a trie file keeps, of itself and of
// its database: XXH64 of the XXH64s of each MiB, so that threads can share
// the work. Reads every byte (about a millisecond for a country database
// on one thread).
std::uint64_t FileChecksum(std::span<const std::byte> bytes);

// The checksum that a trie file keeps of its database: FileChecksum of all
// of the database file's bytes.
std::uint64_t DatabaseChecksum(std::span<const std::byte> bytes);

// Runs each of `jobs` once and returns when all have run, on as many
// threads as it likes: the jobs only read what they share, and each writes
// only its own result. (Made from a lambda, not from RunInTurn's address: a
// function pointer in a std::function brings the C++ runtime's table of
// fundamental types into the program, whose relocations every lookup's
// start would pay for.)
using RunJobs = std::function<void(std::span<const std::function<void()>> jobs)>;
inline void RunInTurn(std::span<const std::function<void()>> jobs) {
  for (const auto& job : jobs) job();
}

// The identity of the database that `reader` reads, whose file has the
// modification time given (from fstat of the descriptor it was mapped
// from). Reads every byte of the database.
DatabaseIdentity IdentityOf(const Reader& reader, std::int64_t modified_seconds,
                            std::uint32_t modified_nanoseconds);

// The bytes of the trie file of `trie`, built from the database that
// `identity` names.
std::vector<std::byte> TrieFileBytes(const CountryTrie& trie, const DatabaseIdentity& identity);

// The trie that `file` holds, when the file is whole (its checksum holds,
// every number in it leads inside it, every walk of it ends) and was made
// from the database whose identity is `identity`, which `reader` reads:
// each answer's record is decoded from `reader` again. Null for anything
// else: another format, another database, damaged bytes, a record that
// does not decode, no memory. Never reads outside `file`, which the trie
// keeps and reads in place. `popcnt` as for CountryTrie::Build.
std::unique_ptr<const CountryTrie> TrieFromFile(std::vector<std::byte> file, const Reader& reader,
                                                const DatabaseIdentity& identity, bool popcnt);
// The same for a file mapped, checked against the database that `reader`
// reads, whose file has the modification time given: the database's
// checksum is taken here, and the checks that read every byte (of the file
// and of the database, 17 MB for a country database) are jobs for `run`,
// so that several threads can share them. The trie keeps the mapping. Its
// queries keep inside the trie's tables even if the file is changed in
// place after it was checked (only its owner can do that, as with the
// database): they may then answer wrongly, but read nothing outside the
// mapping. A file cut short under the run raises SIGBUS as the database's
// mapping would (MappedFile::ExitOnReadFault).
std::unique_ptr<const CountryTrie> TrieFromFile(platform::MappedFile file, const Reader& reader,
                                                std::int64_t modified_seconds,
                                                std::uint32_t modified_nanoseconds, bool popcnt,
                                                const RunJobs& run);

}  // namespace marlowkest::mmdb
