// The trie file that db-update keeps beside the database it installs
// (mmdb/trie_file.h), so that a long filter maps it instead of building
// it. It only makes such a filter start sooner: nothing here fails an
// update. A trie that cannot be built or written is not there (an old one
// that is known to belong to no database is removed), no replacement file
// of it stays, and a verbose line says why: "Not writing <path>: <reason>".
#pragma once

#include <cstdint>

#include "base/output.h"
#include "platform/file.h"
#include "platform/install.h"
#include "platform/private_dir.h"

namespace marlowkest::dbupdate {

// Removes the hidden replacement files of the trie file that an interrupted
// run left beside `database.real` (the caller holds its lock).
void RemoveStaleTrieReplacements(const platform::InstallTarget& database);

// Writes the trie file of the database that InstallFile has just put at
// `database`, as `installed` says, from `copy`: the very file that was
// checked and installed, read through its descriptor. The new file is
// made in `work` and installed beside `database.real` with the database's
// owner, group and mode, less any write permission of group and others.
void WriteTrieFile(const platform::InstallTarget& database, const platform::TempFile& copy,
                   const platform::InstalledFile& installed, platform::PrivateDir& work,
                   Output& out);

// For a run that finds the database up to date: reads the installed
// database (at most `max_size` bytes) through the directory that the walk
// reached and writes its trie file, as WriteTrieFile does, when there is
// none, or the one there does not belong to it or is less trusted than it
// (another owner, writable by group or others). A trie file that belongs
// is left as it is, and so is one that cannot be checked (the database
// cannot be read, say). The new file is made in a private directory in
// `temp_dir`.
void RefreshTrieFile(const platform::InstallTarget& database, std::uint64_t max_size,
                     const std::string& temp_dir, Output& out);

}  // namespace marlowkest::dbupdate
