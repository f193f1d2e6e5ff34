// libFuzzer target: the trie file of a database, whole and then changed.
// The input is a database's length (4 bytes, little-endian), the database,
// then changes of 5 bytes each: a position (4 bytes) and a byte to add
// there, or, when the position's top bit is set, a length to cut the file
// to. The whole file must read back and answer as the trie it was written
// from; a changed one, its checksum made to hold again so that it is the
// structure that is read, may be refused or taken, but a trie taken must
// answer every address with a number it knows, without reading outside
// the file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "addresses.h"
#include "mmdb/country_trie.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"

namespace {

using marlowkest::mmdb::CountryTrie;
using marlowkest::mmdb::IpAddress;
using marlowkest::mmdb::Reader;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t database_size = load32(data);
  if (database_size > size - 4) return 0;
  auto reader = Reader::FromBytes(std::as_bytes(std::span(data + 4, database_size)));
  if (!reader) return 0;
  const std::atomic<bool> no_cancel{false};
  const auto built = CountryTrie::Build(*reader, no_cancel, false);
  if (!built) return 0;
  const auto identity = marlowkest::mmdb::IdentityOf(*reader, 1, 2);
  std::vector<std::byte> file = marlowkest::mmdb::TrieFileBytes(*built, identity);
  const std::vector<IpAddress> addresses = AddressesToAsk(data, size);

  const auto whole = marlowkest::mmdb::TrieFromFile(file, *reader, identity, false);
  check(whole != nullptr && whole->answers().size() == built->answers().size());
  for (const IpAddress& address : addresses) check(whole->Find(address) == built->Find(address));

  const std::uint8_t* change = data + 4 + database_size;
  const std::uint8_t* end = data + size;
  if (end - change < 5) return 0;
  for (; end - change >= 5 && !file.empty(); change += 5) {
    const std::uint32_t position = load32(change);
    if ((position & 0x80000000u) != 0) {
      file.resize((position & 0x7fffffffu) % file.size());
    } else {
      file[position % file.size()] ^= static_cast<std::byte>(change[4]);
    }
  }
  if (file.size() >= 16) {
    const std::uint64_t checksum = marlowkest::mmdb::FileChecksum(std::span(file).subspan(16));
    std::memcpy(file.data() + 8, &checksum, sizeof checksum);
  }
  const auto changed =
      marlowkest::mmdb::TrieFromFile(std::move(file), *reader, identity, CountryTrie::HasPopcnt());
  if (!changed) return 0;
  for (const IpAddress& address : addresses) {
    const std::uint8_t number = changed->Find(address);
    check(number <= changed->answers().size() || number == CountryTrie::kAskTree);
  }
  return 0;
}
