// Address literals parsed by the million, for the filter of standard input.
#pragma once

#include <cstddef>
#include <string_view>

#include "mmdb/ip_address.h"

namespace marlowkest::mmdb {

// ParseIpAddress with the same results, faster. Where the processor has
// SSSE3 (x86-64 processors need not, so it asks the processor once, when
// made, which a single lookup never pays for), a text is read in one to
// three 16-byte loads and classified 16 characters at a time: a dotted
// quad's dots give, through a table, the byte shuffle that puts each
// octet's digits in place, then a multiply-add by 100, 10 and 1 makes the
// octets; an IPv6 text's groups are found from its colons and made into
// numbers all at once. Without SSSE3 an IPv6 text is still classified 16
// characters at a time (SSE2). Parse only reads the object: threads may
// share one.
class AddressParser {
 public:
  AddressParser() : ssse3_(HasSsse3()) {}
  // The baseline's parser when `ssse3` is false, whatever the processor.
  explicit AddressParser(bool ssse3) : ssse3_(ssse3) {}

  // As ParseIpAddress(text, address): false (and `address` unspecified) for
  // a text that is no address.
  bool Parse(std::string_view text, IpAddress& address) const {
    return Parse(text, text.data() + text.size(), address);
  }
  // The same for a text after which the bytes up to `readable` may be read
  // too (a line among the lines of a block): faster when kReadAhead bytes
  // from its start may be.
  bool Parse(std::string_view text, const char* readable, IpAddress& address) const;
  static constexpr std::size_t kReadAhead = 48;

  // Whether this processor has the SSSE3 instructions.
  static bool HasSsse3();

 private:
  bool ssse3_;
};

}  // namespace marlowkest::mmdb
