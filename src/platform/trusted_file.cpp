#include "platform/trusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// Asks for huge pages for the memory at `data` that nothing has touched
// yet, where the system gives them on request: faulting in a few
// megabytes page by page took longer than reading the file (4.9 against
// 2.8 ms for 7.3 MiB, 1.3 ms in huge pages). Without them, the same pages
// as before.
void adviseHugePages(std::byte* data, std::size_t size) {
  constexpr std::size_t kPage = 4096;
  // The whole pages inside [data, data + size).
  const std::size_t before = (kPage - reinterpret_cast<std::uintptr_t>(data) % kPage) % kPage;
  if (size <= before) return;
  const std::size_t length = (size - before) / kPage * kPage;
  if (length > 0) ::madvise(data + before, length, MADV_HUGEPAGE);
}

// Reads at most this much a call, so that a cancelled run does not wait
// for the rest.
constexpr std::size_t kPiece = std::size_t{1} << 20;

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
  return TrustedFile{std::move(file), candidate.size};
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

std::optional<std::vector<std::byte>> ReadTrustedFile(const TrustedFile& file,
                                                      const std::atomic<bool>& cancel) {
  // One byte more than fstat said, to see a file that grew.
  std::vector<std::byte> bytes;
  bytes.reserve(file.size + 1);
  adviseHugePages(bytes.data(), file.size + 1);
  bytes.resize(file.size + 1);
  std::size_t have = 0;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t want = std::min(bytes.size() - have, kPiece);
    const ssize_t got = ::read(file.file.fd(), bytes.data() + have, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have == bytes.size()) return std::nullopt;
  }
  if (have != file.size) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

}  // namespace marlowkest::platform
