/*
 * Makes one stat call and reduces its answer to a kind and a time, or hands back errno, so a
 * dangling link fails like a missing file.
 */
#include "platform/file_status.h"

#include <errno.h>
#include <sys/stat.h>

namespace marlowkest::platform {

std::expected<FileStatus, int> StatusOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  FileStatus status;
  status.kind = S_ISDIR(st.st_mode)   ? FileKind::kDirectory
                : S_ISREG(st.st_mode) ? FileKind::kRegular
                                      : FileKind::kOther;
  status.modified = st.st_mtime;
  return status;
}

}  // namespace marlowkest::platform
