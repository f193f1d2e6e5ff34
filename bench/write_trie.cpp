// Writes the trie file beside a database, as db-update does after each
// install, for measuring the filter on a database that was not installed by
// db-update (bench/throughput's sample): through a new file in the same
// directory, renamed over "<database>.trie" once written whole.
//   write_trie DATABASE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "platform/mapped_file.h"

int main(int argc, char** argv) {
  using namespace marlowkest;
  if (argc != 2) {
    fprintf(stderr, "usage: write_trie DATABASE\n");
    return 2;
  }
  const std::string path = argv[1];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    perror(path.c_str());
    return 1;
  }
  auto mapped = platform::MappedFile::FromDescriptor(fd, path);
  if (!mapped) {
    fprintf(stderr, "%s: %s\n", path.c_str(), mapped.error().message.c_str());
    return 1;
  }
  auto reader = mmdb::Reader::FromFile(std::move(*mapped));
  if (!reader) {
    fprintf(stderr, "%s: %s\n", path.c_str(), reader.error().message.c_str());
    return 1;
  }
  const std::atomic<bool> go{false};
  auto trie = mmdb::CountryTrie::Build(*reader, go, false);
  if (!trie) {
    fprintf(stderr, "%s: no trie for this database\n", path.c_str());
    return 1;
  }
  const auto bytes = mmdb::TrieFileBytes(
      *trie, mmdb::IdentityOf(*reader, status.st_mtim.tv_sec,
                              static_cast<std::uint32_t>(status.st_mtim.tv_nsec)));
  const std::string target = path + std::string(mmdb::kTrieFileSuffix);
  std::string temporary = target + ".XXXXXX";
  const int out = mkstemp(temporary.data());
  if (out < 0 || write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      fchmod(out, 0644) != 0 || close(out) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
    perror(target.c_str());
    if (out >= 0) unlink(temporary.c_str());
    return 1;
  }
  return 0;
}
