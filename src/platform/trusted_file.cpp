#include "platform/trusted_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace marlowkest::platform {
namespace {

// Whether the file that `candidate` describes may be taken as the trusted
// one's: anyone who could have made it or could change it could change
// the trusted file too.
bool asTrusted(const OpenedFileStatus& candidate, const OpenedFileStatus& trusted,
               std::size_t most) {
  return S_ISREG(candidate.mode) && candidate.device == trusted.device &&
         candidate.owner == trusted.owner && (candidate.mode & (S_IWGRP | S_IWOTH)) == 0 &&
         candidate.size <= most;
}

}  // namespace

std::optional<TrustedFile> OpenFileAsTrusted(const char* path, const OpenedFileStatus& trusted,
                                             std::size_t most) {
  // O_NOFOLLOW: a link at the path is refused rather than read. O_NONBLOCK:
  // a named pipe there opens at once, with no writer, and is refused below.
  File file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return std::nullopt;
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) return std::nullopt;
  const OpenedFileStatus candidate = StatusFromStat(status);
  if (!asTrusted(candidate, trusted, most)) return std::nullopt;
  return TrustedFile{std::move(file), candidate.size, path};
}

std::optional<TrustedFile> OpenTrustedFileBeside(const std::string& path, std::string_view suffix,
                                                 const OpenedFileStatus& trusted,
                                                 std::size_t most) {
  // Beside the file itself, where whoever installs it through a link puts
  // the files that go with it.
  std::string beside = path;
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    beside = real;
    std::free(real);
  }
  beside += suffix;
  return OpenFileAsTrusted(beside.c_str(), trusted, most);
}

std::optional<MappedFile> MapTrustedFile(const TrustedFile& file) {
  auto mapped = MappedFile::FromDescriptor(file.file.fd(), file.path);
  if (!mapped || mapped->bytes().size() != file.size) return std::nullopt;
  return std::move(*mapped);
}

}  // namespace marlowkest::platform
