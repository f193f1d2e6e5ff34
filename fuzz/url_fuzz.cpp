// libFuzzer target: addresses and their query strings, which the download
// takes apart to hide the license key. Parsing either succeeds or fails with
// a message that quotes the address; the key's value, when there is one, is
// decoded from the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/quote.h"
#include "libs/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlowkest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = libs::ParseUrl(text);
  if (!url) {
    if (!url.error().message.starts_with("parse " + QuoteText(text) + ": ")) std::abort();
    return 0;
  }
  auto key = libs::QueryValue(*url, "license_key");
  if (key && key->size() > url->raw_query.size()) std::abort();
  return 0;
}
