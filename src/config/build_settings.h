// Access to the build settings for code in the core library. The values live
// in one generated header that only build_settings.cpp includes, so the same
// library serves the released program and the test build that points at
// servers on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/http.h"

namespace marlowkest::build {

std::string_view ProgramName();
std::string_view ProgramVersion();
std::string_view ReleaseRepository();
std::string_view DatabaseDownloadBase();
std::string_view ReleaseApiBase();
std::string_view LicenseKeyHelpURL();
std::string_view DefaultLicenseKey();
// Where dpkg lists the files of installed packages.
std::string_view DpkgInfoDir();
std::chrono::seconds VersionCheckTimeout();
// The waits before db-update's further attempts, one for each.
std::vector<std::chrono::milliseconds> DownloadRetryDelays();
// The longest wait of an update for another update of the same file.
std::chrono::seconds LockWaitLimit();
// The longest self-update lets the new program's start check run.
std::chrono::seconds StartCheckLimit();

// The HTTPS client as the program uses it: "marlowkest/<version>" as its
// user agent, the build's CA file, and the build's progress limit, time
// limit of a request and TLS handshake limit.
libs::HttpOptions DefaultHttpOptions();

// How much the update commands accept from a server, in bytes.
struct UpdateSizeLimits {
  std::uint64_t archive;        // the downloaded database archive
  std::uint64_t database;       // the database entry in it, decompressed
  std::uint64_t archive_other;  // all its other entries, decompressed
  std::uint64_t release_asset;  // the downloaded compressed executable
  std::uint64_t executable;     // the executable, decompressed
};
UpdateSizeLimits Limits();

}  // namespace marlowkest::build
