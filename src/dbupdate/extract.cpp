/*
 * Takes the database out of a downloaded tar.gz. It walks the entries in order, copies each match
 * to a temporary file, checks that this copy can answer country queries, and returns the last
 * match. A match that fails its check ends the whole extraction, even when an earlier one passed.
 * Sizes are held to the limits twice for a match, by its header and by the bytes read, and by
 * header alone for other entries.
 */
#include "dbupdate/extract.h"

#include <optional>

#include "base/output.h"
#include "base/quote.h"
#include "libs/archive.h"
#include "mmdb/database_file.h"
#include "mmdb/reader.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/path.h"

namespace marlowkest::dbupdate {
namespace {

// The archive's entry data, cut off with an error past `limit` bytes: the
// header's size can understate what a damaged or hostile entry holds.
struct LimitedEntry {
  libs::TarGzReader& archive;
  std::uint64_t limit;
  // Counts one entry only, so each match needs a LimitedEntry of its own.
  std::uint64_t read = 0;

  Result<size_t> Read(std::span<std::byte> buffer) {
    auto n = archive.Read(buffer);
    if (!n) return n;
    read += *n;
    // Tested after the read, so the chunk that crosses the limit is never handed on. With a limit
    // of 100 and chunks of 64, the first passes and the second, at 128, fails; exactly 100 bytes
    // pass.
    if (read > limit) return tooLarge(limit);
    return n;
  }

  static std::unexpected<Error> tooLarge(std::uint64_t limit) {
    return Fail("Downloaded " + std::string(mmdb::kDatabaseFileName) + " is larger than " +
                std::to_string(limit) + " bytes, aborting updating");
  }
};

// The question every lookup will ask of the database, asked of the copy's
// descriptor: the file checked is the file installed.
bool answersCountryQueries(const platform::TempFile& copy) {
  auto mapped = platform::MappedFile::FromDescriptor(copy.file.fd(), copy.path);
  // A copy that cannot be mapped counts as corrupt, just like one that cannot be parsed or lacks
  // country data.
  if (!mapped) return false;
  auto reader = mmdb::Reader::FromFile(std::move(*mapped));
  return reader && reader->Has(mmdb::Capability::kCountry);
}

}  // namespace

Result<platform::TempFile> ExtractDatabaseFile(const std::string& dir,
                                               const platform::File& archive_file,
                                               const std::string& archive_path,
                                               platform::PrivateDir& work,
                                               const ArchiveLimits& limits, Output& out) {
  const std::string name(mmdb::kDatabaseFileName);
  out.Verbose({"Opening ", EscapeControls(archive_path)});
  // Writing the download can leave the file offset at its end, while the archive must be read from
  // its first byte.
  if (auto rewound = platform::Rewind(archive_file, archive_path); !rewound) {
    return std::unexpected(rewound.error());
  }
  // The reader gets the sum of both limits; the loop below holds each kind of entry to its own.
  auto archive = libs::TarGzReader::FromFile(archive_file, archive_path,
                                             limits.database + limits.archive_other);
  if (!archive) return std::unexpected(archive.error());

  // The last entry that passed so far; earlier ones are dropped.
  std::optional<platform::TempFile> chosen;
  std::uint64_t other_bytes = 0;
  for (;;) {
    auto entry = archive->Next();
    if (!entry) return std::unexpected(entry.error());
    const std::optional<libs::ArchiveEntry>& next = *entry;
    if (!next) break;
    const libs::ArchiveEntry& e = *next;
    // A suffix test, so the database is found in whatever folder of the archive it lies. An entry
    // that is not a regular file is passed over even under that name.
    const bool taken = e.is_regular_file && platform::JoinPath(dir, e.name).ends_with(name);
    // A negative size would turn into a huge unsigned number, so it counts as 0.
    const auto size = static_cast<std::uint64_t>(e.size > 0 ? e.size : 0);
    if (!taken) {
      other_bytes += size;
      // The limit is for all these entries together: with 100 allowed, entries of 60 and 50 bytes
      // fail at the second.
      if (other_bytes > limits.archive_other) {
        return Fail("Downloaded archive holds more than " + std::to_string(limits.archive_other) +
                    " bytes besides " + name + ", aborting updating");
      }
      continue;
    }
    // Refuses an entry with an honest header before a file is created for it.
    if (size > limits.database) return LimitedEntry::tooLarge(limits.database);

    auto created = work.CreateUnique("testDBFile", 0600);
    if (!created) {
      created.error().kind = MessageKind::kLogLine;
      return std::unexpected(std::move(created.error()));
    }
    out.Verbose({"Copy ", name, " to ", EscapeControls(created->path), " for testing"});
    LimitedEntry data{*archive, limits.database};
    if (auto copied = platform::CopyStream(data, created->file, created->path); !copied) {
      return std::unexpected(copied.error());
    }
    if (!answersCountryQueries(*created)) {
      return Fail("Downloaded " + name + " database (" + EscapeControls(created->path) +
                  ") corrupt, aborting updating");
    }
    // The earlier copy goes only once the new one has passed, and before the assignment, which
    // overwrites the path needed to remove it.
    if (chosen) work.Remove(chosen->path);
    chosen = std::move(*created);
  }
  if (!chosen) return Fail("No " + name + " found in " + EscapeControls(archive_path));
  return std::move(*chosen);
}

}  // namespace marlowkest::dbupdate
