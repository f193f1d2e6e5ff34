// Which installed Debian package a file belongs to, from dpkg's own lists.
#pragma once

#include <optional>
#include <string>

namespace marlowkest::platform {

// The name of the package (without an architecture qualifier) whose list
// of files in `info_dir` ("<package>.list", one path a line, as in
// /var/lib/dpkg/info) names the file `path`, or nothing. Paths are compared
// by the file they reach, so a list that names it through a linked
// directory (/bin for /usr/bin) counts too. A missing or unreadable list
// counts as none.
std::optional<std::string> OwningPackage(const std::string& path, const std::string& info_dir);

}  // namespace marlowkest::platform
