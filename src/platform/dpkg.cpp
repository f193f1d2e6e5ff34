/*
 * Finds the package that owns a file by searching the `.list` files of a directory. OwningPackage
 * stats the file once and tries the lists in directory order until listNames meets a line that
 * reaches the same device and inode. Comparing the last path element first saves a stat for lines
 * with another name.
 */
#include "platform/dpkg.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "platform/path.h"

namespace marlowkest::platform {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct CloseFile {
  void operator()(FILE* file) const { fclose(file); }
};

bool sameFile(const char* path, const struct stat& file) {
  struct stat st;
  return ::stat(path, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// Whether the list at `list_path` names `file`, whose last path element is
// `name`: only lines that end in that name are looked at more closely.
bool listNames(const std::string& list_path, std::string_view name, const struct stat& file) {
  std::unique_ptr<FILE, CloseFile> list(fopen(list_path.c_str(), "re"));
  if (!list) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  bool found = false;
  for (ssize_t n; !found && (n = getline(&buffer, &capacity, list.get())) > 0;) {
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    // For the name `ls`, `/usr/bin/ls` passes but `/opt/tools` does not, as no slash comes before
    // the match. The size test keeps the index from wrapping below zero.
    if (!line.ends_with(name) || line.size() == name.size() ||
        line[line.size() - name.size() - 1] != '/') {
      continue;
    }
    // Ends the path where the newline was, as stat needs a C string; without a newline this
    // rewrites getline's own terminator.
    buffer[line.size()] = '\0';
    found = sameFile(buffer, file);
  }
  free(buffer);
  return found;
}

}  // namespace

std::optional<std::string> OwningPackage(const std::string& path, const std::string& info_dir) {
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  const std::string name = SplitPath(path).second;
  std::unique_ptr<DIR, CloseDir> dir(opendir(info_dir.c_str()));
  if (!dir) return std::nullopt;
  constexpr std::string_view kSuffix = ".list";
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view list = entry->d_name;
    if (!list.ends_with(kSuffix) || list.size() == kSuffix.size()) continue;
    if (listNames(JoinPath(info_dir, std::string(list)), name, file)) {
      const std::string_view package = list.substr(0, list.size() - kSuffix.size());
      // `libc6:amd64.list` gives `libc6`; without a colon, find returns npos and the whole name is
      // kept.
      return std::string(package.substr(0, package.find(':')));
    }
  }
  return std::nullopt;
}

}  // namespace marlowkest::platform
