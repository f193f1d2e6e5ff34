// A directory of one run's own, for files that must not meet another
// user's or another run's: made with mode 0700 in the temporary directory,
// so no one else can create, replace or rewrite anything in it, and removed
// with its files when the object goes or a signal ends the run.
//
// Everything after its creation goes through the directory's descriptor,
// never its path: whoever may write the temporary directory (one without
// the sticky bit, say) can rename the directory away and put another under
// its name, and the run then still works in the one it made.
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
  // Makes "<parent>/marlowkest-XXXXXX" (six letters and digits, as
  // mkdtemp makes them), after sweeping `parent` of the directories earlier
  // runs abandoned (SweepStale), and marks it as a run's. Errors read
  // "mkdir <parent>/marlowkest-XXXXXX: <reason>".
  static Result<PrivateDir> Create(const std::string& parent);

  // Removes, in `parent`, the private directories of earlier runs of this
  // user that ended without removing theirs (killed with SIGKILL, or a
  // machine that lost power). Only what a run can be shown to have made is
  // taken: a directory (not a link) named "marlowkest-" and six letters or
  // digits, owned by this user and closed to others, holding the mark a run
  // puts in it (a regular file of this user's, not a link), and whose lock
  // no running process holds. Everything else stays as it is.
  static void SweepStale(const std::string& parent);

  // The mark, made in the directory once the run holds its lock.
  static constexpr std::string_view kMarkName = ".marlowkest-run";

  // Where the directory was made, for messages: after a swap that path may
  // name another directory, so nothing is ever opened through it.
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

  // Creates a file in the directory exclusively, with `mode`, and registers
  // it to be removed when a signal ends the run. Errors name the path.
  Result<File> CreateFile(std::string_view name, int mode);
  // A uniquely named file: `prefix` and nine random digits, made and
  // registered as CreateFile makes one; errors as CreateUnique's.
  Result<TempFile> CreateUnique(std::string_view prefix, int mode);
  // Removes a file made here (named by the path it was given), now; one
  // that cannot be removed now goes with the directory.
  void Remove(const std::string& path);

  PrivateDir(PrivateDir&&) noexcept;
  PrivateDir& operator=(PrivateDir&&) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Removes every file made here, then the directory, when its name still
  // leads to it.
  ~PrivateDir();

 private:
  PrivateDir() = default;
  void track(std::string name, std::string path);

  std::string path_;
  std::string name_;
  File parent_;
  // Held locked while the run lives: how a later run tells an abandoned
  // directory from one in use.
  File dir_;
  RemoveOnSignal dir_guard_;
  RemoveOnSignal mark_guard_;
  struct Tracked {
    std::string name;
    std::string path;
    RemoveOnSignal guard;
  };
  std::vector<Tracked> files_;
};

}  // namespace marlowkest::platform
