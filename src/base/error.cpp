#include "base/error.h"

#include <string.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace marlowkest {

std::string SystemReason(int errnum) {
  // strerrordesc_np is locale-independent and never allocates.
  const char* text = strerrordesc_np(errnum);
  return LowerAscii(text != nullptr ? text : "errno " + std::to_string(errnum));
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  // Paths come from the command line and the file system; escaped, one
  // holding a line break still makes one line of message.
  std::string shown_path;
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(ShowText(path, shown_path)).append(": ");
  message.append(SystemReason(errnum));
  return Error{std::move(message)};
}

}  // namespace marlowkest
