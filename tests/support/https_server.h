// An HTTPS server on 127.0.0.1 for the network tests, with a CA made at test
// time: a Python script (https_server.py beside this file) run as a child
// process, serving the routes the test sets.
//
//   HttpsServer server;                       // on a free port, listening when this returns
//   server.Serve("/db.tar.gz", 200, bytes);
//   server.Redirect("/old", "/db.tar.gz");
//   ... run the client against server.BaseUrl() + "/old" ...
//   EXPECT_EQ(server.RequestLog().size(), 2u);
//
// Hostile servers, for the limits of a client:
//   server.Serve("/slow", 200, bytes, {}, -1,     // 1 byte every 2 s
//                ServeOptions{.trickle_bytes = 1, .trickle_interval_ms = 2000});
//   server.ServeEndless("/endless", 200, "x");    // as fast as the client reads
//   server.Redirect("/plain", "http://127.0.0.1:" + std::to_string(port) + "/x");
//   server.WaitUntilAnswered(1);                  // the server saw the client go
//   server.Serve("/db", 200, bytes, {}, -1, ServeOptions{.hold_last_byte = true});
//   server.WaitUntilHolding(1);                   // the client is mid-download
//   server.ReleaseHeldBytes();
//
// Answers that change from one request to the next, and HEAD:
//   server.ServeInTurn("/db", {{503, "busy"}, {200, bytes}});  // 503, then 200
//   server.ServeHead("/db", 200, {{"Last-Modified", date}});
//   server.StallHandshakes(2);                     // the next two connections get no TLS answer
//   HttpsServer other(0);                          // a second server, on a free port
//
// A response that sends slowly or without end is given up as soon as the
// client goes away (a slow one notices while it waits between pieces), and
// none of them holds up the server's end.
//
// The server's certificate is for IP 127.0.0.1 and signed by a CA of the test
// process, made fresh by its first server. The test build of the program
// learns from the process's environment, which the programs a test runs
// inherit, to trust that CA and, once a server is made with HttpsServer(),
// to send its requests there. Failures throw.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace marlowkest::testing {

// A CA and a server certificate for IP 127.0.0.1 signed by it.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Makes a fresh TestPki in `dir` (created when missing), replacing one there.
TestPki MakeTestPki(const std::string& dir);

// Where the test build of the program sends its requests from now on:
// `base_url` ("https://127.0.0.1:<port>") for the database download, and
// `base_url` + "/api" for the release query. Set in this process's
// environment, for the programs it runs.
void PointTestBuildAt(const std::string& base_url);

// A port on 127.0.0.1 that nothing listens on while this lives (it is bound
// and not listening, so no other test's server gets it): a connection there
// is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // "https://127.0.0.1:<port>".
  std::string BaseUrl() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // Once the server is done with the response: whether it sent all of it
  // (for an endless route never), or gave up because the client went away,
  // and how many bytes of the body it had sent by then (some may still have
  // been in flight when the client left).
  bool answered = false;
  bool client_gone = false;
  long body_sent = 0;

  // The value of the first header named `name` (any letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// How a route sends its body. With trickle_bytes > 0 it goes out that many
// bytes at a time, each piece trickle_interval_ms after the one before (the
// first that long after the headers, which go out at once).
// With hold_last_byte, all of the body but its last byte goes out, and that
// byte only after ReleaseHeldBytes: the client is mid-download meanwhile.
struct ServeOptions {
  long trickle_bytes = 0;
  long trickle_interval_ms = 0;
  bool hold_last_byte = false;
  // Close the connection after reading the request, without any answer.
  bool hang_up = false;
  // The status line's reason phrase, when not the standard one ("" for
  // none, as HTTP/2 sends it).
  std::optional<std::string> reason = std::nullopt;
};

// One answer of a route (see Serve).
struct Response {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  long close_after = -1;
  ServeOptions options = {};
};

class HttpsServer {
 public:
  // Listens on a free port of 127.0.0.1 with a certificate of the test
  // process's CA, and is the server of the test build (PointTestBuildAt).
  HttpsServer();
  // Listens on 127.0.0.1:`port` (a free one when 0) with a certificate of
  // the test process's CA, or of `pki` when given; the test build is not
  // pointed at it.
  explicit HttpsServer(int port);
  HttpsServer(int port, TestPki pki);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers GET `path` (matched without the query) with `status`, `headers`
  // and `body`. With `close_after` >= 0 the connection is closed after that
  // many bytes of the body, while Content-Length announces all of it (a
  // Content-Length in `headers` is sent instead). Paths without a route get
  // 404 "not found\n". A later route for the same path replaces the earlier.
  void Serve(const std::string& path, int status, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}, long close_after = -1,
             ServeOptions options = {});
  // Answers GET `path` with `status` and `headers`, then `chunk` (not empty)
  // again and again until the client goes away. There is no Content-Length
  // unless `headers` give one (a huge one, say), and "Connection: close".
  void ServeEndless(const std::string& path, int status, const std::string& chunk,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    ServeOptions options = {});
  // Answers the route's first request with the first of `responses`, each
  // later one with the next, and every request after the last with the
  // last. HEAD, unless it has a route of its own, gets the same status and
  // headers without a body, taking its turns apart from GET.
  void ServeInTurn(const std::string& path, const std::vector<Response>& responses);
  // Answers HEAD `path` (only) with `status` and `headers`, and no body.
  void ServeHead(const std::string& path, int status,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 ServeOptions options = {});
  // A redirect to `location`, which may be relative, or absolute with any
  // scheme (an http:// address, say).
  void Redirect(const std::string& path, const std::string& location, int status = 302);

  // Every request so far, oldest first.
  std::vector<LoggedRequest> RequestLog() const;
  // Waits until the server is done with the response to each of the first
  // `count` requests (see LoggedRequest::answered), or throws after
  // `timeout_ms`; returns the log then.
  std::vector<LoggedRequest> WaitUntilAnswered(size_t count, int timeout_ms = 20'000) const;

  // Waits until `count` responses hold their last byte, or throws after
  // `timeout_ms`.
  void WaitUntilHolding(size_t count, int timeout_ms = 20'000) const;
  // Lets every response that holds its last byte, now or later, send it.
  void ReleaseHeldBytes();
  // The next `count` connections get no answer to their TLS handshake (the
  // server reads until the client goes away) and make no request.
  void StallHandshakes(int count);

  // "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  int port() const { return port_; }
  const TestPki& pki() const { return pki_; }

 private:
  struct Answer {
    int status;
    std::string body_file;
    std::vector<std::pair<std::string, std::string>> headers;
    long close_after;
    ServeOptions options;
    bool endless;
  };
  struct Route {
    int id;
    std::vector<Answer> answers;
  };
  Answer makeAnswer(int status, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers, long close_after,
                    ServeOptions options, bool endless);
  void addRoute(const std::string& key, std::vector<Answer> answers);
  void start();
  void stop();
  void writeRoutes() const;

  int port_;
  TestPki pki_;
  ScratchDir work_;
  std::map<std::string, Route> routes_;
  int body_count_ = 0;
  int stalled_handshakes_ = 0;  // how many StallHandshakes asked for, in all
  pid_t pid_ = -1;
  int control_fd_ = -1;  // the server's standard input; closing it stops the server
};

}  // namespace marlowkest::testing
