#include "dbupdate/download.h"

#include "base/output.h"
#include "dbupdate/mask.h"
#include "platform/download.h"
#include "platform/url.h"

namespace marlowkest::dbupdate {
namespace {

// The first value of `key` in a query as it is written, before decoding.
std::string_view rawQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

Result<void> DownloadToFile(const std::string& path, std::string_view address) {
  auto url = platform::ParseUrl(address);
  if (!url) return std::unexpected(url.error());
  std::string display(address);
  if (auto key = platform::QueryValue(*url, "license_key"); key && !key->empty()) {
    display = MaskKey(display, *key);
    // A key holding "+" or "%" reads differently once decoded; hide it as
    // written in the address too.
    display = MaskKey(display, rawQueryValue(url->raw_query, "license_key"));
  }
  Verbose("Downloading " + display);

  return platform::DownloadFile(address, path);
}

}  // namespace marlowkest::dbupdate
