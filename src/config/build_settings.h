// Access to the build settings for code in the core library. The values live
// in one generated header that only build_settings.cpp includes, so the same
// library serves the released program and the test build that points at
// servers on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace marlowkest::build {

std::string_view ProgramName();
std::string_view ProgramVersion();
std::string_view ReleaseRepository();
std::string_view DatabaseDownloadBase();
std::string_view ReleaseApiBase();
std::string_view LicenseKeyHelpURL();
std::string_view DefaultLicenseKey();
std::string_view CaFile();
std::chrono::seconds ProgressWindow();
std::int64_t ProgressMinBytesPerSecond();
std::chrono::seconds VersionCheckTimeout();

}  // namespace marlowkest::build
