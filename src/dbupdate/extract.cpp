#include "dbupdate/extract.h"

#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "mmdb/reader.h"
#include "platform/archive.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/logger.h"

namespace marlowkest::dbupdate {
namespace {

// Test copies are removed however the extraction returns.
class TestCopies {
 public:
  TestCopies() = default;
  TestCopies(const TestCopies&) = delete;
  TestCopies& operator=(const TestCopies&) = delete;
  ~TestCopies() {
    for (const std::string& path : paths_) ::remove(path.c_str());
  }
  void Add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// Puts the validated database in place: its bytes go to a new file beside
// the installed one, which is flushed and renamed over it. A lookup running
// meanwhile opens either the old file or the new one, and a failure at any
// point leaves the old one as it was. Errors name the installed path.
Result<void> install(const std::string& source_path, const std::string& dir,
                     const std::string& installed) {
  auto source = platform::OpenForReading(source_path);
  if (!source) return std::unexpected(source.error());
  auto created =
      platform::CreateUnique(dir, ".GeoLite2-Country.mmdb.new", 9, 0644, 10000, installed);
  if (!created) return std::unexpected(created.error());
  platform::TempFile staged = std::move(*created);

  auto result = [&]() -> Result<void> {
    if (auto copied = platform::CopyFile(*source, source_path, staged.file, installed); !copied) {
      return copied;
    }
    // The new data must be on disk before its name replaces the old file.
    if (fsync(staged.file.fd()) != 0)
      return std::unexpected(SystemError("write", installed, errno));
    if (int err = staged.file.Close(); err != 0) {
      return std::unexpected(SystemError("close", installed, err));
    }
    if (::rename(staged.path.c_str(), installed.c_str()) != 0) {
      return std::unexpected(SystemError("rename", installed, errno));
    }
    return {};
  }();
  if (!result) {
    staged.file.Close();
    ::remove(staged.path.c_str());
    return result;
  }
  // Best effort: the rename is atomic already; this makes it durable.
  (void)platform::SyncDirectory(dir);
  return {};
}

}  // namespace

Result<void> ExtractDatabaseFile(const std::string& dir, const std::string& archive_path) {
  Verbose("Opening " + archive_path);
  auto archive = platform::TarGzReader::Open(archive_path);
  if (!archive) return std::unexpected(archive.error());

  const std::string installed = platform::JoinPath(dir, kDatabaseFileName);
  const std::string temp_dir = platform::TempDir();
  TestCopies copies;
  for (;;) {
    auto entry = archive->Next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    if (!(*entry)->is_regular_file) continue;
    if (!platform::JoinPath(dir, (*entry)->name).ends_with(kDatabaseFileName)) continue;

    auto created = platform::CreateUnique(temp_dir, "testDBFile", 9, 0600);
    if (!created) platform::LogFatal(created.error().message);
    platform::TempFile copy = std::move(*created);
    copies.Add(copy.path);
    Verbose("Copy GeoLite2-Country.mmdb to " + copy.path + " for testing");
    if (auto copied = platform::CopyStream(*archive, copy.file, copy.path); !copied) return copied;
    copy.file.Close();

    if (auto reader = mmdb::Reader::Open(copy.path); !reader) {
      return Fail("Downloaded GeoLite2-Country.mmdb database (" + copy.path +
                  ") corrupt, aborting updating");
    }
    Verbose("Copy " + copy.path + " to " + installed);
    if (auto done = install(copy.path, dir, installed); !done) return done;
  }
}

}  // namespace marlowkest::dbupdate
