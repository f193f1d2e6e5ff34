// Turning the lookup's argument into one address text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::lookup {

// An address literal (a strict dotted quad, or an IPv6 address with or
// without a zone suffix) comes back unchanged without any query. Any other
// text is a host name, resolved by the system's resolver; its first address
// in the resolver's order comes back as text. Failures read
// "lookup <name>: <reason>", for instance "lookup : no such host", with the
// name's control characters escaped (EscapeControls).
//
// A text that the C library would also read as a numeric address in a
// legacy form ("1.2.3", "010.8.8.8", "0x7f.1") is a host name here, and no
// host has such a name: it fails as unknown rather than being looked up as an
// address other than the one typed.
//
// A text that no host can be named by fails the same way without a query,
// so that words of a log handed to the filter never reach the DNS and never
// wait on it (see CouldBeHostName).
Result<std::string> ResolveFirst(std::string_view name);

// Whether `name` has the shape of a host name: labels of letters, digits,
// hyphens and underscores, 1 to 63 bytes each, separated by dots, at most
// 253 bytes in all (one dot at the end, naming the root, is allowed), and a
// last label that is not all digits. Nothing else can resolve.
bool CouldBeHostName(std::string_view name);

// How a run turns a name into its first address, as ResolveFirst does.
using Resolver = std::function<Result<std::string>(std::string_view name)>;

}  // namespace marlowkest::lookup
