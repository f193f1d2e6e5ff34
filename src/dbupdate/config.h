// What db-update is given by the program that runs it: where it downloads
// from, how its client asks, and how much it accepts. The program fills it
// from its build; a test fills it with a server on loopback and small limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/http.h"

namespace marlowkest::dbupdate {

// How much db-update accepts of the database archive, in bytes.
struct ArchiveLimits {
  std::uint64_t archive = 0;        // the downloaded archive
  std::uint64_t database = 0;       // the database entry in it, decompressed
  std::uint64_t archive_other = 0;  // all its other entries, decompressed
};

struct Config {
  std::string download_base;         // "https://download.maxmind.com", no "/" at the end
  std::string license_key_help_url;  // shown when no key is set or the key is refused
  std::string default_license_key;   // used when LICENSEKEY is unset; "" for none
  libs::HttpOptions http;            // user agent, CA file, progress limit
  ArchiveLimits limits;
  // The waits before the further attempts of a download that failed in a
  // way that may pass, one for each.
  std::vector<std::chrono::milliseconds> retry_delays;
  // The longest wait for another update of the same database.
  std::chrono::seconds lock_wait{0};
};

}  // namespace marlowkest::dbupdate
