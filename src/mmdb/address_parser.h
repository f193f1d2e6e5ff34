// Address literals parsed by the million, for the filter of standard input.
#pragma once

#include <string_view>

#include "mmdb/ip_address.h"

namespace marlowkest::mmdb {

// ParseIpAddress with the same results, faster: an IPv6 text is read with
// its characters classified 16 at a time and each group at once, and a
// dotted quad in one
// pass of SSSE3 instructions (a byte shuffle that puts each octet's digits
// in place, then a multiply-add by 100, 10 and 1) where the processor has
// them: x86-64 processors need not, so it asks the processor once, when
// made, which a single lookup never pays for.
class AddressParser {
 public:
  AddressParser() : ssse3_(HasSsse3()) {}
  // The baseline's parser when `ssse3` is false, whatever the processor.
  explicit AddressParser(bool ssse3) : ssse3_(ssse3) {}

  bool Parse(std::string_view text, IpAddress& address) const;

  static bool HasSsse3();

 private:
  // True for a dotted quad, false for anything else (which ParseIpAddress
  // then reads).
  static bool parseIpv4(std::string_view text, IpAddress& address);

  bool ssse3_;
};

}  // namespace marlowkest::mmdb
