#include "semver/semver.h"

#include "base/ascii.h"
#include "semver/detail.h"

namespace marlowkest::semver {
namespace {

// A text cut in two: the part read and the part after it.
struct Cut {
  std::string_view head;
  std::string_view rest;
  bool ok = false;
};

bool isIdentChar(char c) { return IsAsciiAlnum(c) || c == '-'; }

bool isNum(std::string_view t) {
  for (char c : t) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// A numeric identifier with a leading zero, which precedence would be
// ambiguous for.
bool isBadNum(std::string_view t) { return t.size() > 1 && t[0] == '0' && isNum(t); }

// Splits at the first "."; the rest keeps the "." so that a trailing one
// shows up as an empty identifier.
Cut nextIdent(std::string_view t) {
  const std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return {t, {}, true};
  return {t.substr(0, dot), t.substr(dot), true};
}

Cut parseInt(std::string_view t) {
  std::size_t end = 0;
  while (end < t.size() && IsAsciiDigit(t[end])) ++end;
  if (end == 0 || (end > 1 && t[0] == '0')) return {};
  return {t.substr(0, end), t.substr(end), true};
}

// Dot-separated identifiers, none empty; with `strict_numbers` a numeric
// identifier may not have a leading zero.
bool identifiersValid(std::string_view list, bool strict_numbers) {
  for (char c : list) {
    if (!isIdentChar(c) && c != '.') return false;
  }
  while (true) {
    const Cut ident = nextIdent(list);
    if (ident.head.empty() || (strict_numbers && isBadNum(ident.head))) return false;
    if (ident.rest.empty()) return true;
    list = ident.rest.substr(1);
  }
}

Cut parsePrerelease(std::string_view t) {
  if (t.empty() || t[0] != '-') return {};
  std::size_t end = t.find('+');
  if (end == std::string_view::npos) end = t.size();
  const std::string_view prerelease = t.substr(1, end - 1);
  if (!identifiersValid(prerelease, true)) return {};
  return {prerelease, t.substr(end), true};
}

Cut parseBuild(std::string_view t) {
  if (t.empty() || t[0] != '+') return {};
  if (!identifiersValid(t.substr(1), false)) return {};
  return {t, {}, true};
}

// Length first, then bytes: numeric order for digit texts without leading
// zeros, whatever their size.
int compareInt(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x < y ? -1 : 1;
}

int comparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  // No pre-release ranks above any pre-release of the same version.
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  while (!x.empty() && !y.empty()) {
    const Cut dx = nextIdent(x);
    const Cut dy = nextIdent(y);
    if (dx.head != dy.head) {
      const bool x_num = isNum(dx.head);
      const bool y_num = isNum(dy.head);
      if (x_num != y_num) return x_num ? -1 : 1;
      if (x_num) return compareInt(dx.head, dy.head);
      return dx.head < dy.head ? -1 : 1;
    }
    x = dx.rest.empty() ? dx.rest : dx.rest.substr(1);
    y = dy.rest.empty() ? dy.rest : dy.rest.substr(1);
  }
  if (x.empty() == y.empty()) return 0;
  return x.empty() ? -1 : 1;
}

}  // namespace

namespace detail {

std::pair<ParsedVersion, bool> parse(std::string_view v) {
  ParsedVersion p;
  auto fail = [&p](const char* reason) {
    p.reason = reason;
    return std::pair{std::move(p), false};
  };
  if (v.empty()) return fail("missing v prefix");
  // Reading from the start of a text without "v" is the same as supplying
  // the "v" and reading after it, without building a new text.
  std::string_view t = v[0] == 'v' ? v.substr(1) : v;

  Cut part = parseInt(t);
  if (!part.ok) return fail("bad major version");
  p.major = part.head;
  t = part.rest;
  if (t.empty()) {
    // Built rather than assigned: GCC 12 at -O3 warns wrongly (-Wrestrict)
    // about assigning short literals here.
    p.minor = p.patch = std::string(1, '0');
    p.shorthand = std::string(".0.0");
    return {std::move(p), true};
  }

  if (t[0] != '.') return fail("bad minor prefix");
  part = parseInt(t.substr(1));
  if (!part.ok) return fail("bad minor version");
  p.minor = part.head;
  t = part.rest;
  if (t.empty()) {
    p.patch = std::string(1, '0');
    p.shorthand = std::string(".0");
    return {std::move(p), true};
  }

  if (t[0] != '.') return fail("bad patch prefix");
  part = parseInt(t.substr(1));
  if (!part.ok) return fail("bad patch version");
  p.patch = part.head;
  t = part.rest;

  if (!t.empty() && t[0] == '-') {
    part = parsePrerelease(t);
    if (!part.ok) return fail("bad prerelease");
    p.prerelease = part.head;
    t = part.rest;
  }
  if (!t.empty() && t[0] == '+') {
    part = parseBuild(t);
    if (!part.ok) return fail("bad build");
    p.build = part.head;
    t = part.rest;
  }
  if (!t.empty()) return fail("junk on end");
  return {std::move(p), true};
}

}  // namespace detail

int Compare(std::string_view v, std::string_view w) {
  const auto [pv, v_ok] = detail::parse(v);
  const auto [pw, w_ok] = detail::parse(w);
  if (!v_ok || !w_ok) {
    if (v_ok == w_ok) return 0;
    return v_ok ? 1 : -1;
  }
  if (int c = compareInt(pv.major, pw.major); c != 0) return c;
  if (int c = compareInt(pv.minor, pw.minor); c != 0) return c;
  if (int c = compareInt(pv.patch, pw.patch); c != 0) return c;
  return comparePrerelease(pv.prerelease, pw.prerelease);
}

bool IsValid(std::string_view v) { return detail::parse(v).second; }

std::string Prerelease(std::string_view v) {
  auto [p, ok] = detail::parse(v);
  return ok ? std::move(p.prerelease) : std::string();
}

}  // namespace marlowkest::semver
