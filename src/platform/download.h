#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::platform {

// Stores the body of a GET of `url` in the file at `path`, whatever the
// response status, streaming it as it arrives. The file is created (0666
// before the umask, emptied when it exists, never through a symbolic link)
// only once a response has arrived, so a failed request leaves no file
// behind. `observe`, when given, sees every piece of the body before it is
// written.
Result<void> DownloadFile(std::string_view url, const std::string& path,
                          const std::function<void(std::span<const std::byte>)>& observe = {});

}  // namespace marlowkest::platform
