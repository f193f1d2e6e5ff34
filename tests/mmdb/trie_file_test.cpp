/*
 * Checks that a country trie survives being written to a file and read back, and that a file which
 * does not fit its database is refused. databaseOf turns a database's bytes into a Reader, an
 * identity and a trie; TrieFileBytes makes file bytes of that trie, and TrieFromFile makes a trie
 * of such bytes or of a mapped file, or gives null. The refusal tests start from good bytes,
 * change fields at fixed offsets with get and put, and call seal last so that the checksum fits
 * the changed bytes. Tries are compared by the text that answerOf makes of their answers.
 */
#include "mmdb/trie_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mmdb/country_trie.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "mmdb/shortcut_fixtures.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbWriter;

// Resolves what Find gives to text, so that two tries can be compared by meaning rather than by
// number. An address the trie leaves to the tree is looked up there, and a number past the answers
// becomes a text of its own instead of an index out of range.
std::string answerOf(const CountryTrie& trie, const Reader& reader, const IpAddress& address) {
  const std::uint8_t number = trie.Find(address);
  if (number == CountryTrie::kAskTree) return treeAnswer(reader, address);
  if (number == CountryTrie::kNotFound) return "none";
  if (number > trie.answers().size()) return "bad number " + std::to_string(number);
  // Answer numbers count from 1: number 1 is answers()[0], and the highest valid number equals
  // answers().size().
  return describeAnswer(trie.answers()[number - 1]);
}

// Fields of the file's header that the tests below change.
constexpr std::size_t kChecksumAt = 8;
// A 32-bit field, with the header's own size in the next four bytes, at 20.
constexpr std::size_t kVersionAt = 16;
constexpr std::size_t kFileSizeAt = 24;
constexpr std::size_t kIpVersionAt = 52;
constexpr std::size_t kAnswerCountAt = 72;
constexpr std::size_t kAnswersOffsetAt = 80;
// A family has six 64-bit fields, so the nodes' offset is at 88 + 16 = 104, the leaves' count at
// 88 + 40 = 128, and the IPv6 fields begin at 88 + 48 = 136.
constexpr std::size_t kIpv4TopAt = 88;  // then its count, the nodes' offset and count, the leaves'
constexpr std::size_t kIpv6TopAt = 136;

// Copies the bytes out instead of casting the pointer, so `at` need not be aligned for T. Nothing
// checks the range: at + sizeof(T) must lie within the file.
template <class T>
T get(const std::vector<std::byte>& file, std::size_t at) {
  T value;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}
// Callers spell T out because it decides how many bytes are written: put<std::uint64_t>(f, at, 0)
// clears eight, where a deduced int would clear four.
template <class T>
void put(std::vector<std::byte>& file, std::size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}
// The checksum made to hold again after a change, so that what is checked
// next is the change itself.
void seal(std::vector<std::byte>& file) {
  // The sum covers the bytes from 16 on, which leaves out the magic and the checksum field itself.
  // The file must hold at least 16 bytes, which is why the emptied file below is not sealed. Any
  // put after this makes the checksum stale again.
  put<std::uint64_t>(file, kChecksumAt, FileChecksum(std::span(file).subspan(16)));
}

// Moves the nodes of the family whose fields start at `family_at` to the
// end of the file with one more node after them, made of the values given:
// the new node's index.
std::uint64_t appendNode(std::vector<std::byte>& file, std::size_t family_at,
                         std::uint64_t children, std::uint64_t runs, std::uint32_t first_child) {
  const auto nodes = get<std::uint64_t>(file, family_at + 16);
  const auto count = get<std::uint64_t>(file, family_at + 24);
  // Rounded up to a multiple of 64, so that the moved nodes are aligned: a file of 1000 bytes gets
  // them at 1024.
  const std::size_t moved = (file.size() + 63) / 64 * 64;
  file.resize(moved + 24 * (count + 1));
  // A node takes 24 bytes. The old nodes stay where they were as bytes no field points to, so an
  // offset taken before the move still reads the old values, but a write through it no longer
  // changes the trie.
  std::memcpy(file.data() + moved, file.data() + nodes, 24 * count);
  put<std::uint64_t>(file, family_at + 16, moved);
  put<std::uint64_t>(file, family_at + 24, count + 1);
  put<std::uint64_t>(file, kFileSizeAt, file.size());
  // The new node comes right after the copied ones: child bits at 0, run bits at 8, the first
  // child's index at 16 and the first leaf's index at 20.
  const std::size_t added = moved + 24 * count;
  put<std::uint64_t>(file, added, children);
  put<std::uint64_t>(file, added + 8, runs);
  put<std::uint32_t>(file, added + 16, first_child);
  put<std::uint32_t>(file, added + 20, 0);
  // Indexes count from 0, so the old count is the index of the node just added.
  return count;
}

// Keeps the bytes, the reader made from them and the trie built from that reader together for as
// long as a test uses them. `built` may be null, so the tests check it before use.
struct Database {
  std::string bytes;
  Reader reader;
  DatabaseIdentity identity;
  std::unique_ptr<const CountryTrie> built;
};

Database databaseOf(std::string bytes) {
  auto reader = Reader::FromBytes(asBytes(bytes));
  EXPECT_TRUE(reader) << reader.error().message;
  // The bytes come from no file, so the modification time is a fixed made-up one. The tests must
  // hand the same seconds and nanoseconds back to have the trie file accepted.
  const DatabaseIdentity identity = IdentityOf(*reader, 1767225600, 123456789);
  const std::atomic<bool> go{false};
  auto built = CountryTrie::Build(*reader, go, false);
  return {std::move(bytes), std::move(*reader), identity, std::move(built)};
}

// Two small databases, IPv4 and IPv6 (with the IPv4-mapped alias), whose
// networks end at every depth around the trie's strides.
std::vector<std::string> fixtureFiles() {
  std::vector<std::string> files;
  // The fixed seed gives the same networks on each run, so a failure can be repeated.
  std::mt19937_64 random(5);
  for (int ip_version : {4, 6}) {
    MmdbWriter writer(ip_version, ip_version == 4 ? 24 : 28);
    for (int i = 0; i < 300; ++i) {
      const bool v4 = ip_version == 4 || i % 2 == 0;
      IpAddress network = randomAddress(random, v4);
      // Keeps the low four bits and sets the high four to 2, so 0xab becomes 0x2b. The IPv6
      // networks thus all lie in 2000::/4, away from the IPv4 addresses and their mapped alias.
      if (!v4) network.bytes[0] = 0x20 | (network.bytes[0] & 0x0f);
      // IPv4 lengths run from 8 to 8 + 24 = 32, IPv6 lengths from 8 to 8 + 59 = 67.
      const unsigned length = 8 + static_cast<unsigned>(random() % (v4 ? 25 : 60));
      writer.Insert(FormatIpAddress(network) + "/" + std::to_string(length),
                    CountryValue("C" + std::to_string(i % 30), "Name " + std::to_string(i % 30)));
    }
    if (ip_version == 6) writer.AliasIpv4Mapped();
    files.push_back(writer.Build());
  }
  return files;
}

// A trie read back from its file answers every address as the trie it was
// written from, and so as the tree: the sample database's too.
TEST(TrieFileTest, ReadsBackTheTrieItWasWrittenFrom) {
  std::vector<std::string> files = fixtureFiles();
  const std::string sample = testing::SampleDatabasePath();
  // The sample database is optional: without a path the test runs on the two fixtures alone.
  if (!sample.empty()) {
    auto mapped = Reader::Open(sample);
    ASSERT_TRUE(mapped);
    const auto bytes = mapped->fileBytes();
    files.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::mt19937_64 random(9);
  for (const std::string& file : files) {
    Database db = databaseOf(file);
    ASSERT_NE(db.built, nullptr);
    // Tries the lookup without the popcnt instruction and, where the processor has it, with it. On
    // another processor both rounds run the plain one.
    for (bool popcnt : {false, CountryTrie::HasPopcnt()}) {
      auto read =
          TrieFromFile(TrieFileBytes(*db.built, db.identity), db.reader, db.identity, popcnt);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->size(), db.built->size());
      for (int i = 0; i < 50000; ++i) {
        IpAddress address = randomAddress(random, i % 3 != 0);
        // Random IPv6 addresses would rarely hit the fixtures' networks, so the even ones among
        // them are moved into 2000::/4, where those networks are; the odd ones stay anywhere.
        if (!address.v4 && i % 2 == 0) address.bytes[0] = 0x20 | (address.bytes[0] & 0x0f);
        ASSERT_EQ(answerOf(*read, db.reader, address), answerOf(*db.built, db.reader, address))
            << FormatIpAddress(address);
      }
    }
  }
}

// A file that another database left, or that is damaged in any way, is
// refused, whatever its checksum says: each change below is sealed with a
// checksum that holds, but the first ones, which the checksum must catch.
TEST(TrieFileTest, RefusesAnotherDatabasesAndDamagedFiles) {
  const std::vector<std::string> files = fixtureFiles();
  Database v4 = databaseOf(files[0]);
  Database v6 = databaseOf(files[1]);
  ASSERT_NE(v4.built, nullptr);
  ASSERT_NE(v6.built, nullptr);
  const std::vector<std::byte> good4 = TrieFileBytes(*v4.built, v4.identity);
  const std::vector<std::byte> good6 = TrieFileBytes(*v6.built, v6.identity);
  // The unchanged files must be accepted first; otherwise the refusals below could come from
  // something other than the change.
  ASSERT_NE(TrieFromFile(good4, v4.reader, v4.identity, false), nullptr);
  ASSERT_NE(TrieFromFile(good6, v6.reader, v6.identity, false), nullptr);

  using Change = std::function<void(std::vector<std::byte>&)>;
  const std::uint64_t ipv4_nodes = get<std::uint64_t>(good4, kIpv4TopAt + 16);
  const std::uint64_t ipv4_node_count = get<std::uint64_t>(good4, kIpv4TopAt + 24);
  const std::uint64_t ipv4_top = get<std::uint64_t>(good4, kIpv4TopAt);
  ASSERT_GT(ipv4_node_count, 1u);
  // The first node with children, and the top entry of the first node.
  std::uint64_t parent = 0;
  while (get<std::uint64_t>(good4, ipv4_nodes + 24 * parent) == 0) ++parent;
  // Counts top entries, not nodes: it stops at the first entry without the kLeaf bit, whose value
  // is a node's index.
  std::uint64_t top_node = 0;
  while (get<std::uint32_t>(good4, ipv4_top + 4 * top_node) & CountryTrie::kLeaf) ++top_node;
  // The place in the file of a byte of an IPv4 node: node(2, 16) is the first child field of the
  // third node, ipv4_nodes + 64. It uses the offset of the good file, so it misses nodes that
  // appendNode has moved.
  auto node = [&](std::uint64_t index, std::size_t field) {
    return ipv4_nodes + 24 * index + field;
  };

  const struct {
    const char* what;
    bool v6;
    bool sealed;  // the checksum made to hold after the change
    Change change;
  } cases[] = {
      {"one byte flipped in the nodes", false, false,
       [&](auto& f) { f[node(parent, 0)] ^= std::byte{4}; }},
      {"one byte flipped in the header", false, false, [](auto& f) { f[40] ^= std::byte{1}; }},
      {"the last byte cut off", false, false, [](auto& f) { f.pop_back(); }},
      {"cut to the header", false, true, [](auto& f) { f.resize(192); }},
      {"empty", false, false, [](auto& f) { f.clear(); }},
      {"another magic", false, true, [](auto& f) { f[0] = std::byte{'M'}; }},
      {"another format version", false, true,
       [](auto& f) { put<std::uint32_t>(f, kVersionAt, 2); }},
      {"another header size", false, true,
       [](auto& f) { put<std::uint32_t>(f, kVersionAt + 4, 128); }},
      {"a file size that is not the file's", false, true,
       [](auto& f) { put<std::uint64_t>(f, kFileSizeAt, f.size() + 64); }},
      {"another database size", false, true,
       [](auto& f) { put<std::uint64_t>(f, 32, get<std::uint64_t>(f, 32) + 1); }},
      {"another modification second", false, true,
       [](auto& f) { put<std::int64_t>(f, 40, get<std::int64_t>(f, 40) + 1); }},
      {"another modification nanosecond", false, true,
       [](auto& f) { put<std::uint32_t>(f, 48, get<std::uint32_t>(f, 48) + 1); }},
      {"another build epoch", false, true,
       [](auto& f) { put<std::uint64_t>(f, 56, get<std::uint64_t>(f, 56) + 1); }},
      {"another database checksum", false, true,
       [](auto& f) { put<std::uint64_t>(f, 64, get<std::uint64_t>(f, 64) ^ 1); }},
      {"IPv6 said of an IPv4 tree", false, true,
       [](auto& f) { put<std::uint32_t>(f, kIpVersionAt, 6); }},
      {"IPv4 said of an IPv6 tree", true, true,
       [](auto& f) { put<std::uint32_t>(f, kIpVersionAt, 4); }},
      {"255 answers", false, true, [](auto& f) { put<std::uint32_t>(f, kAnswerCountAt, 255); }},
      {"an answer whose record does not decode", false, true,
       [](auto& f) { put<std::uint64_t>(f, get<std::uint64_t>(f, kAnswersOffsetAt), 1u << 30); }},
      {"answers past the end", false, true,
       [](auto& f) { put<std::uint64_t>(f, kAnswersOffsetAt, f.size() - 8); }},
      {"a top entry naming a node past the nodes", false, true,
       [&](auto& f) {
         // Valid indexes end at the count less one, so the count itself is the smallest index that
         // is out of range.
         put<std::uint32_t>(f, ipv4_top + 4 * top_node,
                            static_cast<std::uint32_t>(ipv4_node_count));
       }},
      {"a top leaf with an unknown answer", false, true,
       [&](auto& f) { put<std::uint32_t>(f, ipv4_top, CountryTrie::kLeaf | 200); }},
      {"a top leaf with bits beyond its answer", false, true,
       [&](auto& f) { put<std::uint32_t>(f, ipv4_top, CountryTrie::kLeaf | 0x100); }},
      {"a top shorter than 16 bits", false, true,
       [](auto& f) { put<std::uint64_t>(f, kIpv4TopAt + 8, (1u << 16) - 1); }},
      {"nodes past the end of the file", false, true,
       [](auto& f) { put<std::uint64_t>(f, kIpv4TopAt + 24, f.size()); }},
      {"nodes in the header", false, true,
       [](auto& f) { put<std::uint64_t>(f, kIpv4TopAt + 16, 64); }},
      {"nodes not aligned", false, true,
       [](auto& f) {
         put<std::uint64_t>(f, kIpv4TopAt + 16, get<std::uint64_t>(f, kIpv4TopAt + 16) + 4);
       }},
      {"a node's children before it", false, true,
       [&](auto& f) {
         // The node becomes its own first child. Children must come after their parent, or a walk
         // down the trie could go round in circles.
         put<std::uint32_t>(f, node(parent, 16), static_cast<std::uint32_t>(parent));
       }},
      {"a node's children past the nodes", false, true,
       [&](auto& f) {
         // With n children the last one would have the index count - 2 + n, which is past the
         // nodes from n = 2 on.
         put<std::uint32_t>(f, node(parent, 16), static_cast<std::uint32_t>(ipv4_node_count - 1));
       }},
      {"a node's leaves past the leaves", false, true,
       [&](auto& f) {
         // The field at 40 is the family's leaf count, so the node's first leaf is one past the
         // last.
         put<std::uint32_t>(f, node(parent, 20),
                            static_cast<std::uint32_t>(get<std::uint64_t>(f, kIpv4TopAt + 40)));
       }},
      {"a node whose first leaf starts no run", false, true,
       [&](auto& f) {
         // The lowest entry that is no child loses its run bit.
         const auto children = get<std::uint64_t>(f, node(parent, 0));
         // Finds the lowest clear bit of `children`: for 0b0111, adding 1 gives 0b1000, and the
         // mask keeps bit 3, the first entry that is a leaf. With its run bit gone, no run has
         // begun for that entry to take its leaf from.
         const std::uint64_t first_leaf = ~children & (children + 1);
         put<std::uint64_t>(f, node(parent, 8),
                            get<std::uint64_t>(f, node(parent, 8)) & ~first_leaf);
       }},
      {"an entry both child and leaf", false, true,
       [&](auto& f) {
         // Sets the run bit of each entry that is a child, though run bits belong to leaf entries.
         put<std::uint64_t>(
             f, node(parent, 8),
             get<std::uint64_t>(f, node(parent, 8)) | get<std::uint64_t>(f, node(parent, 0)));
       }},
      {"a node too deep for its addresses", false, true,
       [&](auto& f) {
         // The last node of the last stride (bits 28 to 31) gets a child,
         // a new node after all others, which is where its child belongs.
         std::vector<std::uint8_t> depth(ipv4_node_count, 0);
         // The top resolves the first 16 bits, so a node that a top entry names starts at depth
         // 16. Each further node takes 6 bits, which gives the depths 16, 22 and 28.
         for (std::size_t e = 0; e < CountryTrie::kTopEntries; ++e) {
           const auto entry = get<std::uint32_t>(f, ipv4_top + 4 * e);
           if ((entry & CountryTrie::kLeaf) == 0) depth[entry] = 16;
         }
         std::uint64_t deep = ipv4_node_count;
         for (std::uint64_t i = 0; i < ipv4_node_count; ++i) {
           const auto children = get<std::uint64_t>(f, node(i, 0));
           const auto first = get<std::uint32_t>(f, node(i, 16));
           // One pass in index order is enough, because children have higher indexes than their
           // parent: a node's depth is set before the loop reaches it.
           for (int c = 0; c < std::popcount(children); ++c) depth[first + c] = depth[i] + 6;
           if (depth[i] == 28) deep = i;
         }
         ASSERT_LT(deep, ipv4_node_count);
         const auto runs = get<std::uint64_t>(f, node(deep, 8));
         appendNode(f, kIpv4TopAt, 0, 1, 0);
         // appendNode has moved the nodes, so their offset is read again; node() would still give
         // the old place.
         const std::size_t changed = get<std::uint64_t>(f, kIpv4TopAt + 16) + 24 * deep;
         // Entry 63 becomes the node's one child, and its run bit goes below, so that it is not
         // refused for being child and leaf at once. The child would start at 28 + 6 = 34, beyond
         // the 32 bits of an IPv4 address.
         put<std::uint64_t>(f, changed, 1ull << 63);
         put<std::uint64_t>(f, changed + 8, runs & ~(1ull << 63));
         put<std::uint32_t>(f, changed + 16, static_cast<std::uint32_t>(ipv4_node_count));
       }},
      {"a node that nothing leads to", false, true,
       [](auto& f) { appendNode(f, kIpv4TopAt, 0, 1, 0); }},
      {"a node that leads only to itself", true, true,
       [](auto& f) {
         // The count before the append is the index the new node will get, so its entry 63 leads
         // back to itself. The other entries share one run, begun by bit 0.
         const auto count = get<std::uint64_t>(f, kIpv6TopAt + 24);
         appendNode(f, kIpv6TopAt, 1ull << 63, 1, static_cast<std::uint32_t>(count));
       }},
      {"the last children past the nodes", false, true,
       [&](auto& f) {
         // The last node with children and two leaf entries or more gets
         // its highest leaf entry as one more child.
         for (std::uint64_t i = ipv4_node_count; i-- > 0;) {
           const auto children = get<std::uint64_t>(f, node(i, 0));
           const auto leaves = ~children;
           // With two leaf entries or more, one is left after the change, so the node still has a
           // leaf to start its runs.
           if (children == 0 || std::popcount(leaves) < 2) continue;
           // Bit 63 less the number of leading zeros: when entry 63 is a child and 62 a leaf,
           // there is one leading zero and the result is bit 62.
           const std::uint64_t highest = std::uint64_t{1} << (63 - std::countl_zero(leaves));
           put<std::uint64_t>(f, node(i, 0), children | highest);
           put<std::uint64_t>(f, node(i, 8), get<std::uint64_t>(f, node(i, 8)) & ~highest);
           return;
         }
         FAIL() << "no such node";
       }},
      {"a leaf with an unknown answer", false, true,
       [](auto& f) { f[get<std::uint64_t>(f, kIpv4TopAt + 32)] = std::byte{254}; }},
      {"an IPv6 family missing from an IPv6 tree", true, true,
       [](auto& f) {
         for (std::size_t field = kIpv6TopAt; field < kIpv6TopAt + 48; field += 8) {
           put<std::uint64_t>(f, field, 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Database& db = c.v6 ? v6 : v4;
    // Each case changes its own copy, so the damage of one does not reach the next.
    std::vector<std::byte> file = c.v6 ? good6 : good4;
    c.change(file);
    if (c.sealed) seal(file);
    EXPECT_EQ(TrieFromFile(file, db.reader, db.identity, false), nullptr);
  }
  // The other database's file, and this one's with another identity.
  EXPECT_EQ(TrieFromFile(good6, v4.reader, v4.identity, false), nullptr);
  DatabaseIdentity later = v4.identity;
  later.modified_seconds += 1;
  EXPECT_EQ(TrieFromFile(good4, v4.reader, later, false), nullptr);
}

// A mapped file is checked against the database's own bytes, with the jobs
// run on several threads at once and in any order.
TEST(TrieFileTest, AMappedFileIsCheckedAgainstTheDatabasesBytes) {
  Database db = databaseOf(fixtureFiles()[1]);
  ASSERT_NE(db.built, nullptr);
  // Starts one thread for each job, the last job first, and joins them all before it returns,
  // since the caller takes the jobs to be done by then.
  const RunJobs at_once = [](std::span<const std::function<void()>> jobs) {
    std::vector<std::thread> threads;
    for (std::size_t i = jobs.size(); i-- > 0;) threads.emplace_back(jobs[i]);
    for (std::thread& thread : threads) thread.join();
  };
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/db.mmdb.trie";
  // Truncates and rewrites the same path on each call, so no trie may still be mapped from it. The
  // calls below keep to this: each trie is a temporary that is gone when its statement ends.
  auto mapOf = [&](std::vector<std::byte> file) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    auto mapped = platform::MappedFile::Open(path.c_str());
    EXPECT_TRUE(mapped);
    return std::move(*mapped);
  };
  const DatabaseIdentity& id = db.identity;
  const std::vector<std::byte> good = TrieFileBytes(*db.built, id);
  for (const RunJobs& run : {RunJobs(RunInTurn), at_once}) {
    EXPECT_NE(TrieFromFile(mapOf(good), db.reader, id.modified_seconds, id.modified_nanoseconds,
                           false, run),
              nullptr);
    EXPECT_EQ(TrieFromFile(mapOf(good), db.reader, id.modified_seconds + 1, id.modified_nanoseconds,
                           false, run),
              nullptr);
    DatabaseIdentity other = id;
    // The trie file is whole and its time matches; only its record of the database's checksum is
    // off, so comparing it with the database has to refuse it.
    other.checksum ^= 1;
    EXPECT_EQ(TrieFromFile(mapOf(TrieFileBytes(*db.built, other)), db.reader, id.modified_seconds,
                           id.modified_nanoseconds, false, run),
              nullptr);
    std::vector<std::byte> damaged = good;
    // Not sealed, so the file's own checksum no longer fits its bytes.
    damaged[damaged.size() / 2] ^= std::byte{1};
    EXPECT_EQ(TrieFromFile(mapOf(damaged), db.reader, id.modified_seconds, id.modified_nanoseconds,
                           false, run),
              nullptr);
  }
}

// A mapped trie file keeps its queries inside the trie even when the file
// is overwritten in place after it was checked: answers may then be wrong
// (any number at all), but no query reads outside the mapping, which here
// would crash the test: without the bounds, the first garbage index leads
// gigabytes past it.
TEST(TrieFileTest, AFileChangedInPlaceAfterItWasReadIsNeverReadOutside) {
  const std::vector<std::string> files = fixtureFiles();
  std::mt19937_64 random(17);
  for (const std::string& bytes : files) {
    Database db = databaseOf(bytes);
    ASSERT_NE(db.built, nullptr);
    const std::vector<std::byte> good = TrieFileBytes(*db.built, db.identity);
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/db.mmdb.trie";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(good.data()),
                static_cast<std::streamsize>(good.size()));
    }
    auto mapped = platform::MappedFile::Open(path.c_str());
    ASSERT_TRUE(mapped);
    auto trie = TrieFromFile(std::move(*mapped), db.reader, db.identity.modified_seconds,
                             db.identity.modified_nanoseconds, CountryTrie::HasPopcnt(),
                             [](std::span<const std::function<void()>> jobs) { RunInTurn(jobs); });
    ASSERT_NE(trie, nullptr);
    // Everything after the header: random bytes, then all ones.
    for (int round = 0; round < 2; ++round) {
      // The header's 192 bytes stay as they were, and the noise has exactly the length of the
      // rest, so the file keeps its size.
      std::string noise(good.size() - 192, '\xff');
      if (round == 0) {
        for (char& c : noise) c = static_cast<char>(random());
      }
      // Opening for input as well keeps the file from being truncated. A shorter file would make
      // reads of the mapping fault beyond its new end, whatever the trie's bounds do.
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(192);
      out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
      out.close();
      unsigned asked_tree = 0;
      for (int i = 0; i < 20000; ++i) {
        // Adds 1 for each address left to the tree. In the round of all ones the count is not
        // checked: there the queries only have to return.
        asked_tree += trie->Find(randomAddress(random, i % 2 == 0)) == CountryTrie::kAskTree;
      }
      if (round == 0) {
        EXPECT_LT(asked_tree, 20000u);  // the noise was read
      }
    }
  }
}

}  // namespace
}  // namespace marlowkest::mmdb
