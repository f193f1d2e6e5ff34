// libFuzzer target: the words a refusing server's body holds, as a message
// line shows them. Whatever the body, the result is one line without control
// characters, from at most 200 bytes of the server's text, and a secret the
// mask hides never shows whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "libs/http_status.h"
#include "libs/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlowkest;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSecret = "Ab12Cd34";
  const auto mask = [&](std::string_view text) { return libs::MaskKey(text, kSecret); };
  const std::string said = libs::ServerMessage(body, mask);
  if (HasControls(said)) std::abort();
  // An escape takes at most six characters (\u0085) for the two bytes of a
  // character, four (\x9b) for one.
  if (said.size() > 4 * libs::kMaxServerMessageBytes) std::abort();
  if (said.find(kSecret) != std::string::npos) std::abort();
  if (libs::ServerMessage(body).size() > 4 * libs::kMaxServerMessageBytes) std::abort();
  return 0;
}
