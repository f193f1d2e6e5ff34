// What self-update and the release query are given by the program that runs
// them: where the releases are, which program and version this is, how the
// client asks, and how much it accepts. The program fills it from its build;
// a test fills it with a server on loopback and small limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "libs/http.h"

namespace marlowkest::release {

struct Config {
  std::string api_base;                    // "https://api.github.com", no "/" at the end
  std::string repository;                  // owner/name on GitHub
  std::string program_name;                // the asset's name starts with it
  std::string program_version;             // the running program's
  libs::HttpOptions http;                  // user agent, CA file, progress limit
  std::uint64_t max_asset_bytes = 0;       // the downloaded compressed executable
  std::uint64_t max_executable_bytes = 0;  // the executable, decompressed
  std::string dpkg_info_dir;               // where dpkg lists the files of packages
  // The longest wait for another update of the same executable.
  std::chrono::seconds lock_wait{0};
  // The longest the new program's start check may run before it is killed
  // and the release refused.
  std::chrono::seconds start_check_limit{0};
  // Whether the newest release may be a pre-release; the program leaves it
  // off, so that self-update and the version report offer stable releases only.
  bool include_prereleases = false;
};

}  // namespace marlowkest::release
