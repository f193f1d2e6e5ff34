/*
 * Drives HttpGet, HttpGetBody and HttpHead against a TLS test server on the loopback address and
 * compares exact error texts, callback order and what the server saw. Most tests register an
 * answer on the fixture's server, run Fetch, which notes each callback in a Fetched, and then
 * check that record. The server's request log tells the other half: which requests arrived, how
 * much was sent and whether the client left early. The fixture takes the proxy variables out of
 * the process's environment before a test body runs and puts them back afterwards. Listeners that
 * do not accept and a closed port serve as peers that must not be reached or that give no answer.
 */
#include "libs/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "config/build_settings.h"
#include "support/https_server.h"

namespace marlowkest::libs {
namespace {

using marlowkest::testing::HttpsServer;

// What one HttpGet delivered, in order.
struct Fetched {
  // Holds an empty response only until HttpGet returns; Fetch then overwrites it with the real
  // outcome, success or error.
  Result<HttpResponse> result = HttpResponse{};
  std::string body;
  // Counts calls of the body sink, not bytes. The refusal tests need this: an empty body string
  // would not show whether the sink was called.
  size_t pieces = 0;
  size_t largest_piece = 0;
  int starts = 0;
  long started_status = 0;
  // Records an order that the counters cannot show afterwards, when both starts and pieces are
  // above 0.
  bool body_before_start = false;
};

// Runs one HttpGet and records it. The options come by value because on_response is replaced here:
// a callback set by the caller is lost, so a test that needs its own callbacks calls HttpGet
// directly. Both lambdas write into the local by reference, which works because the transfer is
// over before Fetch returns.
Fetched Fetch(const std::string& url, HttpOptions options = build::DefaultHttpOptions()) {
  Fetched fetched;
  options.on_response = [&](const HttpResponse& response) -> Result<void> {
    ++fetched.starts;
    fetched.started_status = response.status;
    return {};
  };
  fetched.result = HttpGet(
      url,
      [&](std::span<const std::byte> piece) -> Result<void> {
        // Only on_response raises starts, so 0 at this point means that the body came before the
        // response was announced.
        if (fetched.starts == 0) fetched.body_before_start = true;
        ++fetched.pieces;
        fetched.largest_piece = std::max(fetched.largest_piece, piece.size());
        // The size goes along because a piece is binary: with the pointer alone, the first zero
        // byte would end the text.
        fetched.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      },
      options);
  return fetched;
}

// A local port that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which asks the kernel for a free one; getsockname then reads the
  // chosen number back into the same address.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket was bound but did not listen, so a connection to its port is refused. Closing it
  // also ends the hold on the number.
  close(fd);
  return ntohs(address.sin_port);
}

// A plain TCP listener on 127.0.0.1 that never accepts: a client that
// connects to it shows as a connection waiting in its queue.
class PlainListener {
 public:
  // Opens the listener on a port the kernel picks, in the order bind, listen, getsockname; the ||
  // chain stops at the first step that fails. A failure throws, because a listener that is not
  // there would let the "nobody connected" checks pass without proving anything.
  PlainListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainListener() { close(fd_); }
  // A copy would close the same descriptor a second time.
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A listening socket polls as readable while a connection waits to be accepted. The timeout of 0
  // makes this a look at the present moment that does not block, so it belongs after the fetch it
  // judges.
  bool SomeoneConnected() const {
    pollfd waiting = {fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The proxy variables libcurl reads; each test starts without them.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// GoogleTest builds a new fixture object for each test, so each has its own HttpsServer and a
// request log that holds just its own requests. Tests rely on this when they expect an empty log
// or wait for request number 1.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      // Only variables that were set get an entry, so that TearDown can tell "unset" from "empty".
      // The value is copied into a string because unsetenv may invalidate the pointer that getenv
      // returned.
      if (const char* value = getenv(name)) saved_env_[name] = value;
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Clear them all before restoring: a test may have set a variable that was unset before, and
    // saved_env_ has no entry that would undo it.
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
  }

  // The default options with the test server's own CA as the trusted one. Without that ca_file the
  // server's certificate does not verify, as RefusesCertificatesItCannotVerify shows.
  HttpOptions Trusting() const {
    HttpOptions options = build::DefaultHttpOptions();
    options.ca_file = server_.pki().ca_file;
    return options;
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }
  // The targets in log order, so that one comparison covers a whole redirect chain.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.RequestLog()) targets.push_back(request.target);
    return targets;
  }

  HttpsServer server_;
  std::map<std::string, std::string> saved_env_;
};

TEST_F(HttpTest, DeliversTheBodyInPiecesAfterTheResponseStarts) {
  std::string body;
  // A linear congruential generator with a fixed seed yields the same 1 MiB on each run. The top
  // byte is used because the low bits of such a generator repeat in short cycles; unsigned
  // arithmetic makes the overflow a defined wrap-around.
  uint32_t state = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    state = state * 1103515245u + 12345u;
    body.push_back(static_cast<char>(state >> 24));
  }
  server_.Serve("/db.tar.gz", 200, body);
  Fetched fetched = Fetch(Url("/db.tar.gz"), Trusting());
  ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().message;
  EXPECT_EQ(fetched.result->status, 200);
  EXPECT_EQ(fetched.result->url, Url("/db.tar.gz"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of a megabyte
  // each.
  EXPECT_TRUE(fetched.body == body);
  EXPECT_EQ(fetched.starts, 1);
  EXPECT_EQ(fetched.started_status, 200);
  EXPECT_FALSE(fetched.body_before_start);
  // Streamed, not collected: many pieces, none larger than libcurl's buffer.
  EXPECT_GT(fetched.pieces, 1u);
  // With at most 16384 bytes a piece, the 1,048,576 bytes need at least 64 calls of the sink.
  EXPECT_LE(fetched.largest_piece, size_t{16384});
}

// A 200 with an empty body is a success that still calls on_response once. The other statuses in
// the table become errors, with a message built from the status, the reason phrase and a short
// text taken from the body.
TEST_F(HttpTest, DeliversTheBodyOfA200AnswerOnly) {
  server_.Serve("/empty", 200, "");
  Fetched empty = Fetch(Url("/empty"), Trusting());
  ASSERT_TRUE(empty.result.has_value()) << empty.result.error().message;
  EXPECT_EQ(empty.result->status, 200);
  EXPECT_EQ(empty.result->reason, "OK");
  EXPECT_EQ(empty.starts, 1);

  // Every other answer is a refusal: the sink sees none of its body, and
  // the message says what the server said.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> reason;  // on the status line, when not the standard one
    // The text expected after the prefix with the address, which the loop below puts in front.
    std::string cause;
    // In this table true for 408, 500, 502, 503 and 504 and false for the others, 429 and 599
    // among them.
    bool transient;
  };
  // Longer than the 200 bytes of body text that a message keeps, so the expected cause ends at the
  // cut.
  const std::string cut(300, 'a');
  // A JSON text longer than the part of a refusal that is read.
  const std::string json_cut = R"({"error":"big","pad":")" + std::string(70000, 'p') + R"("})";
  // A body that is a JSON object gives its own "error" string, or else its "message" string; other
  // bodies give their first line that is not blank, trimmed. The text is cut to 200 bytes first
  // and escaped afterwards. So 197 letters and the three bytes of U+202E make exactly 200 and the
  // control stays, shown as six characters, while 198 letters would make 201 and the control is
  // dropped whole.
  const Case cases[] = {
      {401, "Invalid license key\n", {}, "401 Unauthorized: Invalid license key", false},
      {429,
       R"({"code":"LIMIT_EXCEEDED","error":"Daily GeoIP database download limit reached"})",
       {},
       "429 Too Many Requests: Daily GeoIP database download limit reached",
       false},
      {403,
       R"({"message":"API rate limit exceeded for 192.0.2.1.","documentation_url":"x"})",
       {},
       "403 Forbidden: API rate limit exceeded for 192.0.2.1.",
       false},
      {404, R"({"error":"first","message":"second"})", {}, "404 Not Found: first", false},
      {404,
       R"({"nested":{"error":"deep"}})",
       {},
       "404 Not Found: {\"nested\":{\"error\":\"deep\"}}",
       false},
      {500,
       "<html>\r\n<body>oops</body>\r\n</html>",
       {},
       "500 Internal Server Error: <html>",
       true},
      {503, "", {}, "503 Service Unavailable", true},
      // HTTP/2 sends no reason phrase; the standard one stands in.
      {502, "\n\n  upstream gone  \nmore", "", "502 Bad Gateway: upstream gone", true},
      {504, "x", "Too Slow\x1b[2J", "504 Too Slow\\x1b[2J: x", true},
      {408, "\x1b]0;owned\x07 bell", {}, "408 Request Timeout: \\x1b]0;owned\\a bell", true},
      {599, "odd", {}, "599: odd", false},
      {204, "", {}, "204 No Content", false},
      {404, cut, {}, "404 Not Found: " + cut.substr(0, 200), false},
      // Cut before a character, never inside one.
      {404,
       std::string(199, 'a') + "\xc3\xa9tail",
       {},
       "404 Not Found: " + std::string(199, 'a'),
       false},
      {400,
       R"({"error":"key Ab12Cd34Ef56Gh78 is wrong"})",
       {},
       "400 Bad Request: key xxxxxxxxxx is wrong",
       false},
      // A key that the cut would leave in part is masked before the cut,
      // in the message and in the reason phrase alike.
      {400,
       std::string(189, 'a') + " Ab12Cd34Ef56Gh78 tail",
       {},
       "400 Bad Request: " + std::string(189, 'a') + " xxxxxxxxxx",
       false},
      {401, "no", std::string(189, 'r') + " Ab12Cd34Ef56Gh78 tail",
       "401 " + std::string(189, 'r') + " xxxxxxxxxx: no", false},
      // Only the object's own members count: never one of a member's.
      {404,
       R"({"error":{"message":"deep"}})",
       {},
       R"(404 Not Found: {"error":{"message":"deep"}})",
       false},
      {404, R"({"error":["deep"],"message":"top"})", {}, "404 Not Found: top", false},
      {404,
       R"({"message":{"text":"deep"}})",
       {},
       R"(404 Not Found: {"message":{"text":"deep"}})",
       false},
      {404,
       R"({"data":{"error":"deep","message":"deeper"},"message":"top"})",
       {},
       "404 Not Found: top",
       false},
      // A body that is no whole JSON text shows its first line, not the
      // fields of the part that parsed.
      {404,
       "{\"error\":\"partial\",\n\"more\":",
       {},
       "404 Not Found: {\"error\":\"partial\",",
       false},
      {404, json_cut, {}, "404 Not Found: " + json_cut.substr(0, 200), false},
      // The bidirectional controls are escaped, in the message and in the
      // reason phrase; the characters beside them are not.
      {404,
       "evil \xe2\x80\xae"
       "txt.exe \xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x90",
       {},
       "404 Not Found: evil \\u202etxt.exe \\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\xe2\x80\x90",
       false},
      {504, "x",
       "Too \xe2\x80\xae"
       "Slow",
       "504 Too \\u202eSlow: x", true},
      // The cut comes before a control whole or after it whole, and its
      // escape is never cut.
      {404,
       std::string(197, 'a') + "\xe2\x80\xae"
                               "b",
       {},
       "404 Not Found: " + std::string(197, 'a') + "\\u202e",
       false},
      {404,
       std::string(198, 'a') + "\xe2\x80\xae"
                               "b",
       {},
       "404 Not Found: " + std::string(198, 'a'),
       false},
  };
  HttpOptions options = Trusting();
  // The mask is shorter than the key, 10 characters for 16, which shows whether masking comes
  // before the cut. In the long cases 189 letters, a space and the mask make exactly 200 bytes.
  // Cut first, the same text would keep only the first 10 characters of the key, and find would no
  // longer match them.
  options.mask = [](std::string_view text) {
    std::string masked(text);
    if (size_t at = masked.find("Ab12Cd34Ef56Gh78"); at != std::string::npos) {
      masked.replace(at, 16, "xxxxxxxxxx");
    }
    return masked;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // A path of its own for each case, so that no case can be given the answer of another.
    const std::string path = "/refusal-" + std::to_string(n++);
    // The -1 sends the body whole, where a count would break it off after that many bytes. An
    // unset reason leaves the standard phrase on the status line; an empty one sends none.
    server_.Serve(path, c.status, c.body, {}, -1, {.reason = c.reason});
    Fetched fetched = Fetch(Url(path), options);
    ASSERT_FALSE(fetched.result.has_value());
    EXPECT_EQ(fetched.result.error().message, "Get \"" + Url(path) + "\": " + c.cause);
    EXPECT_EQ(fetched.result.error().http_status, c.status);
    EXPECT_EQ(fetched.result.error().transient, c.transient);
    EXPECT_EQ(fetched.pieces, 0u);
    // The caller still learns of the answer, to read its headers.
    EXPECT_EQ(fetched.starts, 1);
    EXPECT_EQ(fetched.started_status, c.status);
  }
}

// A refusal's body is read only as far as the message may need, then the connection is dropped.
// The server's side of the log proves it, since the message would look the same if the client had
// read 16 MiB and thrown them away.
TEST_F(HttpTest, ReadsNoMoreOfARefusalThanItNeeds) {
  // Far more than the 64 KiB read of a refusal, and a body without end.
  server_.Serve("/large", 500, std::string(16 << 20, 'e'));
  server_.ServeEndless("/endless", 403, std::string(65536, 'f'));
  const std::pair<std::string, std::string> cases[] = {
      {"/large", "500 Internal Server Error: " + std::string(200, 'e')},
      {"/endless", "403 Forbidden: " + std::string(200, 'f')},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    Fetched fetched = Fetch(Url(path), Trusting());
    ASSERT_FALSE(fetched.result.has_value());
    EXPECT_EQ(fetched.pieces, 0u);
    EXPECT_EQ(fetched.result.error().message, "Get \"" + Url(path) + "\": " + cause);
    // The log's size is the number of requests so far, so this waits until the newest one is done
    // with. Fetch can return while the server is still writing, and client_gone and body_sent are
    // not settled until it stops.
    const auto log = server_.WaitUntilAnswered(server_.RequestLog().size());
    EXPECT_TRUE(log.back().client_gone);
    // Half the size of /large, and far above what the client reads: bytes that the socket buffers
    // took in before the server noticed the client leave count as sent too.
    EXPECT_LT(log.back().body_sent, 8 << 20);
  }
}

TEST_F(HttpTest, ARefusalThatBreaksOffIsStillARefusal) {
  // The body breaks off after 7 bytes, the length of "Service". The status had already arrived, so
  // the error reports the 503 with the text received so far, not the broken transfer.
  server_.Serve("/cut", 503, "Service Unavailable, try later", {}, 7);
  Fetched fetched = Fetch(Url("/cut"), Trusting());
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_EQ(fetched.result.error().message,
            "Get \"" + Url("/cut") + "\": 503 Service Unavailable: Service");
  EXPECT_EQ(fetched.result.error().http_status, 503);
  EXPECT_TRUE(fetched.result.error().transient);
}

// Three forms of target in one chain: a path with a query, a full address, and a bare name,
// "final", which resolves against /third to /final. Four requests are made but on_response runs
// once, for the last answer, so a caller does not see the redirects.
TEST_F(HttpTest, FollowsRedirects) {
  server_.Redirect("/start", "/second?k=v", 301);
  server_.Redirect("/second", Url("/third"), 307);
  server_.Redirect("/third", "final", 303);
  server_.Serve("/final", 200, "arrived");
  Fetched fetched = Fetch(Url("/start"), Trusting());
  ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().message;
  EXPECT_EQ(fetched.body, "arrived");
  EXPECT_EQ(fetched.result->status, 200);
  EXPECT_EQ(fetched.result->url, Url("/final"));
  EXPECT_EQ(fetched.starts, 1);
  EXPECT_EQ(fetched.started_status, 200);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/start", "/second?k=v", "/third", "/final"}));
}

// The limit counts requests. With 9 redirects the page is the tenth request and arrives; with 10
// the tenth request brings one more redirect, and the eleventh request is not made. The error
// therefore names the address ending in "-10", the last one requested, not the one it pointed to.
TEST_F(HttpTest, MakesAtMostTenRequests) {
  // A chain of `redirects` redirects, then the page.
  for (int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    const std::string prefix = "/chain" + std::to_string(redirects) + "-";
    for (int hop = 1; hop <= redirects; ++hop) {
      server_.Redirect(prefix + std::to_string(hop), prefix + std::to_string(hop + 1));
    }
    server_.Serve(prefix + std::to_string(redirects + 1), 200, "end of chain");
    // Both rounds share one log, so each counts from where it began.
    const size_t logged_before = server_.RequestLog().size();
    Fetched fetched = Fetch(Url(prefix + "1"), Trusting());
    const size_t requests = server_.RequestLog().size() - logged_before;
    if (redirects == 9) {
      ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().message;
      EXPECT_EQ(fetched.body, "end of chain");
      EXPECT_EQ(requests, 10u);
    } else {
      ASSERT_FALSE(fetched.result.has_value());
      EXPECT_EQ(fetched.result.error().message,
                "Get \"" + Url(prefix + "10") + "\": stopped after 10 redirects");
      EXPECT_EQ(requests, 10u);
      EXPECT_EQ(fetched.starts, 0);
      EXPECT_EQ(fetched.pieces, 0u);
    }
  }
}

TEST_F(HttpTest, RefusesCertificatesItCannotVerify) {
  // Has to live until the loop is done, because the second CA's files are made under its path.
  const marlowkest::testing::ScratchDir scratch;
  const auto other_ca = marlowkest::testing::MakeTestPki(scratch.path());
  struct Case {
    const char* what;
    std::string url;
    // Unset keeps whatever the default options say about the CA.
    std::optional<std::string> ca_file;
  };
  const Case cases[] = {
      // The test executable has the release build settings: system roots.
      {"the program's own roots", Url("/x"), std::nullopt},
      {"another CA", Url("/x"), other_ca.ca_file},
      {"a host name the certificate does not name",
       "https://localhost:" + std::to_string(server_.port()) + "/x", server_.pki().ca_file},
  };
  server_.Serve("/x", 200, "secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpOptions options = build::DefaultHttpOptions();
    if (c.ca_file) options.ca_file = *c.ca_file;
    Fetched fetched = Fetch(c.url, options);
    ASSERT_FALSE(fetched.result.has_value());
    const std::string& message = fetched.result.error().message;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The rest of the message is searched just for one word, since its wording depends on
    // the TLS library.
    EXPECT_EQ(message.rfind("Get \"" + c.url + "\": ", 0), 0u) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    EXPECT_EQ(fetched.starts, 0);
    EXPECT_EQ(fetched.body, "");
  }
  // Verification fails during the handshake, before a request is sent, so the log stays empty over
  // all three cases.
  EXPECT_TRUE(server_.RequestLog().empty());
}

// An address with a query but no path is where the given and the rewritten form differ:
// "...?license_key=K3Y" against ".../?license_key=K3Y". A caller that searches the message for the
// address it passed would miss the second.
TEST_F(HttpTest, ReportsARefusedConnection) {
  // Named as given (libcurl would add a "/"), so that a caller can find the
  // key it put in the address.
  const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "?license_key=K3Y";
  Fetched fetched = Fetch(url, Trusting());
  ASSERT_FALSE(fetched.result.has_value());
  const std::string& message = fetched.result.error().message;
  EXPECT_EQ(message.rfind("Get \"" + url + "\": failed to connect to 127.0.0.1 port ", 0), 0u)
      << message;
  EXPECT_EQ(fetched.starts, 0);
}

TEST_F(HttpTest, SendsItsUserAgentAndNoOtherHeaderOfItsOwn) {
  // The server picks the answer by the path without the query, so this also answers /ua?x=1&y=%20,
  // while the log keeps the full target.
  server_.Serve("/ua", 200, "ok");
  Fetched fetched = Fetch(Url("/ua?x=1&y=%20"), Trusting());
  ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().message;
  const auto log = server_.RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  // The escape goes out as written: not decoded to a space, and not encoded again to %2520.
  EXPECT_EQ(log[0].target, "/ua?x=1&y=%20");
  EXPECT_EQ(log[0].Header("User-Agent"), "marlowkest/" + std::string(build::ProgramVersion()));
  EXPECT_EQ(log[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // Host and libcurl's "Accept: */*" only; in particular no compression.
  std::set<std::string> names;
  for (const auto& header : log[0].headers) names.insert(header.first);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept"}));
  EXPECT_FALSE(log[0].HasHeader("Accept-Encoding"));
}

TEST_F(HttpTest, FollowsOnlyHttpsRedirects) {
  // The http redirects point here, so a client that followed one would leave a connection in the
  // queue. The error text alone could not show that nothing was contacted.
  const PlainListener plain;
  // The second case replaces the four letters "http" by "HTTP": the scheme is recognised in either
  // case and reported in lower case, which is why location and named are separate fields.
  const struct {
    std::string location;
    std::string named;  // the address in the message, as libcurl writes it
    std::string scheme;
  } cases[] = {
      {plain.Url("/x"), plain.Url("/x"), "http"},
      {"HTTP" + plain.Url("/x").substr(4), plain.Url("/x"), "http"},
      {"file:///etc/passwd", "file:///etc/passwd", "file"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x", "ftp"},
      {"gopher://127.0.0.1/x", "gopher://127.0.0.1/x", "gopher"},
      {"dict://127.0.0.1/x", "dict://127.0.0.1/x", "dict"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.location);
    const std::string path = "/to-" + std::to_string(i);
    server_.Redirect(path, c.location);
    Fetched fetched = Fetch(Url(path), Trusting());
    ASSERT_FALSE(fetched.result.has_value());
    // The message names the target of the redirect, not the address first asked for.
    EXPECT_EQ(fetched.result.error().message, "Get \"" + c.named + "\": redirect to \"" + c.scheme +
                                                  "\" not supported: only https is followed");
    EXPECT_EQ(fetched.starts, 0);
    EXPECT_EQ(fetched.body, "");
  }
  // One look after the loop covers both http cases, since a connection stays in the queue when
  // nobody accepts it.
  EXPECT_FALSE(plain.SomeoneConnected());
  // Relative redirects stay on https.
  server_.Redirect("/relative", "/final");
  server_.Serve("/final", 200, "here");
  EXPECT_EQ(Fetch(Url("/relative"), Trusting()).body, "here");
}

// Addresses turned down before anything is sent. Those that cannot be read as an address give a
// "parse" error; those that can be read but have the wrong scheme or no host give a "Get" error.
// The empty log and the listener's empty queue show that neither kind led to a connection or a
// request.
TEST_F(HttpTest, RejectsAddressesItWillNotRequest) {
  const PlainListener plain;
  const std::pair<std::string, std::string> cases[] = {
      {plain.Url("/x"), "Get \"" + plain.Url("/x") + "\": unsupported protocol scheme \"http\""},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"https:///x", R"(Get "https:///x": no host in request URL)"},
      {"https://127.0.0.1/%zz", R"(parse "https://127.0.0.1/%zz": invalid URL escape "%zz")"},
      {"127.0.0.1/x", R"(parse "127.0.0.1/x": missing protocol scheme)"},
  };
  for (const auto& [url, message] : cases) {
    Fetched fetched = Fetch(url, Trusting());
    ASSERT_FALSE(fetched.result.has_value()) << url;
    EXPECT_EQ(fetched.result.error().message, message);
  }
  EXPECT_TRUE(server_.RequestLog().empty());
  EXPECT_FALSE(plain.SomeoneConnected());
}

TEST_F(HttpTest, ReportsABodyThatBreaksOff) {
  // With 0 bytes kept the sink gets nothing, yet on_response has run; with 1000 the sink has them
  // all before the error comes. A failed result therefore does not mean that nothing was
  // delivered: the caller must discard the partial body itself.
  for (long kept : {0L, 1000L}) {
    SCOPED_TRACE(kept);
    const std::string path = "/cut-" + std::to_string(kept);
    server_.Serve(path, 200, std::string(100000, 'x'), {}, kept);
    Fetched fetched = Fetch(Url(path), Trusting());
    ASSERT_FALSE(fetched.result.has_value());
    const std::string& message = fetched.result.error().message;
    EXPECT_EQ(message.rfind("Get \"" + Url(path) + "\": ", 0), 0u) << message;
    EXPECT_EQ(fetched.body, std::string(static_cast<size_t>(kept), 'x'));
    // The response had started: a download has made its file by then.
    EXPECT_EQ(fetched.starts, 1);
  }
}

TEST_F(HttpTest, GivesUpOnAServerThatStopsSending) {
  // A start of the announced body, then silence on a connection left open.
  server_.Serve("/stalls", 200, "x", {{"Content-Length", "100000"}});
  HttpOptions options = Trusting();
  // How long the silence must last before the client gives up, and so roughly how long the test
  // takes.
  options.progress_window = std::chrono::seconds(1);
  Fetched fetched = Fetch(Url("/stalls"), options);
  ASSERT_FALSE(fetched.result.has_value());
  const std::string& message = fetched.result.error().message;
  EXPECT_EQ(message.rfind("Get \"" + Url("/stalls") + "\": operation too slow", 0), 0u) << message;
  EXPECT_EQ(fetched.body, "x");
}

TEST_F(HttpTest, GivesUpOnATransferSlowerThanTheLeastRate) {
  // Headers at once, then a byte every 100 ms: 10 bytes a second, for a
  // body that would take a minute.
  server_.Serve("/trickles", 200, std::string(600, 'x'), {}, -1,
                marlowkest::testing::ServeOptions{.trickle_bytes = 1, .trickle_interval_ms = 100});
  HttpOptions options = Trusting();
  // A window of two seconds sees about 20 bytes where 2048 would be needed. The bounds on the body
  // below, 5 and 100, leave room around 20 for timing on a busy machine.
  options.progress_window = std::chrono::seconds(2);
  Fetched fetched = Fetch(Url("/trickles"), options);
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_EQ(fetched.result.error().message,
            "Get \"" + Url("/trickles") +
                "\": operation too slow: less than 1024 bytes a second over the last 2 seconds");
  EXPECT_TRUE(fetched.result.error().transient);
  EXPECT_EQ(fetched.starts, 1);
  EXPECT_GT(fetched.body.size(), 5u);
  EXPECT_LT(fetched.body.size(), 100u);
  // The server noticed the client leave while it waited to send more.
  const auto log = server_.WaitUntilAnswered(1);
  EXPECT_TRUE(log[0].client_gone);
}

TEST_F(HttpTest, KeepsATransferThatLastsLongerThanTheWindowAtTheLeastRate) {
  // 4 KiB a second for three seconds, over windows of one second.
  const std::string body(12 * 1024, 'y');
  server_.Serve(
      "/steady", 200, body, {}, -1,
      marlowkest::testing::ServeOptions{.trickle_bytes = 1024, .trickle_interval_ms = 250});
  HttpOptions options = Trusting();
  // Four pieces of 1024 bytes fall into each window, four times the least rate of 1024 bytes a
  // second, so a piece that slips into the next window does not end the transfer. The window
  // limits slowness, not the total time.
  options.progress_window = std::chrono::seconds(1);
  Fetched fetched = Fetch(Url("/steady"), options);
  ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().message;
  EXPECT_TRUE(fetched.body == body);
  const auto log = server_.WaitUntilAnswered(1);
  EXPECT_FALSE(log[0].client_gone);
  EXPECT_EQ(log[0].body_sent, static_cast<long>(body.size()));
}

TEST_F(HttpTest, EndsAnExchangeAtItsTimeLimit) {
  // Fast enough for the progress limit, and five seconds long.
  server_.Serve(
      "/long", 200, std::string(400 * 1024, 'z'), {}, -1,
      marlowkest::testing::ServeOptions{.trickle_bytes = 4096, .trickle_interval_ms = 50});
  HttpOptions options = Trusting();
  options.progress_window = std::chrono::seconds(1);
  // 4096 bytes every 50 ms is 80 KiB a second, far above the least rate, so only this limit can
  // end the transfer. It strikes after about 120 of the 400 KiB, later than one full progress
  // window.
  options.time_limit = std::chrono::milliseconds(1500);
  Fetched fetched = Fetch(Url("/long"), options);
  ASSERT_FALSE(fetched.result.has_value());
  const std::string& message = fetched.result.error().message;
  EXPECT_EQ(message, "Get \"" + Url("/long") +
                         "\": not finished within the time limit of 1500 milliseconds");
  // Asking again may well go better, as after any time-out.
  EXPECT_TRUE(fetched.result.error().transient);
  // More than one piece had arrived, so the limit struck in the middle of the body and not while
  // connecting.
  EXPECT_GT(fetched.body.size(), 4096u);
  EXPECT_TRUE(server_.WaitUntilAnswered(1)[0].client_gone);
}

// A Last-Modified that does not read as a date is none: libcurl's -1 for it
// is no time.
TEST_F(HttpTest, GivesTheLastModifiedDateOnlyWhenItReadsAsOne) {
  struct Case {
    // Unset sends no such header at all; an empty string sends one without a value. Both must give
    // no date.
    std::optional<std::string> header;
    std::optional<std::time_t> date;
  };
  // The date one second after the epoch guards the low end: a small but real time must not be
  // taken for a missing one.
  const Case cases[] = {
      {"Tue, 15 Dec 2026 08:17:03 GMT", 1'797'322'623},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("Last-Modified", *c.header);
    // Registering the same path again replaces the answer of the round before.
    server_.ServeHead("/dated", 200, headers);
    auto head = HttpHead(Url("/dated"), Trusting());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->last_modified, c.date);
  }
}

TEST_F(HttpTest, CallbackErrorsStopTheTransferAndPassUnchanged) {
  server_.Serve("/big", 200, std::string(1 << 20, 'x'));

  size_t pieces = 0;
  HttpOptions options = Trusting();
  // Calls HttpGet directly because Fetch would install its own callbacks, and here they have to
  // fail.
  auto result = HttpGet(
      Url("/big"),
      [&](std::span<const std::byte>) -> Result<void> {
        ++pieces;
        // The error ends the transfer at once: the sink is called a single time although 1 MiB was
        // on offer. It comes back without the prefix that names the address, because it is the
        // caller's own failure and not one of the request.
        return Fail("write /tmp/x: no space left on device");
      },
      options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "write /tmp/x: no space left on device");
  EXPECT_EQ(pieces, 1u);

  // Both sinks count in this variable. In the second round on_response fails before any of the
  // body is handed over, so it has to stay at 0.
  pieces = 0;
  options.on_response = [](const HttpResponse&) -> Result<void> {
    return Fail("open /tmp/x: permission denied");
  };
  result = HttpGet(
      Url("/big"),
      [&](std::span<const std::byte>) -> Result<void> {
        ++pieces;
        return {};
      },
      options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "open /tmp/x: permission denied");
  EXPECT_EQ(pieces, 0u);
}

TEST_F(HttpTest, UsesTheProxyFromTheEnvironment) {
  server_.Serve("/x", 200, "direct");
  const int proxy_port = ClosedPort();
  // Nothing listens on the proxy's port, so an error that names this port proves that the client
  // went to the proxy and not to the server.
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str(), 1);
  Fetched proxied = Fetch(Url("/x"), Trusting());
  ASSERT_FALSE(proxied.result.has_value());
  EXPECT_NE(proxied.result.error().message.find("port " + std::to_string(proxy_port)),
            std::string::npos)
      << proxied.result.error().message;

  // https_proxy is still set and still points to the closed port; the fetch succeeds only because
  // no_proxy exempts the server's host.
  setenv("no_proxy", "127.0.0.1", 1);
  Fetched direct = Fetch(Url("/x"), Trusting());
  ASSERT_TRUE(direct.result.has_value()) << direct.result.error().message;
  EXPECT_EQ(direct.body, "direct");
}

TEST_F(HttpTest, GetBodyHoldsSmallBodiesOnly) {
  // Long enough to arrive in several pieces.
  const std::string list(100000, '[');
  server_.Serve("/list", 200, list);
  server_.Redirect("/moved", "/list");
  // The limit is inclusive: a body of exactly 100000 bytes passes, while the same body against a
  // limit of 99999 fails below.
  auto body = HttpGetBody(Url("/moved"), list.size(), Trusting());
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_TRUE(*body == list);

  // The message names the request that brought the body.
  body = HttpGetBody(Url("/moved"), list.size() - 1, Trusting());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message,
            "Get \"" + Url("/list") + "\": response body larger than 99999 bytes");

  // A path with no answer registered gets the server's own 404, whose body is "not found".
  body = HttpGetBody(Url("/missing"), kMaxBodyBytes, Trusting());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "Get \"" + Url("/missing") + "\": 404 Not Found: not found");

  // A body without end, with no length announced, is cut off at the limit
  // as well, and the server sees the client go.
  const size_t piece = 16384;
  server_.ServeEndless("/endless", 200, std::string(piece, 'x'));
  // The limit is crossed in the 13th piece: 12 pieces are 196608 bytes and 13 are 212992. With the
  // 12 counted, the server is above the lower bound of 200000 - 16384 = 183616 used below.
  body = HttpGetBody(Url("/endless"), 200000, Trusting());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message,
            "Get \"" + Url("/endless") + "\": response body larger than 200000 bytes");
  const auto log = server_.WaitUntilAnswered(server_.RequestLog().size());
  EXPECT_EQ(log.back().target, "/endless");
  EXPECT_TRUE(log.back().client_gone);
  // The server counts the pieces it finished writing: the one in flight
  // when the client left may be cut short.
  EXPECT_GE(log.back().body_sent, static_cast<long>(200000 - piece));
}

TEST(HttpHandshake, GivesUpOnAServerThatNeverAnswers) {
  // The kernel completes the TCP handshake for a listening socket; nobody
  // ever accepts, so the TLS handshake never gets an answer.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  HttpOptions options = build::DefaultHttpOptions();
  // Nobody will answer, so this is the time the test spends waiting.
  options.handshake_timeout = std::chrono::milliseconds(300);
  Fetched fetched = Fetch(url, options);
  // Only after Fetch has returned: closing the listener resets connections still waiting in its
  // queue, and the client would then report that instead of a timeout.
  close(fd);
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_EQ(fetched.result.error().message, "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_TRUE(fetched.result.error().transient);
}

}  // namespace
}  // namespace marlowkest::libs
