#include "libs/download.h"

#include "base/quote.h"
#include "libs/http.h"

namespace marlowkest::libs {

Result<HttpResponse> DownloadFile(std::string_view url, const platform::File& file,
                                  const std::string& path, const DownloadOptions& options) {
  std::string final_url(url);
  std::uint64_t stored = 0;
  HttpOptions http = options.http;
  http.on_response = [&](const HttpResponse& response) -> Result<void> {
    // An address a redirect led to is the server's text (HttpOptions::mask).
    if (!response.url.empty() && response.url != url) {
      final_url = options.http.mask ? options.http.mask(response.url) : response.url;
    }
    if (options.http.on_response) return options.http.on_response(response);
    return {};
  };
  return HttpGet(
      url,
      [&](std::span<const std::byte> piece) -> Result<void> {
        if (options.max_bytes != 0 && piece.size() > options.max_bytes - stored) {
          return Fail("Get " + QuoteText(final_url) + ": response body larger than " +
                      std::to_string(options.max_bytes) + " bytes");
        }
        stored += piece.size();
        if (options.observe) options.observe(piece);
        return platform::WriteAll(file, piece, path);
      },
      http);
}

}  // namespace marlowkest::libs
