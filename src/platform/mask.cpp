/*
 * Hides a secret by listing the spellings it can take in a text, then replacing each in turn,
 * longest first, over the result of the previous pass.
 */
#include "platform/mask.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "platform/url.h"

namespace marlowkest::platform {
namespace {

std::string replaceAll(std::string_view text, std::string_view key) {
  std::string masked;
  masked.reserve(text.size());
  for (size_t at = 0;;) {
    size_t found = text.find(key, at);
    if (found == std::string_view::npos) {
      masked.append(text.substr(at));
      return masked;
    }
    masked.append(text.substr(at, found - at)).append(kKeyMask);
    // An empty `key` would match for ever without moving `at`, so MaskKey skips empty forms.
    at = found + key.size();
  }
}

}  // namespace

std::string MaskKey(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  const std::string quoted = QuoteText(key);
  std::vector<std::string> forms = {
      std::string(key),
      platform::EscapeQueryValue(key),
      LowerPercentEscapes(platform::EscapeQueryValue(key)),
      quoted.substr(1, quoted.size() - 2),
  };
  // Longer forms first, so that no form is cut short by a shorter one that
  // it contains.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked(text);
  for (const std::string& form : forms) {
    if (!form.empty()) masked = replaceAll(masked, form);
  }
  return masked;
}

}  // namespace marlowkest::platform
