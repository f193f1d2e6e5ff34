#include "dbupdate/download.h"

#include "base/output.h"
#include "dbupdate/mask.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/url.h"

namespace marlowkest::dbupdate {

Result<void> DownloadToFile(const std::string& path, std::string_view address) {
  auto url = platform::ParseUrl(address);
  if (!url) return std::unexpected(url.error());
  std::string display(address);
  if (auto key = platform::QueryValue(*url, "license_key"); key && !key->empty()) {
    display = MaskKey(display, *key);
  }
  Verbose("Downloading " + display);

  platform::File file;
  platform::HttpOptions options;
  options.on_response = [&](const platform::HttpResponse&) -> Result<void> {
    auto created = platform::CreateOrTruncate(path, 0666);
    if (!created) return std::unexpected(created.error());
    file = std::move(*created);
    return {};
  };
  auto response = platform::HttpGet(
      address,
      [&](std::span<const std::byte> piece) { return platform::WriteAll(file, piece, path); },
      options);
  // A failed close is not reported: the extraction that follows reads the
  // file back and notices anything missing.
  file.Close();
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace marlowkest::dbupdate
