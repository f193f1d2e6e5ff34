// Writes the trie file of a database beside it ("<database>.trie"), as
// db-update does after an install, so that bench/throughput can time the
// filter with it: the trie built from the tree, stamped with the
// database's identity, written to a new file of its own in the same
// directory and renamed into place.
//   write_trie DATABASE
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "platform/file.h"
#include "platform/path.h"

namespace mk = marlowkest;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_trie DATABASE\n");
    return 2;
  }
  const std::string database = argv[1];
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "write_trie: %s\n", message.c_str());
    return 1;
  };
  auto reader = mk::mmdb::Reader::Open(database);
  if (!reader) return fail(reader.error().message);
  struct stat status {};
  if (::stat(database.c_str(), &status) != 0) return fail("stat " + database);
  const std::atomic<bool> cancel{false};
  auto trie = mk::mmdb::CountryTrie::Build(*reader, cancel, mk::mmdb::CountryTrie::HasPopcnt());
  if (!trie) return fail("no trie for " + database);
  const auto identity = mk::mmdb::IdentityOf(*reader, status.st_mtim.tv_sec,
                                             static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
  const auto bytes = mk::mmdb::TrieFileBytes(*trie, identity);
  const std::string target = database + std::string(mk::mmdb::kTrieFileSuffix);
  const auto [dir, name] = mk::platform::SplitPath(target);
  auto temp = mk::platform::CreateUnique(dir, "." + name + ".", 12, 0644);
  if (!temp) return fail(temp.error().message);
  auto written = mk::platform::WriteAll(temp->file, bytes, temp->path);
  if (written && temp->file.Close() != 0) written = mk::Fail("close " + temp->path);
  if (!written || std::rename(temp->path.c_str(), target.c_str()) != 0) {
    std::remove(temp->path.c_str());
    return fail(written ? "rename " + temp->path : written.error().message);
  }
  std::printf("%s: %zu bytes\n", target.c_str(), bytes.size());
  return 0;
}
