#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "platform/file.h"

namespace marlowkest::dbupdate {

// Stores the body of a GET of `address` in `file` (at `path`), whatever the
// response status, refusing a body larger than the archive limit. With the
// verbose option it first prints the address with the license key masked.
Result<void> DownloadToFile(const std::string& path, std::string_view address,
                            const platform::File& file, Output& out);

}  // namespace marlowkest::dbupdate
