#include "dbupdate/update.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "config/build_settings.h"
#include "dbupdate/download.h"
#include "dbupdate/extract.h"
#include "dbupdate/mask.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace marlowkest::dbupdate {
namespace {

std::string licenseKey() {
  const char* key = getenv("LICENSEKEY");
  if (key != nullptr && key[0] != '\0') return key;
  return std::string(build::DefaultLicenseKey());
}

// Makes sure the database directory exists; a path that exists but is no
// directory passes here and fails at the install.
bool ensureDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return true;
  if (errno == ENOENT) (void)platform::MakeDirectories(dir, 0777);
  return stat(dir.c_str(), &st) == 0;
}

}  // namespace

void UpdateGeoLite2Country() {
  const std::string key = licenseKey();
  if (key.empty()) {
    WriteOut("Error: GeoIP License Key not set.\nPlease see " +
             std::string(build::LicenseKeyHelpURL()) + "\n");
    exit(1);
  }
  // The key goes into the address as it is: MaxMind's keys are letters and
  // digits.
  const std::string address = std::string(build::DatabaseDownloadBase()) +
                              "/app/geoip_download?edition_id=GeoLite2-Country&license_key=" + key +
                              "&suffix=tar.gz";
  Verbose("Updating GeoLite2-Country.mmdb");
  const std::string archive = platform::JoinPath(platform::TempDir(), "GeoLite2-Country.tar.gz");

  const std::string dir(settings().dir);
  if (!ensureDirectory(dir)) {
    WriteOutLine("Error: Cannot create " + dir);
    exit(1);
  }

  Result<void> done = DownloadToFile(archive, address);
  if (done) done = ExtractDatabaseFile(dir, archive);
  if (done) done = platform::RemoveFile(archive);
  if (!done) {
    WriteOutLine(MaskKey(done.error().message, key));
    exit(1);
  }
}

}  // namespace marlowkest::dbupdate
