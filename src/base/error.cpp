#include "base/error.h"

#include <string.h>

#include "base/ascii.h"

namespace marlowkest {

std::string SystemReason(int errnum) {
  // strerrordesc_np is locale-independent and never allocates.
  const char* text = strerrordesc_np(errnum);
  std::string reason = text != nullptr ? text : "errno " + std::to_string(errnum);
  for (char& c : reason) c = LowerAscii(c);
  return reason;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(SystemReason(errnum));
  return Error{std::move(message)};
}

}  // namespace marlowkest
