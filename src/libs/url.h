// Absolute addresses (RFC 3986) split into their parts, with the error texts
// of Go's net/url so that messages read the same as in the tools our users
// know.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::libs {

struct Url {
  std::string scheme;     // lower case
  std::string opaque;     // what follows "scheme:" when no "/" does ("mailto:x")
  std::string userinfo;   // as written, before the "@" of the authority
  std::string host;       // host and ":port" as written, escapes decoded
  std::string path;       // escapes decoded
  std::string raw_query;  // after the first "?", not decoded
  std::string fragment;   // after the first "#", escapes decoded
};

// Parses an absolute address. Errors read
//   parse "<address>": <reason>
// with reasons such as "missing protocol scheme", "invalid URL escape \"%zz\"",
// "invalid control character in URL" or "invalid port \":x\" after host".
Result<Url> ParseUrl(std::string_view address);

// The first value of the query parameter `key`, decoded: parameters are
// separated by "&" or ";", "+" reads as a space and percent escapes are
// decoded. A parameter whose name or value holds a malformed escape is
// skipped. std::nullopt when the parameter is absent.
std::optional<std::string> QueryValue(const Url& url, std::string_view key);

// `text` made safe as a query value: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") percent-encoded, in upper-case hex,
// so that no "&", "#", "+", space or control byte changes the request.
std::string EscapeQueryValue(std::string_view text);

}  // namespace marlowkest::libs
