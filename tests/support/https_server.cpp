/*
 * Runs a Python HTTPS server as a child process and steers it through files in a scratch
 * directory. Route calls write body files and then routes.json, which the child reads on every
 * request; what the child did comes back through requests.log, responses.log and held, which the
 * waiting methods poll. Two pipes tie the processes together: one tells the parent that the child
 * is listening, the other ends the child when the parent closes it. The port is known only after
 * start has returned, so URLs must be built after construction. One CA, made on first use, serves
 * all servers that are not given their own.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/ascii.h"

extern char** environ;

namespace marlowkest::testing {
namespace {

// The source directory is joined on as a string literal at build time, so the script is found from
// any working directory, as long as the source tree is still in place.
const char kScript[] = MARLOWKEST_SOURCE_DIR "/tests/support/https_server.py";

std::string python() {
  // The system's interpreter first: a version manager's shim on PATH costs
  // every server start a noticeable delay.
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  // An empty entry in PATH means the current directory, hence the "." below. The first executable
  // match wins, as in a shell's own lookup.
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("python3 not found; the HTTPS test server needs it");
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes beyond ASCII as the Latin-1 characters that the server's
      // request parsing and header encoding use for them.
      out.append("\\u00").push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

const TestPki& sharedPki() {
  // Fresh for each test process and its own, so that tests running at the
  // same time each trust their own CA; the test build trusts it too.
  static const ScratchDir dir;
  // Initialised once, even with several threads calling. `dir` is constructed first and so
  // destroyed last, which keeps the certificate files in place for as long as `pki` exists. If
  // making them throws, the next call tries again.
  static const TestPki pki = [] {
    TestPki made = MakeTestPki(dir.path());
    // A test that runs the program as another user needs it to read the CA.
    chmod(dir.path().c_str(), 0755);
    // Only the CA file and its directory are opened up here; the server's key keeps the mode it
    // was created with.
    chmod(made.ca_file.c_str(), 0644);
    setenv("MARLOWKEST_TEST_CA", made.ca_file.c_str(), 1);
    return made;
  }();
  return pki;
}

// Tells whether a TCP connection to the port succeeds. It is closed at once, without a TLS
// handshake, so this shows that something listens there and nothing about certificates.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

void PointTestBuildAt(const std::string& base_url) {
  // The test build trusts the process's CA only once it is made.
  (void)sharedPki();
  // Overwrites an earlier value, so the last call wins. Programs already running keep the
  // environment they were started with.
  setenv("MARLOWKEST_TEST_ENDPOINT", base_url.c_str(), 1);
}

// The port in `address` stays 0, which lets the kernel pick a free one; getsockname then writes
// the chosen port back in network byte order. The socket stays open for the object's life, because
// closing it would give the port up.
ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // by hand.
    close(fd_);
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

std::string ClosedPort::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Blocks until the script has finished. The three names returned must match what its "pki" command
// writes, since their existence is not checked here.
TestPki MakeTestPki(const std::string& dir) {
  RunResult made = Run({python(), kScript, "pki", dir});
  if (made.status != 0) {
    throw std::runtime_error("cannot make the test certificates in " + dir + ": " + made.err);
  }
  return TestPki{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

// A missing header and one with an empty value both give ""; HasHeader tells them apart.
std::string LoggedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (LowerAscii(key) == LowerAscii(name)) return value;
  }
  return "";
}

bool LoggedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (LowerAscii(header.first) == LowerAscii(name)) return true;
  }
  return false;
}

// The delegated constructor has run start by the time the body executes, so BaseUrl holds the real
// port even though 0 was asked for.
HttpsServer::HttpsServer() : HttpsServer(0, sharedPki()) { PointTestBuildAt(BaseUrl()); }

HttpsServer::HttpsServer(int port) : HttpsServer(port, sharedPki()) {}

// The route file, at first an empty JSON object, is written before the child starts, so a request
// that arrives early finds a file to read.
HttpsServer::HttpsServer(int port, TestPki pki) : port_(port), pki_(std::move(pki)) {
  writeRoutes();
  start();
}

HttpsServer::~HttpsServer() { stop(); }

// Can be called again without effect, since both members go back to -1. The check on pid_ is
// vital: kill with -1 would signal every process this user may signal. waitpid is repeated when a
// signal interrupts it, otherwise the child could still hold the port on return.
void HttpsServer::stop() {
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Once it is gone its port is free for the next server.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void HttpsServer::start() {
  int control[2], ready[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. A copy of
  // control[1] in one of them would hold the pipe open after stop closes it here. The dup2 actions
  // below give the server copies that do survive exec, as its standard input and output.
  if (pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(control[0]);
    close(control[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string interpreter = python();
  std::vector<std::string> args = {interpreter,
                                   kScript,
                                   "serve",
                                   std::to_string(port_),
                                   pki_.cert_file,
                                   pki_.key_file,
                                   work_ / "routes.json",
                                   work_ / "requests.log",
                                   work_ / "responses.log"};
  // These pointers lead into the strings of `args`, which must not change or go away before
  // posix_spawn returns.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control[0], 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  const int rc = posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(control[0]);
  // With the parent's copy of the write end closed, a child that exits early makes the read below
  // report end of file, instead of leaving poll to run to its limit.
  close(ready[1]);
  control_fd_ = control[1];
  // posix_spawn returns its error number and need not set errno, so the message is made from rc.
  if (rc != 0) {
    pid_ = -1;
    close(ready[0]);
    throw std::runtime_error("cannot start " + interpreter + ": " + std::strerror(rc));
  }
  // Wait for "ready", which the server prints once it listens. A generous
  // limit only guards against a hang; a server that cannot bind exits.
  std::string said;
  pollfd waiting = {ready[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos) {
    // The 60 seconds apply to each wait, not to the loop as a whole. The line may come in pieces,
    // so reading goes on until a newline, end of file, an error or the limit.
    const int n = poll(&waiting, 1, 60'000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[64];
    const ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
  }
  close(ready[0]);
  // For port 0 the line carries the port chosen: in "ready 43210\n" the number starts at offset 6,
  // and atoi stops at the newline, giving 43210. A port asked for by number is kept as it is.
  if (said.starts_with("ready ") && port_ == 0) port_ = std::atoi(said.c_str() + 6);
  if (!said.starts_with("ready ") || !accepts(port_)) {
    // Called here because a throwing constructor skips the destructor, which would leave the child
    // running.
    stop();
    throw std::runtime_error("the test HTTPS server did not start on 127.0.0.1:" +
                             std::to_string(port_) + " (is the port in use?)");
  }
}

void HttpsServer::Serve(const std::string& path, int status, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers, long close_after,
                        ServeOptions options) {
  addRoute(path, {makeAnswer(status, body, std::move(headers), close_after, options, false)});
}

void HttpsServer::ServeEndless(const std::string& path, int status, const std::string& chunk,
                               std::vector<std::pair<std::string, std::string>> headers,
                               ServeOptions options) {
  // An empty chunk would be repeated for ever without sending a byte.
  if (chunk.empty()) throw std::invalid_argument("ServeEndless needs a chunk to repeat");
  addRoute(path, {makeAnswer(status, chunk, std::move(headers), -1, options, true)});
}

void HttpsServer::ServeInTurn(const std::string& path, const std::vector<Response>& responses) {
  if (responses.empty()) throw std::invalid_argument("ServeInTurn needs a response");
  std::vector<Answer> answers;
  for (const Response& r : responses) {
    answers.push_back(makeAnswer(r.status, r.body, r.headers, r.close_after, r.options, false));
  }
  // Reached only when every answer was made, so a rejected option leaves the existing routes
  // untouched.
  addRoute(path, std::move(answers));
}

void HttpsServer::ServeHead(const std::string& path, int status,
                            std::vector<std::pair<std::string, std::string>> headers,
                            ServeOptions options) {
  // The "HEAD " prefix gives the route a key of its own, so it neither replaces nor is replaced by
  // the one for GET on the same path.
  addRoute("HEAD " + path, {makeAnswer(status, "", std::move(headers), -1, options, false)});
}

HttpsServer::Answer HttpsServer::makeAnswer(
    int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
    long close_after, ServeOptions options, bool endless) {
  if (options.trickle_bytes < 0 || options.trickle_interval_ms < 0) {
    throw std::invalid_argument("ServeOptions: negative trickle");
  }
  // Body files are numbered across all routes and a number is never reused, so replacing a route
  // does not overwrite a body that a response may still be sending. The file is written before any
  // route names it.
  Answer answer{status,
                work_ / ("body-" + std::to_string(body_count_++)),
                std::move(headers),
                close_after,
                options,
                endless};
  WriteFile(answer.body_file, body);
  return answer;
}

void HttpsServer::addRoute(const std::string& key, std::vector<Answer> answers) {
  // Each call follows at least one makeAnswer, so the count has grown and the id is new, even for
  // a key that is being replaced. A first Serve writes body-0 and gets id 1; a ServeInTurn with
  // two responses then writes body-1 and body-2 and gets id 3.
  routes_[key] = Route{body_count_, std::move(answers)};
  writeRoutes();
}

void HttpsServer::Redirect(const std::string& path, const std::string& location, int status) {
  Serve(path, status, "", {{"Location", location}});
}

// Writes all routes anew on each change. Strings must pass through jsonString, as nothing else
// escapes them.
void HttpsServer::writeRoutes() const {
  std::string json = "{";
  for (const auto& [key, route] : routes_) {
    // Longer than the opening brace means that a route has been written already and a comma is
    // due.
    if (json.size() > 1) json.append(",");
    json.append("\n").append(jsonString(key)).append(": {\"id\": ");
    json.append(std::to_string(route.id)).append(", \"responses\": [");
    for (size_t a = 0; a < route.answers.size(); ++a) {
      const Answer& answer = route.answers[a];
      if (a > 0) json.append(", ");
      json.append("{\"status\": ").append(std::to_string(answer.status));
      json.append(", \"body_file\": ").append(jsonString(answer.body_file));
      json.append(", \"close_after\": ").append(std::to_string(answer.close_after));
      json.append(", \"trickle_bytes\": ").append(std::to_string(answer.options.trickle_bytes));
      json.append(", \"trickle_interval_ms\": ");
      json.append(std::to_string(answer.options.trickle_interval_ms));
      json.append(", \"hang_up\": ").append(answer.options.hang_up ? "true" : "false");
      json.append(", \"reason\": ");
      // null asks for the standard phrase, while "" asks for none, so the two must stay distinct.
      json.append(answer.options.reason ? jsonString(*answer.options.reason) : "null");
      json.append(", \"endless\": ").append(answer.endless ? "true" : "false");
      json.append(", \"hold_last_byte\": ");
      json.append(answer.options.hold_last_byte ? "true" : "false");
      json.append(", \"headers\": [");
      for (size_t i = 0; i < answer.headers.size(); ++i) {
        if (i > 0) json.append(", ");
        json.append("[").append(jsonString(answer.headers[i].first)).append(", ");
        json.append(jsonString(answer.headers[i].second)).append("]");
      }
      json.append("]}");
    }
    json.append("]}");
  }
  json.append("\n}\n");
  // The server reads the file on every request: replace it in one step.
  const std::string path = work_ / "routes.json";
  WriteFile(path + ".new", json);
  // Both names are in the same directory, so the rename is atomic: a reader gets the old routes or
  // the new ones, never half a file.
  std::filesystem::rename(path + ".new", path);
}

// Builds the log from scratch on each call, in two passes: the requests first, then the outcome of
// those that are done, matched by number.
std::vector<LoggedRequest> HttpsServer::RequestLog() const {
  std::vector<LoggedRequest> log;
  const std::string path = work_ / "requests.log";
  if (!Exists(path)) return log;
  std::stringstream text(ReadFile(path));
  std::string line;
  bool in_request = false;
  // Each request is "#<number>", its request line, its headers and an
  // empty line; numbers count from 1 in the order of the log.
  while (std::getline(text, line)) {
    if (line.empty()) {
      in_request = false;
      continue;
    }
    if (!in_request) {
      // Skipped only between requests; after the request line, a line starting with "#" is treated
      // like any other header line.
      if (line.starts_with("#")) continue;
      LoggedRequest request;
      std::stringstream words(line);
      // From "GET /db?x=1 HTTP/1.1" this takes "GET" and "/db?x=1"; the protocol version is
      // dropped.
      words >> request.method >> request.target;
      log.push_back(std::move(request));
      in_request = true;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    log.back().headers.emplace_back(line.substr(0, colon), line.substr(value));
  }
  // "<number> <body bytes sent> complete|gone" for each response done.
  const std::string responses = work_ / "responses.log";
  if (Exists(responses)) {
    std::stringstream done(ReadFile(responses));
    size_t number = 0;
    long sent = 0;
    std::string outcome;
    while (done >> number >> sent >> outcome) {
      // This file is read after the request log, so it can name a request that came in between;
      // that one is left for the next call. Number 0 would wrap around in the index below.
      if (number == 0 || number > log.size()) continue;
      LoggedRequest& request = log[number - 1];
      request.answered = true;
      request.client_gone = outcome == "gone";
      request.body_sent = sent;
    }
  }
  return log;
}

std::vector<LoggedRequest> HttpsServer::WaitUntilAnswered(size_t count, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto log = RequestLog();
    bool all = log.size() >= count;
    // `all` is tested before the index, so a log shorter than `count` is never read past its end.
    for (size_t i = 0; all && i < count; ++i) all = log[i].answered;
    if (all) return log;
    // Checked after looking, so even a timeout of 0 gets one look at the log. The log returned may
    // hold more than `count` requests, the later ones perhaps unanswered.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test HTTPS server did not finish " + std::to_string(count) +
                               " responses in " + std::to_string(timeout_ms) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void HttpsServer::WaitUntilHolding(size_t count, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string held = work_ / "held";
  while (true) {
    const std::string numbers = Exists(held) ? ReadFile(held) : "";
    // One newline counts as one held response, so a line still being written does not count yet.
    if (static_cast<size_t>(std::count(numbers.begin(), numbers.end(), '\n')) >= count) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test HTTPS server did not hold " + std::to_string(count) +
                               " responses in " + std::to_string(timeout_ms) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The file's presence is the signal, its content is empty. Nothing here removes it, so a test that
// needs a response held again must use another server.
void HttpsServer::ReleaseHeldBytes() { WriteFile(work_ / "release", ""); }

void HttpsServer::StallHandshakes(int count) {
  stalled_handshakes_ += count;
  // The server reads the file for every connection: replace it in one step.
  const std::string path = work_ / "stall_handshakes";
  // Writes the running total, not this call's share: StallHandshakes(2) followed by
  // StallHandshakes(1) leaves 3 in the file, so the second call adds to the first even if those
  // connections have not come yet.
  WriteFile(path + ".new", std::to_string(stalled_handshakes_));
  std::filesystem::rename(path + ".new", path);
}

// Uses the address rather than a host name, because the certificate is issued for IP 127.0.0.1.
std::string HttpsServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace marlowkest::testing
