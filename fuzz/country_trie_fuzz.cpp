// libFuzzer target: arbitrary bytes opened as a database, answered through
// the trie of its tree and by the tree itself, for fixed addresses and
// addresses taken from the input. Where the trie answers, it must give the
// record the tree leads to (or none where the tree holds none); what it
// leaves to the tree is any failure. Both query forms, with POPCNT and
// without, answer the same, also in trees whose paths meet or loop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "addresses.h"
#include "mmdb/country_trie.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"

namespace {

using marlowkest::mmdb::CountryRecord;
using marlowkest::mmdb::CountryTrie;
using marlowkest::mmdb::IpAddress;
using marlowkest::mmdb::Reader;

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameAnswer(const CountryRecord& a, const CountryRecord& b) {
  if (a.is_anonymous_proxy || b.is_anonymous_proxy) {
    return a.is_anonymous_proxy == b.is_anonymous_proxy;
  }
  return a.iso_code == b.iso_code && a.name_en == b.name_en;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  auto reader = Reader::FromBytes(bytes);
  if (!reader) return 0;
  const std::atomic<bool> no_cancel{false};
  const auto trie = CountryTrie::Build(*reader, no_cancel, false);
  if (!trie) return 0;
  const auto with_popcnt =
      CountryTrie::HasPopcnt() ? CountryTrie::Build(*reader, no_cancel, true) : nullptr;
  check(trie->answers().size() < CountryTrie::kAskTree);
  check(trie->size() <= CountryTrie::kMaxBytes);

  const std::vector<IpAddress> addresses = AddressesToAsk(data, size);
  for (const IpAddress& address : addresses) {
    const std::uint8_t number = trie->Find(address);
    if (with_popcnt) check(with_popcnt->Find(address) == number);
    if (number == CountryTrie::kAskTree) continue;
    const auto found = reader->Find(address);
    check(found.has_value());
    if (number == CountryTrie::kNotFound) {
      check(!found->has_value());
      continue;
    }
    check(found->has_value() && number <= trie->answers().size());
    const auto record = reader->CountryAt(**found);
    check(record.has_value() && sameAnswer(*record, trie->answers()[number - 1]));
  }
  return 0;
}
