/*
 * Replaces secrets in text by kKeyMask in two ways. MaskKey searches for the secret itself in
 * several spellings, while MaskQueryValues needs only a parameter's name and covers whatever value
 * follows it. Both build a new string and share no state.
 */
#include "libs/mask.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "libs/url.h"

namespace marlowkest::libs {
namespace {

// `key` must not be empty: an empty one is found at `at` again and again, and the loop would not
// end. MaskKey skips empty forms for this reason.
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
    at = found + key.size();
  }
}

}  // namespace

std::string MaskKey(std::string_view text, std::string_view key) {
  if (key.size() < kMinMaskedKeyBytes) return std::string(text);
  const std::string quoted = QuoteText(key);
  std::vector<std::string> forms = {
      std::string(key),
      libs::EscapeQueryValue(key),
      LowerPercentEscapes(libs::EscapeQueryValue(key)),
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

std::string MaskQueryValues(std::string_view text, std::string_view name) {
  std::string masked;
  masked.reserve(text.size());
  const std::string parameter = std::string(name) + "=";
  size_t at = 0;
  for (size_t found = text.find(parameter); found != std::string_view::npos;
       found = text.find(parameter, found + 1)) {
    // Skips a match inside a value already masked, and one at 0, which has no separator before it.
    // For "k" in "?k=ab&x=1", found is 1, value 3 and end 5, which gives "?k=xxxxxxxxxx&x=1".
    if (found < at || found == 0) continue;
    const char before = text[found - 1];
    if (before != '?' && before != '&' && before != ';') continue;
    const size_t value = found + parameter.size();
    const size_t end = std::min(text.find_first_of("&;#\" \t\r\n", value), text.size());
    masked.append(text.substr(at, value - at)).append(kKeyMask);
    at = end;
  }
  masked.append(text.substr(at));
  return masked;
}

}  // namespace marlowkest::libs
