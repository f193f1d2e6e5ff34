/*
 * Hands the constants of the generated build header to the program through functions, turning
 * plain numbers into durations and structs on the way. With
 * MARLOWKEST_TEST_SETTINGS_FROM_ENVIRONMENT set, the two server addresses, the CA file and the
 * dpkg directory can come from environment variables instead. Without it, nothing here reads the
 * environment.
 */
#include "config/build_settings.h"

#include <stdlib.h>

#include <string>

#include "build_config.h"

namespace marlowkest::build {
namespace {

#if MARLOWKEST_TEST_SETTINGS_FROM_ENVIRONMENT
// The test build's network tests start their server on any free port, make
// their own CA and write their own package lists, each test apart from the
// others, and tell the program where these are; the build's values stand
// when a variable is unset.
std::string_view fromTestEnvironment(const char* name, std::string_view built) {
  const char* value = getenv(name);
  // The view points into the environment itself, so it holds only as long as the variable is left
  // unchanged.
  return value != nullptr ? std::string_view(value) : built;
}
std::string_view testEndpoint() { return fromTestEnvironment("MARLOWKEST_TEST_ENDPOINT", ""); }
std::string_view caFile() { return fromTestEnvironment("MARLOWKEST_TEST_CA", kCaFile); }
#else
std::string_view caFile() { return kCaFile; }
#endif

}  // namespace

std::string_view ProgramName() { return kProgramName; }
std::string_view ProgramVersion() { return kProgramVersion; }
std::string_view ReleaseRepository() { return kReleaseRepository; }
#if MARLOWKEST_TEST_SETTINGS_FROM_ENVIRONMENT
std::string_view DatabaseDownloadBase() {
  // The function returns a view, so the text needs storage that outlives the call. It is built on
  // the first call, and a later change of the variable has no effect.
  static const std::string base =
      testEndpoint().empty() ? std::string(kDatabaseDownloadBase) : std::string(testEndpoint());
  return base;
}
std::string_view ReleaseApiBase() {
  // One test server can serve both kinds of request: an endpoint X gives X for the database and
  // X/api for the releases.
  static const std::string base =
      testEndpoint().empty() ? std::string(kReleaseApiBase) : std::string(testEndpoint()) + "/api";
  return base;
}
std::string_view DpkgInfoDir() {
  return fromTestEnvironment("MARLOWKEST_TEST_DPKG_INFO", kDpkgInfoDir);
}
#else
std::string_view DatabaseDownloadBase() { return kDatabaseDownloadBase; }
std::string_view ReleaseApiBase() { return kReleaseApiBase; }
std::string_view DpkgInfoDir() { return kDpkgInfoDir; }
#endif
std::string_view LicenseKeyHelpURL() { return kLicenseKeyHelpURL; }
std::string_view DefaultLicenseKey() { return kDefaultLicenseKey; }
std::chrono::seconds VersionCheckTimeout() {
  return std::chrono::seconds(kVersionCheckTimeoutSeconds);
}

std::vector<std::chrono::milliseconds> DownloadRetryDelays() {
  std::vector<std::chrono::milliseconds> delays;
  delays.reserve(kDownloadRetryDelaysMs.size());
  // emplace_back, because the constructor of milliseconds from a plain number is explicit and
  // push_back(ms) would not compile.
  for (long ms : kDownloadRetryDelaysMs) delays.emplace_back(ms);
  return delays;
}
std::chrono::seconds LockWaitLimit() { return std::chrono::seconds(kLockWaitSeconds); }
std::chrono::seconds StartCheckLimit() { return std::chrono::seconds(kStartCheckSeconds); }

UpdateSizeLimits Limits() {
  // Filled by position: archive, database, archive_other, release_asset, executable. The fields
  // share one type, so the order here must follow the struct.
  return {kMaxArchiveBytes, kMaxDatabaseBytes, kMaxArchiveOtherBytes, kMaxReleaseAssetBytes,
          kMaxExecutableBytes};
}

libs::HttpOptions DefaultHttpOptions() {
  libs::HttpOptions options;
  options.user_agent = "marlowkest/" + std::string(kProgramVersion);
  options.ca_file = caFile();
  options.progress_window = std::chrono::seconds(kProgressWindowSeconds);
  options.progress_min_bytes_per_second = kProgressMinBytesPerSecond;
  // The general limit of a request; VersionReport replaces it in its own copy with
  // VersionCheckTimeout.
  options.time_limit = std::chrono::seconds(kTransferTimeLimitSeconds);
  options.handshake_timeout = std::chrono::seconds(kTlsHandshakeTimeoutSeconds);
  return options;
}

}  // namespace marlowkest::build
