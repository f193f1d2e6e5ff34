// What the tests of db-update ask of the trie file it keeps beside a
// database (mmdb/trie_file.h).
#pragma once

#include <string>

namespace marlowkest::testing {

// The trie file of the database at `database`: beside the file that its
// links lead to, named as that file is with the trie file's suffix.
std::string TrieFileOf(const std::string& database);

// What keeps the trie file of the database at `database` from being the
// one a filter takes, or "" when nothing does: there is none, it is no
// regular file, TrieFromFile refuses it for the database as the file
// system has it now (its modification time with it), or it is not as
// trusted as the database (another owner or group, or a mode other than
// the database's without the write permission of group and others).
std::string TrieFileProblem(const std::string& database);

}  // namespace marlowkest::testing
