#include "dbupdate/download.h"

#include "base/output.h"
#include "config/build_settings.h"
#include "dbupdate/mask.h"
#include "platform/download.h"
#include "platform/url.h"

namespace marlowkest::dbupdate {

Result<void> DownloadToFile(const std::string& path, std::string_view address,
                            const platform::File& file, Output& out) {
  auto url = platform::ParseUrl(address);
  if (!url) return std::unexpected(url.error());
  std::string display(address);
  if (auto key = platform::QueryValue(*url, "license_key"); key && !key->empty()) {
    display = MaskKey(display, *key);
  }
  out.Verbose({"Downloading ", display});

  platform::DownloadOptions options;
  options.http = build::DefaultHttpOptions();
  options.max_bytes = build::Limits().archive;
  return platform::DownloadFile(address, file, path, options);
}

}  // namespace marlowkest::dbupdate
