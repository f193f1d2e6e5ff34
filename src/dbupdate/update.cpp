#include "dbupdate/update.h"

#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/quote.h"
#include "dbupdate/config.h"
#include "dbupdate/download.h"
#include "dbupdate/extract.h"
#include "dbupdate/trie.h"
#include "libs/mask.h"
#include "libs/url.h"
#include "mmdb/database_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/install.h"
#include "platform/logger.h"
#include "platform/path.h"
#include "platform/private_dir.h"

namespace marlowkest::dbupdate {
namespace {

constexpr std::string_view kArchiveName = "GeoLite2-Country.tar.gz";

std::string licenseKey(const Config& config) {
  const char* key = getenv("LICENSEKEY");
  if (key != nullptr && key[0] != '\0') return key;
  return config.default_license_key;
}

// Makes sure the database directory exists; a path that exists but is no
// directory passes here and fails when the update locks the database.
bool ensureDirectory(const std::string& dir) {
  const auto status = platform::StatusOf(dir);
  if (status) return true;
  if (status.error() == ENOENT) (void)platform::MakeDirectories(dir, 0777);
  return platform::StatusOf(dir).has_value();
}

// The download request: the address and how the client asks for it.
struct Request {
  std::string address;
  libs::HttpOptions http;
};

// A date that a file can keep, or none.
std::optional<std::time_t> keepable(std::optional<std::time_t> date) {
  if (date && platform::IsStorableFileTime(*date)) return date;
  return std::nullopt;
}

// The date of the database on offer, as a HEAD of the download address (which
// costs none of the account's daily downloads) gives it. MaxMind answers the
// HEAD itself, with the database's date, while its GET leads on to a storage
// host, whose date is the stored copy's: the HEAD's is the one every run can
// ask again. A failed HEAD, another status or a date no file can keep is no
// date.
std::optional<std::time_t> offeredDate(const Request& request) {
  auto head = libs::HttpHead(request.address, request.http);
  if (!head || head->status != 200) return std::nullopt;
  return keepable(head->last_modified);
}

// One attempt, in a private directory of its own: download, check and
// install. The new file carries `offered`, the date of this run's HEAD, so
// that the next run's HEAD finds it again; the download's own date only when
// the HEAD gave none.
Result<void> downloadAndInstall(const std::string& dir, const platform::InstallTarget& installed,
                                const Request& request, std::optional<std::time_t> offered,
                                const Config& config, Output& out) {
  auto work = platform::PrivateDir::Create(platform::TempDir());
  if (!work) return std::unexpected(work.error());
  const std::string archive = *work / kArchiveName;
  auto file = work->CreateFile(kArchiveName, 0600);
  if (!file) return std::unexpected(file.error());
  auto download = DownloadArchive(request.address, *file, archive, request.http, config, out);
  if (!download) return std::unexpected(download.error());
  // Read back through the descriptor it was written through: the path may
  // lead elsewhere by now.
  auto database = ExtractDatabaseFile(dir, *file, archive, *work, config.limits, out);
  if (!database) return std::unexpected(database.error());
  out.Verbose({"Copy ", EscapeControls(database->path), " to ", EscapeControls(installed.named)});
  // A lookup running meanwhile opens the old file or the new one, never a
  // part of one; what the administrator set on the old file stays.
  platform::InstallOptions options;
  options.modified = offered ? offered : keepable(download->last_modified);
  auto done = platform::InstallFile(installed, database->file, database->path, options);
  if (!done) return std::unexpected(std::move(done.error()));
  WriteTrieFile(installed, *database, *done, *work, out);
  return {};
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + " s";
  return std::to_string(delay.count()) + " ms";
}

// Everything from the lock to the install. Each step that can fail does so
// before the download where it can, so a database directory that cannot
// take the new file does not cost one of the account's daily downloads. A
// download that fails in a way that may pass is tried again, after each of
// the configured waits.
Result<void> update(const std::string& dir, const Request& request, const Config& config,
                    Output& out) {
  const std::string installed = platform::JoinPath(dir, mmdb::kDatabaseFileName);
  // When the database is a link, the file it leads to is replaced: the
  // lock, the check and the cleanup go beside that file, which every link
  // to it shares. Making the lock file is also the first check that the
  // directory can take the new database.
  auto locked = platform::LockInstallTarget(installed, config.lock_wait, out);
  if (!locked) return std::unexpected(locked.error());
  const platform::InstallTarget& target = locked->target;
  const std::string real_dir = platform::SplitPath(target.real).first;
  if (auto writable = platform::CheckCanCreateIn(real_dir); !writable) return writable;
  platform::RemoveStaleReplacements(target);
  RemoveStaleTrieReplacements(target);
  // Only the very date installed is the same database: one older than the
  // installed file's is another all the same, and is installed.
  const std::optional<std::time_t> offered = offeredDate(request);
  if (const auto status = platform::StatusOf(installed);
      offered && status && status->modified == *offered) {
    out.Verbose(
        {mmdb::kDatabaseFileName, " is up to date (", platform::LocalTimeText(*offered), ")"});
    // An installation from before the trie files, or one whose trie file
    // went, gets one now.
    RefreshTrieFile(target, config.limits.database, platform::TempDir(), out);
    return {};
  }

  const std::vector<std::chrono::milliseconds>& delays = config.retry_delays;
  for (size_t attempt = 0;; ++attempt) {
    Result<void> done = downloadAndInstall(dir, target, request, offered, config, out);
    // Only a failure that may pass is worth another of the account's daily
    // downloads: never a refusal, nor an archive that failed its checks.
    if (done || !done.error().transient || attempt == delays.size()) return done;
    const std::string failure = libs::MaskQueryValues(
        done.error().message.substr(0, done.error().message.find('\n')), kKeyParameter);
    out.Verbose({"Attempt ", std::to_string(attempt + 1), " of ", std::to_string(delays.size() + 1),
                 " failed, trying again in ", durationText(delays[attempt]), ": ", failure});
    std::this_thread::sleep_for(delays[attempt]);
  }
}

}  // namespace

Result<void> UpdateGeoLite2Country(std::string_view dir_option, const Config& config, Output& out) {
  const std::string key = licenseKey(config);
  if (key.empty()) {
    return Fail("GeoIP License Key not set.\nPlease see " + config.license_key_help_url,
                MessageKind::kErrorLine);
  }
  Request request;
  request.http = config.http;
  const std::string& base = config.download_base;
  if (const char* account = getenv("ACCOUNTID"); account != nullptr && account[0] != '\0') {
    // MaxMind's account login: the key travels as the password of basic
    // authentication, in no address, so no log line of a proxy or server
    // and no message shows it.
    request.address = base + "/geoip/databases/GeoLite2-Country/download?suffix=tar.gz";
    request.http.user = account;
    request.http.password = key;
  } else {
    // Encoded, so that a key holding "&", "#" or a line break cannot change
    // the request; MaxMind's keys (letters, digits, "_") read the same.
    request.address = base + "/app/geoip_download?edition_id=GeoLite2-Country&" +
                      std::string(kKeyParameter) + "=" + libs::EscapeQueryValue(key) +
                      "&suffix=tar.gz";
  }
  // What the server says may echo the key; the program's own words are
  // left as they are, and the address has the key masked where it stands.
  request.http.mask = [key](std::string_view text) { return libs::MaskKey(text, key); };
  out.Verbose({"Updating ", mmdb::kDatabaseFileName});

  const std::string dir(dir_option);
  // Nothing is made through a link that the install would refuse to follow.
  if (auto checked = platform::CheckLinksOnTheWay(dir); !checked) return checked;
  if (!ensureDirectory(dir)) {
    return Fail("Cannot create " + EscapeControls(dir), MessageKind::kErrorLine);
  }
  // The run's files are gone once update() returns.
  Result<void> done = update(dir, request, config, out);
  if (!done) done.error().message = libs::MaskQueryValues(done.error().message, kKeyParameter);
  return done;
}

}  // namespace marlowkest::dbupdate
