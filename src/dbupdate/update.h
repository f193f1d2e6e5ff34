#pragma once

#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "dbupdate/config.h"

namespace marlowkest::dbupdate {

// The "db-update" command for the database directory `dir`: downloads the
// archive from `config`'s server with the license key from LICENSEKEY (or
// `config`'s default one), checks it and installs the database. Errors
// carry the finished text of the line(s) to show, with the key masked, and
// the kind of message each is: a missing key and a directory that cannot
// be made are "Error:" lines, a test copy that cannot be created a log line.
Result<void> UpdateGeoLite2Country(std::string_view dir, const Config& config, Output& out);

}  // namespace marlowkest::dbupdate
