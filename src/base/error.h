// Errors as values: the message is built once, where the error arises, and
// passed up unchanged to the action that prints it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace marlowkest {

// How an error is shown as the program's last word.
enum class MessageKind : unsigned char {
  kPlain,      // its lines as they are, on standard output
  kErrorLine,  // the same, the first after "Error: "
  kLogLine,    // a time-stamped line on standard error
};

struct Error {
  std::string message;
  MessageKind kind = MessageKind::kPlain;
  // Of a failed request: the status of the server's refusal (0 when no
  // answer came), and whether asking again a little later may well succeed
  // (a connection that failed or broke off, a time-out, a server's passing
  // trouble).
  long http_status = 0;
  bool transient = false;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return Fail("text");` in functions returning a Result.
inline std::unexpected<Error> Fail(std::string message, MessageKind kind = MessageKind::kPlain) {
  return std::unexpected(Error{std::move(message), kind});
}

// The system's description of `errnum`, lower-cased ("no such file or
// directory", "permission denied"), as users of Unix tools expect it in
// messages.
std::string SystemReason(int errnum);

// "<op> <path>: <reason>", the form every file-system error takes; the
// path's control characters are escaped (EscapeControls).
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace marlowkest
