#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "dbupdate/config.h"
#include "libs/http.h"
#include "platform/file.h"

namespace marlowkest::dbupdate {

// The query parameter of the download address that carries the license key.
inline constexpr std::string_view kKeyParameter = "license_key";

// Stores the body of a GET of `address`, asked for with `http`, in `file`
// (at `path`), refusing a body larger than `config`'s archive limit, and
// gives the answer. With the verbose option it first prints the address
// with the license key masked. An answer other than 200 stores nothing and
// fails with what the server said and, for a refused key or a spent daily
// limit, a second line on what to do.
Result<libs::HttpResponse> DownloadArchive(std::string_view address, const platform::File& file,
                                           const std::string& path, const libs::HttpOptions& http,
                                           const Config& config, Output& out);

}  // namespace marlowkest::dbupdate
