#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::dbupdate {

// Stores the body of a GET of `address` in the file at `path`, whatever the
// response status. With the verbose option it first prints the address with
// the license key masked. The file is created (0666 before the umask, never
// through a symbolic link) only once a response has arrived, so a failed
// request leaves no file behind.
Result<void> DownloadToFile(const std::string& path, std::string_view address);

}  // namespace marlowkest::dbupdate
