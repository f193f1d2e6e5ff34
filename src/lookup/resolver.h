// Turning the lookup's argument into one address text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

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
Result<std::string> ResolveFirst(std::string_view name);

// ResolveFirst for a run that looks up many texts: each name is asked once,
// and so is each that fails, so that a name repeated in a log costs one
// query (or one time-out) and not one per line. It holds at most
// kMaxNames names and starts over when full. An answer is kept for the run,
// so a run sees the address a name had when it was first asked for.
class NameCache {
 public:
  static constexpr std::size_t kMaxNames = 4096;

  Result<std::string> ResolveFirst(std::string_view name);

 private:
  std::unordered_map<std::string, Result<std::string>> answers_;
};

}  // namespace marlowkest::lookup
