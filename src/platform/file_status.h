// What the file system holds at a path, asked without opening it. Apart from
// file.h, because a lookup asks it too.
#pragma once

#include <ctime>
#include <expected>
#include <string>

namespace marlowkest::platform {

enum class FileKind { kDirectory, kRegular, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::time_t modified = 0;  // the modification time, in whole seconds
};

// What `path` names, its symbolic links followed; the errno when nothing
// can be found there.
std::expected<FileStatus, int> StatusOf(const std::string& path);

}  // namespace marlowkest::platform
