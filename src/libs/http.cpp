#include "libs/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "libs/dynlib.h"
#include "libs/http_status.h"
#include "libs/progress.h"
#include "libs/url.h"

namespace marlowkest::libs {
namespace {

// Ten requests in all: the tenth may not redirect again.
constexpr long kMaxRequests = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLateLimitMs = 5000;

#define MARLOWKEST_CURL_FUNCTIONS(X)   \
  X(global_init, curl_global_init)     \
  X(easy_init, curl_easy_init)         \
  X(easy_setopt, curl_easy_setopt)     \
  X(easy_perform, curl_easy_perform)   \
  X(easy_getinfo, curl_easy_getinfo)   \
  X(easy_cleanup, curl_easy_cleanup)   \
  X(easy_strerror, curl_easy_strerror) \
  X(getdate, curl_getdate)

struct CurlApi {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_CURL_FUNCTIONS)
};

Result<CurlApi> loadCurl() {
  auto api = Library::Load<CurlApi>("libcurl.so.4");
  if (!api) return api;
  const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return Fail(std::string("cannot initialise libcurl: ") + api->easy_strerror(code));
  }
  // The library stays loaded for the rest of the process (see Library).
  return api;
}

// Loaded and initialised on the first request only: curl_global_init is
// costly, and a lookup never needs it.
Result<const CurlApi*> curl() { return LoadOnce<CurlApi, loadCurl>(); }

// The scheme of an address as libcurl reports it, in lower case.
std::string scheme(std::string_view url) {
  return LowerAscii(std::string(url.substr(0, std::min(url.find(':'), url.size()))));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"); HTTP/2's
// ("HTTP/2 404") has none.
std::string_view reasonPhrase(std::string_view status_line) {
  const size_t code = status_line.find(' ');
  if (code == std::string_view::npos) return {};
  const size_t reason = status_line.find(' ', code + 1);
  if (reason == std::string_view::npos) return {};
  return trimmed(status_line.substr(reason + 1));
}

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " milliseconds";
}

// Failures after which asking again a little later may well succeed: the
// network or the server had trouble, nothing was wrong with the request.
bool isTransient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// What a callback threw, as the transfer's error; running out of memory
// goes on as it came, to end the run as it does everywhere.
Error errorFrom(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"unknown exception"};
  }
}

// One GET on one easy handle. libcurl calls back into it from
// curl_easy_perform; callbacks must not let exceptions pass through C frames
// (nothing would unwind them, and the process would end), so they keep what
// was thrown and make libcurl stop, and Run throws it on once libcurl has
// returned.
class Transfer {
 public:
  Transfer(const CurlApi& api, const BodySink& sink, const HttpOptions& options, bool head)
      : api_(api),
        sink_(sink),
        options_(options),
        head_(head),
        progress_(options.progress_window, options.progress_min_bytes_per_second) {}
  ~Transfer() {
    // Cleanup closes cached connections through closeSocket, so it must run
    // while this object is alive.
    if (handle_ != nullptr) api_.easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<HttpResponse> Run(std::string_view url, std::string& last_url);

 private:
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode code = api_.easy_setopt(handle_, option, value);
    if (code != CURLE_OK && setup_error_ == CURLE_OK) setup_error_ = code;
  }

  long responseCode() const {
    long code = 0;
    api_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::string effectiveUrl() const {
    char* url = nullptr;
    api_.easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
  }
  // The address to name in messages: as requested unless a redirect led
  // elsewhere (callers find and mask a license key in the text they gave).
  std::string lastUrl(std::string_view requested) const {
    if (redirectCount() == 0) return std::string(requested);
    return unechoed(effectiveUrl());
  }
  // Text that the server chose (an address it redirected to, what libcurl
  // quotes of its answer) with any secret it echoes there masked.
  std::string unechoed(std::string text) const {
    if (options_.mask) return options_.mask(text);
    return text;
  }
  long redirectCount() const {
    long redirects = 0;
    api_.easy_getinfo(handle_, CURLINFO_REDIRECT_COUNT, &redirects);
    return redirects;
  }

  HttpResponse response() const {
    HttpResponse response{responseCode(), effectiveUrl(), ServerText(reason_, options_.mask),
                          headers_, std::nullopt};
    if (response.reason.empty()) response.reason = StandardReasonPhrase(response.status);
    if (auto date = response.Header("Last-Modified")) {
      const std::string text(*date);
      const std::time_t parsed = api_.getdate(text.c_str(), nullptr);
      if (parsed != -1) response.last_modified = parsed;
    }
    return response;
  }

  // Runs once, for the final response: on_response sees it, and a GET of
  // anything but 200 turns to reading the refusal.
  bool start() {
    if (started_) return true;
    started_ = true;
    refusing_ = !head_ && responseCode() != 200;
    if (!options_.on_response) return true;
    try {
      auto ok = options_.on_response(response());
      if (ok) return true;
      callback_error_ = std::move(ok.error());
    } catch (...) {
      thrown_ = std::current_exception();
    }
    return false;
  }

  Error refusal(std::string_view last_url) const {
    const HttpResponse answer = response();
    std::string message = "Get " + QuoteText(last_url) + ": " + std::to_string(answer.status);
    if (!answer.reason.empty()) message.append(" ").append(answer.reason);
    const std::string said = ServerMessage(refusal_body_, options_.mask);
    if (!said.empty()) message.append(": ").append(said);
    Error error{std::move(message)};
    error.http_status = answer.status;
    error.transient = IsTransientStatus(answer.status);
    return error;
  }

  bool header(std::string_view line);
  size_t body(std::span<const std::byte> data);
  static size_t onHeader(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t onBody(char* data, size_t size, size_t count, void* self) noexcept;
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int onPrereq(void* self, char*, char*, int, int) noexcept;
  static curl_socket_t openSocket(void* self, curlsocktype purpose,
                                  curl_sockaddr* address) noexcept;
  static int closeSocket(void* self, curl_socket_t socket) noexcept;

  const CurlApi& api_;
  const BodySink& sink_;
  const HttpOptions& options_;
  const bool head_;
  CURL* handle_ = nullptr;
  CURLcode setup_error_ = CURLE_OK;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::optional<Error> callback_error_;
  std::exception_ptr thrown_;  // by a callback, to be thrown on after libcurl returns

  bool started_ = false;
  bool location_seen_ = false;

  // The latest response's status line reason and header fields.
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t header_bytes_ = 0;

  // The final answer is no 200: its body's start is kept here, for the
  // error, and never reaches the sink.
  bool refusing_ = false;
  std::string refusal_body_;

  // Bytes of every response, headers included, from the moment a request is
  // sent.
  ProgressWatch progress_;
  bool too_slow_ = false;
  // When the time limit ends the exchange.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool past_deadline_ = false;

  // The handshake watchdog: sockets of the connection being made, and when
  // one of them completed its TCP handshake.
  std::vector<curl_socket_t> connecting_;
  std::optional<std::chrono::steady_clock::time_point> tcp_connected_at_;
  bool handshake_timed_out_ = false;
};

// Headers of every response pass here, redirects included. The final response
// is the first one, after any 1xx, that libcurl will not follow: one without
// a 3xx status and a Location.
size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  transfer.progress_.Count(line.size());
  if (transfer.started_) return size * count;  // trailers
  try {
    return transfer.header(line) ? size * count : 0;
  } catch (...) {
    transfer.thrown_ = std::current_exception();
    return 0;
  }
}

// Keeps what a header line of a response before the final one's body says;
// false to stop the transfer.
bool Transfer::header(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    location_seen_ = false;
    // Kept whole, for the mask to see any secret in it before it is cut.
    reason_ = reasonPhrase(line);
    headers_.clear();
    header_bytes_ = 0;
  } else if (line == "\r\n" || line == "\n") {
    const long code = responseCode();
    const bool redirect = code >= 300 && code < 400 && location_seen_;
    if (code >= 200 && !redirect && !start()) return false;
  } else {
    if (startsWithNoCase(line, "location:")) {
      location_seen_ = !trimmed(line.substr(9)).empty();
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && header_bytes_ + line.size() <= kMaxHeaderBytes) {
      header_bytes_ += line.size();
      headers_.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
  }
  return true;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  if (size * count == 0) return 0;
  try {
    return transfer.body(std::span(reinterpret_cast<const std::byte*>(data), size * count));
  } catch (...) {
    transfer.thrown_ = std::current_exception();
    return 0;
  }
}

// Takes a piece of a body: all of it, or 0 to stop the transfer.
size_t Transfer::body(std::span<const std::byte> data) {
  progress_.Count(data.size());
  if (!start()) return 0;
  if (refusing_) {
    const size_t room = kMaxRefusalBodyBytes - refusal_body_.size();
    refusal_body_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
    // Enough to know what the server says: stop reading.
    return data.size() <= room ? data.size() : 0;
  }
  auto ok = sink_(data);
  if (ok) return data.size();
  callback_error_ = std::move(ok.error());
  return 0;
}

// The progress callback, which libcurl calls at least once a second, keeps
// the time limit and the progress limit, so these hold to within about a
// second.
//
// It also watches the TLS handshake, for which libcurl has no limit of its
// own (its connect timeout spans name resolution, TCP and TLS together): from
// the moment a socket of the pending connection is connected until the
// connection is ready for the request (the pre-request callback). Through a
// proxy this includes the CONNECT exchange.
int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (transfer.deadline_ && now >= *transfer.deadline_) {
    transfer.past_deadline_ = true;
    return 1;
  }
  if (transfer.progress_.TooSlow(now)) {
    transfer.too_slow_ = true;
    return 1;
  }
  if (transfer.connecting_.empty()) return 0;
  if (!transfer.tcp_connected_at_) {
    for (curl_socket_t socket : transfer.connecting_) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      // A socket still in its TCP handshake has no peer yet.
      if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        transfer.tcp_connected_at_ = now;
        break;
      }
    }
  }
  if (transfer.tcp_connected_at_ &&
      now - *transfer.tcp_connected_at_ > transfer.options_.handshake_timeout) {
    transfer.handshake_timed_out_ = true;
    return 1;
  }
  return 0;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  transfer.connecting_.clear();
  transfer.tcp_connected_at_.reset();
  // Connecting has limits of its own; the progress window measures the
  // exchange, and each request of a redirect chain gets a fresh one.
  transfer.progress_.Start(std::chrono::steady_clock::now());
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::openSocket(void* self, curlsocktype purpose,
                                   curl_sockaddr* address) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      transfer.connecting_.push_back(socket);
    } catch (...) {
      transfer.thrown_ = std::current_exception();
      ::close(socket);
      return CURL_SOCKET_BAD;
    }
  }
  return socket;
}

int Transfer::closeSocket(void* self, curl_socket_t socket) noexcept {
  auto& transfer = *static_cast<Transfer*>(self);
  std::erase(transfer.connecting_, socket);
  if (transfer.connecting_.empty()) transfer.tcp_connected_at_.reset();
  return ::close(socket);
}

Result<HttpResponse> Transfer::Run(std::string_view url, std::string& last_url) {
  last_url = url;
  const std::string method = head_ ? "Head" : "Get";
  const std::string prefix = method + " " + QuoteText(url) + ": ";
  handle_ = api_.easy_init();
  if (handle_ == nullptr) return Fail(prefix + "cannot create a libcurl handle");

  const std::string address(url);
  const std::string& ca_file = options_.ca_file;

  set(CURLOPT_URL, address.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRequests - 1);
  if (head_) set(CURLOPT_NOBODY, 1L);
  if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  // libcurl sends credentials to the host and port (and scheme) of the first
  // request only, never to another that a redirect leads to (MaxMind's
  // redirect to its storage host, say) unless told otherwise.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (!options_.user.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, options_.user.c_str());
    set(CURLOPT_PASSWORD, options_.password.c_str());
  } else if (!options_.bearer_token.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(CURLOPT_XOAUTH2_BEARER, options_.bearer_token.c_str());
  }
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (options_.time_limit) {
    // The progress callback keeps the limit and says so; libcurl's own, a
    // little later, only in case the callback came late.
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit->count()) + kLateLimitMs);
  }
  if (!ca_file.empty()) {
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // No TLS session is kept for a later connection: a transfer seldom makes
  // a second one to the same host, and libcurl 7.88 frees a session twice
  // when OpenSSL runs out of memory while it takes a session ticket.
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // A proxy's CONNECT answer is no response of ours.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  if (setup_error_ != CURLE_OK) {
    // An option this libcurl does not know would drop one of the guarantees
    // above (the protocol limits arrived in 7.85.0), so do not go on.
    return Fail(prefix + "cannot set up libcurl: " + api_.easy_strerror(setup_error_));
  }

  if (options_.time_limit) deadline_ = std::chrono::steady_clock::now() + *options_.time_limit;
  const CURLcode code = api_.easy_perform(handle_);
  if (thrown_) return std::unexpected(errorFrom(thrown_));
  last_url = lastUrl(url);
  // A start that fails leaves its reason in callback_error_, as the
  // callbacks do, or what it threw in thrown_.
  if (code == CURLE_OK) start();
  if (thrown_) return std::unexpected(errorFrom(thrown_));
  if (callback_error_) return std::unexpected(std::move(*callback_error_));
  // The status decides, even when the refusal's body broke off.
  if (refusing_) return std::unexpected(refusal(last_url));
  if (code == CURLE_OK) return response();
  std::string cause;
  if (code == CURLE_ABORTED_BY_CALLBACK && handshake_timed_out_) {
    cause = "TLS handshake timeout";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && past_deadline_ && options_.time_limit) {
    cause = "not finished within the time limit of " + durationText(*options_.time_limit);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && too_slow_) {
    cause = "operation too slow: less than " +
            std::to_string(options_.progress_min_bytes_per_second) +
            " bytes a second over the last " + std::to_string(options_.progress_window.count()) +
            " seconds";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && redirectCount() > 0) {
    cause = "redirect to " + QuoteText(scheme(last_url)) + " not supported: only https is followed";
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    cause = "stopped after " + std::to_string(kMaxRequests) + " redirects";
  } else {
    cause = error_buffer_;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    if (cause.empty()) cause = api_.easy_strerror(code);
    // libcurl's text may quote what the server sent.
    cause = LowerInitial(unechoed(std::move(cause)));
  }
  Error error{method + " " + QuoteText(last_url) + ": " + cause};
  error.transient = isTransient(code) || too_slow_ || handshake_timed_out_ || past_deadline_;
  return std::unexpected(std::move(error));
}

Result<HttpResponse> request(std::string_view url, const BodySink& sink, const HttpOptions& options,
                             bool head, std::string& last_url) {
  last_url = url;
  const std::string prefix = std::string(head ? "Head " : "Get ") + QuoteText(url) + ": ";
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->scheme != "https") {
    return Fail(prefix + "unsupported protocol scheme " + QuoteText(parsed->scheme));
  }
  if (parsed->host.empty()) return Fail(prefix + "no host in request URL");
  auto api = curl();
  if (!api) return Fail(prefix + api.error().message);
  Transfer transfer(**api, sink, options, head);
  return transfer.Run(url, last_url);
}

}  // namespace

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> HttpGet(std::string_view url, const BodySink& sink,
                             const HttpOptions& options) {
  std::string last_url;
  return request(url, sink, options, false, last_url);
}

Result<HttpResponse> HttpHead(std::string_view url, const HttpOptions& options) {
  std::string last_url;
  const BodySink none = [](std::span<const std::byte>) -> Result<void> { return {}; };
  return request(url, none, options, true, last_url);
}

Result<std::string> HttpGetBody(std::string_view url, size_t limit, const HttpOptions& options) {
  std::string body;
  bool too_long = false;
  const BodySink collect = [&](std::span<const std::byte> piece) -> Result<void> {
    if (piece.size() > limit - body.size()) {
      too_long = true;
      return Fail("");
    }
    // Grown by doubling, but never beyond the limit.
    const size_t needed = body.size() + piece.size();
    if (needed > body.capacity()) {
      body.reserve(std::min(limit, std::max(needed, 2 * body.capacity())));
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  std::string last_url;
  auto response = request(url, collect, options, false, last_url);
  if (too_long) {
    return Fail("Get " + QuoteText(last_url) + ": response body larger than " +
                std::to_string(limit) + " bytes");
  }
  if (!response) return std::unexpected(response.error());
  return body;
}

}  // namespace marlowkest::libs
