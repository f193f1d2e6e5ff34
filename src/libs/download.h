#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "libs/http.h"
#include "platform/file.h"

namespace marlowkest::libs {

struct DownloadOptions {
  libs::HttpOptions http;
  // A body longer than this fails with
  //   Get "<address>": response body larger than <limit> bytes
  // before more than `max_bytes` bytes have been stored.
  std::uint64_t max_bytes = 0;
  // Sees every piece of the body before it is written (to hash it, say).
  std::function<void(std::span<const std::byte>)> observe;
};

// Stores the body of a GET of `url` in `file`, streaming it as it arrives;
// `path` names the file in write errors. An answer other than 200 stores
// nothing and fails (see HttpGet). The caller makes the file where no one
// else can reach it (a PrivateDir).
Result<HttpResponse> DownloadFile(std::string_view url, const platform::File& file,
                                  const std::string& path, const DownloadOptions& options);

}  // namespace marlowkest::libs
