#pragma once

#include <string>

#include "base/error.h"

namespace marlowkest::dbupdate {

// Reads the gzip-compressed tar archive at `archive_path` to its end and
// installs every regular-file entry whose path in `dir` ends in
// "GeoLite2-Country.mmdb" as `dir`/GeoLite2-Country.mmdb, each only after a
// test copy of it has opened as a database. The installed file is replaced
// atomically: lookups see the old database or the new one, never a part.
//
// When a test copy cannot be created, a time-stamped line goes to standard
// error and the process ends with status 1.
Result<void> ExtractDatabaseFile(const std::string& dir, const std::string& archive_path);

}  // namespace marlowkest::dbupdate
