/*
 * Replaces the key's occurrences, found left to right without overlap, with kKeyMask.
 */
#include "dbupdate/mask.h"

namespace marlowkest::dbupdate {

std::string MaskKey(std::string_view text, std::string_view key) {
  // An empty key is found everywhere without advancing `at`, so the loop would never end.
  if (key.empty()) return std::string(text);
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

}  // namespace marlowkest::dbupdate
