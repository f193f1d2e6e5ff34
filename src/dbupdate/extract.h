#pragma once

#include <string>

#include "base/error.h"
#include "base/output.h"
#include "dbupdate/config.h"
#include "platform/private_dir.h"

namespace marlowkest::dbupdate {

// Reads the gzip-compressed tar archive in `archive` (at `archive_path`,
// which names it in messages) from its start to its end, checking all of
// it against `limits`, and makes a test copy in `work` of every regular-file entry whose
// path in `dir` ends in "GeoLite2-Country.mmdb", each of which must open as
// a database that answers country queries. Only when the whole archive and
// every such entry pass does it give the test copy of the last of them,
// open, for the caller to install: the very descriptor that was checked.
// An archive without such an entry is a failure.
//
// A test copy that cannot be created gives an error of the log-line kind.
Result<platform::TempFile> ExtractDatabaseFile(const std::string& dir,
                                               const platform::File& archive,
                                               const std::string& archive_path,
                                               platform::PrivateDir& work,
                                               const ArchiveLimits& limits, Output& out);

}  // namespace marlowkest::dbupdate
