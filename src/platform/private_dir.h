// A directory of one run's own, for files that must not meet another
// user's or another run's: made with mkdtemp (mode 0700) in the temporary
// directory, so no one else can create, replace or rewrite anything in it,
// and removed with its files when the object goes or a signal ends the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cleanup.h"
#include "platform/file.h"

namespace marlowkest::platform {

class PrivateDir {
 public:
  // Makes "<parent>/marlowkest-XXXXXX", after sweeping `parent` of the
  // directories earlier runs abandoned (SweepStale). Errors read
  // "mkdir <parent>/marlowkest-XXXXXX: <reason>".
  static Result<PrivateDir> Create(const std::string& parent);

  // Removes, in `parent`, the private directories of earlier runs of this
  // user that ended without removing theirs (killed with SIGKILL, or a
  // machine that lost power). A directory counts as abandoned when no
  // running process holds its lock; directories of other users and
  // anything that is not a directory are never touched.
  static void SweepStale(const std::string& parent);

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

  // Creates a file in the directory exclusively, with `mode`, and registers
  // it to be removed when a signal ends the run.
  Result<File> CreateFile(std::string_view name, int mode);
  // A uniquely named file: `prefix` and nine random digits.
  Result<TempFile> CreateUnique(std::string_view prefix, int mode);
  // Removes a file made here, now.
  void Remove(const std::string& path);

  PrivateDir(PrivateDir&&) noexcept;
  PrivateDir& operator=(PrivateDir&&) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Removes every file made here, then the directory.
  ~PrivateDir();

 private:
  PrivateDir() = default;
  void track(const std::string& path);

  std::string path_;
  // Held locked while the run lives: how a later run tells an abandoned
  // directory from one in use.
  File lock_;
  RemoveOnSignal dir_guard_;
  struct Tracked {
    std::string path;
    RemoveOnSignal guard;
  };
  std::vector<Tracked> files_;
};

}  // namespace marlowkest::platform
