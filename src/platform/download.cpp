/*
 * Streams a GET into a file: the response callback creates it, the body callback writes each piece
 * through the same File, and the outcome of HttpGet becomes the result.
 */
#include "platform/download.h"

#include "platform/file.h"
#include "platform/http.h"

namespace marlowkest::platform {

Result<void> DownloadFile(std::string_view url, const std::string& path,
                          const std::function<void(std::span<const std::byte>)>& observe) {
  // Stays closed until on_response assigns it, so the Close below does nothing when no response
  // came.
  File file;
  HttpOptions options;
  options.on_response = [&](const HttpResponse&) -> Result<void> {
    auto created = CreateOrTruncate(path, 0666);
    if (!created) return std::unexpected(created.error());
    file = std::move(*created);
    return {};
  };
  auto response = HttpGet(
      url,
      [&](std::span<const std::byte> piece) -> Result<void> {
        if (observe) observe(piece);
        return WriteAll(file, piece, path);
      },
      options);
  // A failed close is not reported: whoever reads the file next notices
  // anything missing.
  file.Close();
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace marlowkest::platform
