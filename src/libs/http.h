// HTTPS GET and HEAD through libcurl, loaded at run time on the first request.
//
// Behaviour: only https, for the address given and for every redirect;
// redirects are followed, at most ten requests in all; proxies come from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy); certificates
// and host names are checked against the system's roots, or only against
// the caller's CA file when one is given; 30 s to connect (libcurl counts name
// resolution and the TLS handshake in this too), 10 s for the TLS handshake.
// Once a request is sent, every successive progress window (60 s in the
// released program) must bring at least the least rate (1024 bytes a second)
// on average, headers and body counted, so that a server that stalls or
// trickles cannot hold the program for long; the exchange as a whole ends
// at the caller's time limit, when one is set. The request carries the
// caller's User-Agent and credentials and no other header of ours (libcurl
// adds "Accept: */*"; no compression is asked for). Credentials go to the
// host and port of the address given only, never to another that a redirect
// leads to.
//
// A GET delivers the body of a final answer of 200 only. Any other final
// status fails the request before a byte of the body reaches the sink: at
// most kMaxRefusalBodyBytes of it are read, for what the server says
// (ServerMessage), and the error reads
//   Get "<address>": <status> <reason phrase>: <the server's message>
// (the reason phrase as the status line gives it, else the standard one;
// either part left out when there is none), with the error's http_status
// set, and transient for 408, 500, 502, 503 and 504.
//
// Other errors read
//   Get "<address>": <cause>
// where the address is that of the last request made (after redirects; as
// given when there was none) and the cause is libcurl's text or one of ours:
//   unsupported protocol scheme "<scheme>"      (an address that is not https)
//   redirect to "<scheme>" not supported: only https is followed
//   operation too slow: less than <rate> bytes a second over the last <window> seconds
//   not finished within the time limit of <limit> seconds   (or milliseconds)
//   stopped after 10 redirects
//   TLS handshake timeout
// A connection that cannot be made or breaks off, a time-out (the time
// limit's too) and the progress limit are transient. An error of a callback
// is returned as it is, without that prefix.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marlowkest::libs {

struct HttpResponse {
  long status = 0;  // of the final response
  std::string url;  // address of the final request
  // The final response's reason phrase (as ServerText shows it: masked, cut
  // and escaped; the standard phrase when the status line has none) and
  // header fields, as far as they fit in kMaxHeaderBytes.
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // Its Last-Modified date, when it has one that reads as a date.
  std::optional<std::time_t> last_modified;

  // The value of the first header field named `name` (any letter case).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The most header bytes of a final response kept in HttpResponse::headers.
inline constexpr size_t kMaxHeaderBytes = size_t{64} * 1024;

// Receives the body piece by piece as it arrives (pieces of at most 16 KiB).
// An error aborts the transfer and is what HttpGet returns.
using BodySink = std::function<Result<void>(std::span<const std::byte>)>;

struct HttpOptions {
  // Runs once the headers of the final response are in, before the first
  // piece of the body, also when the body is empty; it does not run when the
  // request fails before that. A download creates its file here, so that a
  // failed request leaves no file behind. An error aborts the transfer.
  std::function<Result<void>(const HttpResponse&)> on_response;

  // Sent as the User-Agent header; none when empty.
  std::string user_agent;
  // Credentials for the host of the address given: HTTP basic
  // authentication when `user` is set, else a bearer token when that is.
  std::string user;
  std::string password;
  std::string bearer_token;
  // Hides secrets in the server's words that a message shows: what a
  // refusing server says (see ServerMessage), its reason phrase, an address
  // it redirected to and libcurl's text about its answer. Never applied to
  // the address given, which is the caller's own text.
  std::function<std::string(std::string_view)> mask;
  // The only roots trusted; the system's when empty.
  std::string ca_file;

  // The progress limit (see above).
  std::chrono::seconds progress_window{60};
  std::int64_t progress_min_bytes_per_second = 1024;

  // A limit on the whole exchange, redirects, connecting and the whole body
  // included; none when empty.
  std::optional<std::chrono::milliseconds> time_limit;

  // The TLS handshake limit.
  std::chrono::milliseconds handshake_timeout{10'000};
};

// One GET of `url` (an absolute https address); the body of a 200 answer
// goes to `sink`. A malformed address gives ParseUrl's error.
Result<HttpResponse> HttpGet(std::string_view url, const BodySink& sink,
                             const HttpOptions& options = {});

// One HEAD of `url`, as HttpGet asks; any final status is an answer, and its
// errors read "Head ..." where a GET's read "Get ...".
Result<HttpResponse> HttpHead(std::string_view url, const HttpOptions& options = {});

// Bodies that HttpGetBody holds in memory are refused beyond this size.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// The whole body of a GET, for small documents such as a JSON listing. A body
// longer than `limit` bytes fails, never having held more than `limit` bytes
// of it, with
//   Get "<address>": response body larger than <limit> bytes
Result<std::string> HttpGetBody(std::string_view url, size_t limit = kMaxBodyBytes,
                                const HttpOptions& options = {});

}  // namespace marlowkest::libs
