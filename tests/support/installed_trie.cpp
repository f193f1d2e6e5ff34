/*
 * Works out where a database's trie file lies and checks it in stages: existence, file type, owner
 * and group, mode, and last its content against the opened database. The first stage that fails
 * returns its message, so the two files are read after the file-system facts have passed.
 */
#include "support/installed_trie.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "support/process.h"

namespace marlowkest::testing {

std::string TrieFileOf(const std::string& database) {
  char real[PATH_MAX];
  // When realpath fails, as for a database that does not exist, the path is used as given.
  const std::string file = realpath(database.c_str(), real) != nullptr ? real : database;
  return file + std::string(mmdb::kTrieFileSuffix);
}

std::string TrieFileProblem(const std::string& database) {
  const std::string trie = TrieFileOf(database);
  struct stat db, st;
  if (stat(database.c_str(), &db) != 0) return database + ": " + std::strerror(errno);
  // lstat does not follow a link in the trie's place, so the next check refuses one.
  if (lstat(trie.c_str(), &st) != 0) return trie + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return trie + " is no regular file";
  if (st.st_uid != db.st_uid || st.st_gid != db.st_gid) {
    return trie + " belongs to " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
           ", the database to " + std::to_string(db.st_uid) + ":" + std::to_string(db.st_gid);
  }
  // A database of mode 0664 asks for a trie of 0644.
  const unsigned expected_mode = db.st_mode & 0755;
  if ((st.st_mode & 07777) != expected_mode) {
    char modes[64];
    snprintf(modes, sizeof modes, " has the mode %04o, not %04o", st.st_mode & 07777,
             expected_mode);
    return trie + modes;
  }
  auto reader = mmdb::Reader::Open(database);
  if (!reader) return reader.error().message;
  const std::string bytes = ReadFile(trie);
  std::vector<std::byte> file(bytes.size());
  std::memcpy(file.data(), bytes.data(), bytes.size());
  const mmdb::DatabaseIdentity identity =
      mmdb::IdentityOf(*reader, db.st_mtim.tv_sec, static_cast<std::uint32_t>(db.st_mtim.tv_nsec));
  if (mmdb::TrieFromFile(std::move(file), *reader, identity, false) == nullptr) {
    return trie + " does not belong to " + database;
  }
  return "";
}

}  // namespace marlowkest::testing
