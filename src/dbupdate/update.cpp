#include "dbupdate/update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/output.h"
#include "base/quote.h"
#include "config/build_settings.h"
#include "dbupdate/download.h"
#include "dbupdate/extract.h"
#include "dbupdate/mask.h"
#include "lookup/lookup.h"
#include "platform/file.h"
#include "platform/install.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "platform/private_dir.h"
#include "platform/url.h"

namespace marlowkest::dbupdate {
namespace {

constexpr std::string_view kArchiveName = "GeoLite2-Country.tar.gz";

std::string licenseKey() {
  const char* key = getenv("LICENSEKEY");
  if (key != nullptr && key[0] != '\0') return key;
  return std::string(build::DefaultLicenseKey());
}

// Makes sure the database directory exists; a path that exists but is no
// directory passes here and fails when the update locks the database.
bool ensureDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return true;
  if (errno == ENOENT) (void)platform::MakeDirectories(dir, 0777);
  return stat(dir.c_str(), &st) == 0;
}

// Everything from the lock to the install. Each step that can fail does so
// before the download where it can, so a database directory that cannot
// take the new file does not cost one of the account's daily downloads.
Result<void> update(const std::string& dir, const std::string& address, Output& out) {
  const std::string installed = platform::JoinPath(dir, lookup::kDatabaseFileName);
  // Also the first check that the directory can take the new database:
  // the lock file is made in it.
  auto lock = platform::FileLock::Acquire(
      platform::LockPathFor(installed),
      [&] {
        out.Verbose({"Waiting for another update of ", EscapeControls(installed), " to finish"});
      },
      installed);
  if (!lock) return std::unexpected(lock.error());
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(SystemError("open", installed, errno));
  }
  platform::RemoveStaleReplacements(installed);

  auto work = platform::PrivateDir::Create(platform::TempDir());
  if (!work) return std::unexpected(work.error());
  const std::string archive = *work / kArchiveName;
  auto file = work->CreateFile(kArchiveName, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto done = DownloadToFile(archive, address, *file, out); !done) return done;
  // Read back through the descriptor it was written through: the path may
  // lead elsewhere by now.
  auto database = ExtractDatabaseFile(dir, *file, archive, *work, out);
  if (!database) return std::unexpected(database.error());
  out.Verbose({"Copy ", EscapeControls(database->path), " to ", EscapeControls(installed)});
  // A lookup running meanwhile opens the old file or the new one, never a
  // part of one; what the administrator set on the old file stays.
  return platform::InstallFile(installed, database->file, database->path);
}

}  // namespace

Result<void> UpdateGeoLite2Country(std::string_view dir_option, Output& out) {
  const std::string key = licenseKey();
  if (key.empty()) {
    return Fail("Error: GeoIP License Key not set.\nPlease see " +
                std::string(build::LicenseKeyHelpURL()));
  }
  // Encoded, so that a key holding "&", "#" or a line break cannot change
  // the request; MaxMind's keys (letters, digits, "_") read the same.
  const std::string address = std::string(build::DatabaseDownloadBase()) +
                              "/app/geoip_download?edition_id=GeoLite2-Country&license_key=" +
                              platform::EscapeQueryValue(key) + "&suffix=tar.gz";
  out.Verbose({"Updating ", lookup::kDatabaseFileName});

  const std::string dir(dir_option);
  if (!ensureDirectory(dir)) return Fail("Error: Cannot create " + EscapeControls(dir));
  // The run's files are gone once update() returns.
  Result<void> done = update(dir, address, out);
  if (!done) done.error().message = MaskKey(done.error().message, key);
  return done;
}

}  // namespace marlowkest::dbupdate
