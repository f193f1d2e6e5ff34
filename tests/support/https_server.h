// An HTTPS server on 127.0.0.1 for the network tests, with a CA made at test
// time: a Python script (https_server.py beside this file) run as a child
// process, serving the routes the test sets.
//
//   HttpsServer server;                       // listening when this returns
//   server.Serve("/db.tar.gz", 200, bytes);
//   server.Redirect("/old", "/db.tar.gz");
//   ... run the client against server.BaseUrl() + "/old" ...
//   EXPECT_EQ(server.RequestLog().size(), 2u);
//
// The server's certificate is for IP 127.0.0.1 and signed by the CA at
// MARLOWKEST_TEST_CA, which the test build of the program trusts; the first
// server of a test process makes a fresh CA there. Failures throw.
#pragma once

#include <sys/types.h>

#include <map>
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

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (any letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1:`port` with a certificate of the CA at
  // MARLOWKEST_TEST_CA, or of `pki` when given.
  explicit HttpsServer(int port = MARLOWKEST_TEST_PORT);
  HttpsServer(int port, TestPki pki);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers GET `path` (matched without the query) with `status`, `headers`
  // and `body`. With `close_after` >= 0 the connection is closed after that
  // many bytes of the body, while Content-Length announces all of it. Paths
  // without a route get 404 "not found\n".
  void Serve(const std::string& path, int status, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}, long close_after = -1);
  void Redirect(const std::string& path, const std::string& location, int status = 302);

  // Every request so far, oldest first.
  std::vector<LoggedRequest> RequestLog() const;

  // "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  int port() const { return port_; }
  const TestPki& pki() const { return pki_; }

 private:
  struct Route {
    int status;
    std::string body_file;
    std::vector<std::pair<std::string, std::string>> headers;
    long close_after;
  };
  void start();
  void stop();
  void writeRoutes() const;

  int port_;
  TestPki pki_;
  ScratchDir work_;
  std::map<std::string, Route> routes_;
  int body_count_ = 0;
  pid_t pid_ = -1;
  int control_fd_ = -1;  // the server's standard input; closing it stops the server
};

}  // namespace marlowkest::testing
