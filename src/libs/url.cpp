/*
 * Splits an absolute address into a Url, and reads and escapes query values. ParseUrl wraps parse,
 * which cuts off fragment, scheme and query in that order, leaves the authority to parseAuthority
 * and parseHost, and decodes what remains as the path. unescape does the decoding, with rules
 * chosen by Part. Inner functions return a bare reason, and ParseUrl puts the address before it.
 * QueryValue works on the query that parse stored undecoded.
 */
#include "libs/url.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/quote.h"

namespace marlowkest::libs {
namespace {

// The component being decoded decides which escapes and characters it allows.
enum class Part { kHost, kZone, kUserinfo, kPath, kQuery, kFragment };

// Whether an ASCII character may stand unescaped in a host name: letters,
// digits, the unreserved and sub-delimiter characters, the characters of IP
// literals, and "<", ">" and '"', which Go's net/url lets through too.
bool allowedInHost(char c) {
  return IsAsciiAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// "%" passes here because unescape checks the escapes afterwards, and "@" because parseAuthority
// splits at the last one, which leaves earlier ones in the userinfo.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiAlnum(c) &&
        std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Works in two passes: the first refuses malformed escapes and, in a host or zone, forbidden
// characters; the second decodes and relies on that check when it reads two characters past each
// "%" without testing the length.
Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside `s`: "%4" at the end is refused, while "%41" as the whole text
      // has i + 2 = 2 below the size of 3.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail("invalid URL escape " + QuoteText(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      const int value = HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]);
      // A host may escape only bytes beyond ASCII, and "%25" for the "%" that
      // introduces the zone of a scoped IPv6 literal (RFC 6874).
      if (part == Part::kHost && value < 0x80 && escape != "%25") {
        return Fail("invalid URL escape " + QuoteText(escape));
      }
      // A zone may also escape a space and whatever may stand plain in a host: "%20" passes, while
      // "%2F" is 2 * 16 + 15 = 47, a "/", and is refused.
      if (part == Part::kZone && escape != "%25" && value != ' ' &&
          !allowedInHost(static_cast<char>(value))) {
        return Fail("invalid URL escape " + QuoteText(escape));
      }
      i += 2;
    } else if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !allowedInHost(s[i])) {
      return Fail("invalid character " + QuoteText(s.substr(i, 1)) + " in host name");
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      // Together with the loop's own step this passes the whole escape, so a decoded "%" is not
      // decoded again: "%2541" becomes "%41".
      i += 2;
    } else if (s[i] == '+' && part == Part::kQuery) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The port is checked on the text as written, before any decoding, so an escape cannot supply its
// colon or digits. The result still holds the port.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) {
      return Fail("invalid port " + QuoteText(port) + " after host");
    }
    // The three pieces are decoded under different rules and joined again: "[fe80::1%25en0]:80"
    // splits into "[fe80::1", "%25en0" and "]:80", and becomes "[fe80::1%en0]:80".
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Part::kHost);
      if (!address) return address;
      auto zone_text = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!zone_text) return zone_text;
      auto rest = unescape(host.substr(close), Part::kHost);
      if (!rest) return rest;
      return *address + *zone_text + *rest;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return Fail("invalid port " + QuoteText(port) + " after host");
    }
  }
  return unescape(host, Part::kHost);
}

Result<void> parseAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the userinfo: "a@b@host" has the userinfo "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("invalid userinfo");
  // Validated only: nobody here needs the decoded name or password.
  auto decoded = unescape(userinfo, Part::kUserinfo);
  if (!decoded) return std::unexpected(decoded.error());
  url.userinfo = userinfo;
  return {};
}

// "scheme:" at the start, when there is one: a letter, then letters, digits,
// "+", "-" or ".", then ":".
Result<std::string_view> schemeOf(std::string_view address) {
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (IsAsciiLetter(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      // No scheme can start with these, but that is no error yet: parse chooses the message from
      // what follows.
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return address.substr(0, i);
    }
    break;
  }
  return std::string_view();
}

Result<Url> parse(std::string_view address) {
  if (address.empty()) return Fail("empty url");
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  Url url;
  std::string_view rest = address;
  std::string_view fragment;
  // The fragment goes first, since a "?", ":" or "/" after the "#" belongs to it and must not
  // split the rest.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto scheme = schemeOf(rest);
  if (!scheme) return std::unexpected(scheme.error());
  for (char c : *scheme) {
    url.scheme.push_back(LowerAscii(c));
  }
  // One more than the scheme's size, for its ":".
  if (!scheme->empty()) rest.remove_prefix(scheme->size() + 1);
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (url.scheme.empty()) {
    // Only the part before the first "/" counts: "1a:b/c" has no scheme and a colon in "1a:b", so
    // it gets this message, while "a/b:c" gets the one below.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
    // A relative reference: nothing to request.
    return Fail("missing protocol scheme");
  }
  auto decoded_fragment = unescape(fragment, Part::kFragment);
  if (!decoded_fragment) return std::unexpected(decoded_fragment.error());
  url.fragment = std::move(*decoded_fragment);
  // With no "/" after the scheme there is neither authority nor path, and the text is kept
  // undecoded.
  if (!rest.starts_with('/')) {
    url.opaque = rest;
    return url;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // Without a "/" the whole text is the authority and the path stays empty; otherwise the path
    // keeps its leading "/", so "//h/p" gives "h" and "/p".
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }
  auto path = unescape(rest, Part::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view address) {
  auto url = parse(address);
  if (!url) return Fail("parse " + QuoteText(address) + ": " + url.error().message);
  return url;
}

std::optional<std::string> QueryValue(const Url& url, std::string_view key) {
  std::string_view query = url.raw_query;
  while (!query.empty()) {
    const size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    // Moves on before the pair is examined, so that each `continue` below goes to the next pair
    // and the loop ends.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    auto name = unescape(pair.substr(0, equals), Part::kQuery);
    // Names are compared decoded, so "%6b=v" answers for the key "k".
    if (!name || *name != key) continue;
    // A parameter without "=" has an empty value, which differs from the std::nullopt of an absent
    // one.
    auto value =
        unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                 Part::kQuery);
    // A value that cannot be decoded does not end the search: a later parameter of the same name
    // may still answer.
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

std::string EscapeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that a byte from 0x80 up cannot give a negative index into the digits. A "+" is
    // 0x2b and becomes "%2B".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(UpperAscii(kHexDigits[byte >> 4]));
      out.push_back(UpperAscii(kHexDigits[byte & 0xf]));
    }
  }
  return out;
}

}  // namespace marlowkest::libs
