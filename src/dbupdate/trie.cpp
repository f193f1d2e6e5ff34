#include "dbupdate/trie.h"

#include <atomic>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "platform/mapped_file.h"
#include "platform/path.h"

namespace marlowkest::dbupdate {
namespace {

// A trie file is as trusted as its database: the database's owner and
// group, and its mode with no write permission for group or others (nor
// set-id bits, which mean nothing on a file no one runs).
platform::FileAttributes trieAttributes(const platform::FileAttributes& database) {
  return {database.owner, database.group, static_cast<mode_t>(database.mode & 0755)};
}

// Builds the trie of `reader`'s database, whose installed file is
// `installed` at `database`, and installs its file at `trie` through a file
// made in `work`. The stale trie file there goes first, so that a run that
// a signal ends meanwhile leaves none rather than that one.
Result<void> installTrie(const platform::InstallTarget& database,
                         const platform::InstallTarget& trie, const mmdb::Reader& reader,
                         const platform::InstalledFile& installed, platform::PrivateDir& work) {
  platform::RemoveBeside(database, mmdb::kTrieFileSuffix);
  const std::atomic<bool> never{false};
  // Which queries the trie would answer with does not change its file.
  auto built = mmdb::CountryTrie::Build(reader, never, false);
  if (!built) return Fail("the trie cannot be built (memory is short, or the tree too tangled)");
  const mmdb::DatabaseIdentity identity =
      mmdb::IdentityOf(reader, installed.modified_seconds, installed.modified_nanoseconds);
  const std::vector<std::byte> bytes = mmdb::TrieFileBytes(*built, identity);
  built.reset();
  const std::string name = platform::SplitPath(trie.real).second;
  const std::string path = work / name;
  auto file = work.CreateFile(name, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto written = platform::WriteAll(*file, bytes, path); !written) return written;
  platform::InstallOptions options;
  options.attributes = trieAttributes(installed.attributes);
  // The file in `work` goes with it.
  if (auto done = platform::InstallFile(trie, *file, path, options); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

// Runs `write` for the trie file beside `database`, which sets `stale`
// once the trie file there is known to belong to no database (from the
// start, after an install). When it fails, or memory runs out on the way,
// a verbose line says why, and a stale trie file is removed: one that
// could not be checked stays.
template <typename Write>
void keepTrie(const platform::InstallTarget& database, Output& out, bool& stale, Write write) {
  try {
    auto trie = platform::TargetBeside(database, mmdb::kTrieFileSuffix);
    Result<void> done = trie ? write(*trie) : std::unexpected(std::move(trie.error()));
    if (done) return;
    if (stale) platform::RemoveBeside(database, mmdb::kTrieFileSuffix);
    out.Verbose({"Not writing ", EscapeControls(database.real), mmdb::kTrieFileSuffix, ": ",
                 done.error().message});
  } catch (const std::bad_alloc&) {
    // Nothing to say it with; a stale file still goes.
    if (stale) platform::RemoveBeside(database, mmdb::kTrieFileSuffix);
  }
}

// All of `opened`, read through its descriptor: its size as fstat gave it,
// which a file that changes while it is read no longer has.
Result<std::vector<std::byte>> readWhole(const platform::OpenedFile& opened,
                                         const std::string& path) {
  std::vector<std::byte> bytes(opened.size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = platform::ReadSome(opened.file, std::span(bytes).subspan(done), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  std::byte extra[1];
  auto more = platform::ReadSome(opened.file, extra, path);
  if (!more) return std::unexpected(more.error());
  if (done != bytes.size() || *more != 0) {
    return Fail(EscapeControls(path) + " changed as it was read");
  }
  return bytes;
}

// Whether the trie file at `trie` belongs to the database that `reader`
// reads, whose file is `installed`, and is as trusted as it.
bool belongs(const platform::InstallTarget& trie, const mmdb::Reader& reader,
             const mmdb::DatabaseIdentity& identity, const platform::InstalledFile& installed) {
  auto opened = platform::OpenInstalled(trie);
  if (!opened) return false;
  const platform::FileAttributes& attributes = opened->status.attributes;
  if (attributes.owner != installed.attributes.owner || (attributes.mode & 022) != 0 ||
      opened->size > mmdb::kMaxTrieFileSize) {
    return false;
  }
  auto bytes = readWhole(*opened, trie.real);
  return bytes && mmdb::TrieFromFile(std::move(*bytes), reader, identity, false) != nullptr;
}

}  // namespace

void RemoveStaleTrieReplacements(const platform::InstallTarget& database) {
  try {
    auto trie = platform::TargetBeside(database, mmdb::kTrieFileSuffix);
    if (trie) platform::RemoveStaleReplacements(*trie);
  } catch (const std::bad_alloc&) {
    // A later run removes them.
  }
}

void WriteTrieFile(const platform::InstallTarget& database, const platform::TempFile& copy,
                   const platform::InstalledFile& installed, platform::PrivateDir& work,
                   Output& out) {
  // The trie file there was the replaced database's.
  bool stale = true;
  keepTrie(database, out, stale, [&](const platform::InstallTarget& trie) -> Result<void> {
    auto mapped = platform::MappedFile::FromDescriptor(copy.file.fd(), copy.path);
    if (!mapped) return std::unexpected(mapped.error());
    auto reader = mmdb::Reader::FromFile(std::move(*mapped));
    if (!reader) return std::unexpected(reader.error());
    return installTrie(database, trie, *reader, installed, work);
  });
}

void RefreshTrieFile(const platform::InstallTarget& database, std::uint64_t max_size,
                     const std::string& temp_dir, Output& out) {
  bool stale = false;
  keepTrie(database, out, stale, [&](const platform::InstallTarget& trie) -> Result<void> {
    // Read, not mapped: the installed file is everyone's, and one that is
    // cut short while it is mapped would fault the run.
    auto opened = platform::OpenInstalled(database);
    if (!opened) return std::unexpected(opened.error());
    if (opened->size > max_size) {
      return Fail(EscapeControls(database.named) + " is larger than " + std::to_string(max_size) +
                  " bytes");
    }
    auto bytes = readWhole(*opened, database.named);
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = mmdb::Reader::FromBytes(*bytes);
    if (!reader) return std::unexpected(reader.error());
    const platform::InstalledFile& installed = opened->status;
    const mmdb::DatabaseIdentity identity =
        mmdb::IdentityOf(*reader, installed.modified_seconds, installed.modified_nanoseconds);
    if (belongs(trie, *reader, identity, installed)) return {};
    stale = true;
    auto work = platform::PrivateDir::Create(temp_dir);
    if (!work) return std::unexpected(work.error());
    return installTrie(database, trie, *reader, installed, *work);
  });
}

}  // namespace marlowkest::dbupdate
