#include "config/build_settings.h"

#include <string>

#include "build_config.h"

namespace marlowkest::build {

std::string_view ProgramName() { return kProgramName; }
std::string_view ProgramVersion() { return kProgramVersion; }
std::string_view ReleaseRepository() { return kReleaseRepository; }
std::string_view DatabaseDownloadBase() { return kDatabaseDownloadBase; }
std::string_view ReleaseApiBase() { return kReleaseApiBase; }
std::string_view LicenseKeyHelpURL() { return kLicenseKeyHelpURL; }
std::string_view DefaultLicenseKey() { return kDefaultLicenseKey; }
std::string_view DpkgInfoDir() { return kDpkgInfoDir; }
std::chrono::seconds VersionCheckTimeout() {
  return std::chrono::seconds(kVersionCheckTimeoutSeconds);
}

std::vector<std::chrono::milliseconds> DownloadRetryDelays() {
  std::vector<std::chrono::milliseconds> delays;
  for (long ms : kDownloadRetryDelaysMs) delays.emplace_back(ms);
  return delays;
}
std::chrono::seconds LockWaitLimit() { return std::chrono::seconds(kLockWaitSeconds); }

SizeLimits Limits() {
  return {kMaxArchiveBytes, kMaxDatabaseBytes, kMaxArchiveOtherBytes, kMaxReleaseAssetBytes,
          kMaxExecutableBytes};
}

platform::HttpOptions DefaultHttpOptions() {
  platform::HttpOptions options;
  options.user_agent = "marlowkest/" + std::string(kProgramVersion);
  options.ca_file = kCaFile;
  options.progress_window = std::chrono::seconds(kProgressWindowSeconds);
  options.progress_min_bytes_per_second = kProgressMinBytesPerSecond;
  return options;
}

}  // namespace marlowkest::build
