#include "platform/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/upcalls.h"

namespace marlowkest::platform {
namespace {

// What the fault handler needs, set before it is installed: the guarded
// mappings, and which of them faulted (for a thread that exits for a fault
// that another met).
struct GuardedMapping {
  const std::byte* data;
  std::size_t size;
  std::string_view path;
};
constinit GuardedMapping guarded[MappedFile::kGuards]{};
constinit std::atomic<int> faulted{0};

[[noreturn]] void exitAfterReadFault() {
  const GuardedMapping& mapping = guarded[faulted.load()];
  const Upcalls* calls = RegisteredUpcalls();
  if (calls != nullptr && calls->write_pending != nullptr) calls->write_pending();
  constexpr std::string_view kBefore = "Error: read ";
  constexpr std::string_view kAfter =
      ": the file was truncated or could not be read while in use\n";
  iovec pieces[] = {
      {const_cast<char*>(kBefore.data()), kBefore.size()},
      {const_cast<char*>(mapping.path.data()), mapping.path.size()},
      {const_cast<char*>(kAfter.data()), kAfter.size()},
  };
  (void)!::writev(1, pieces, 3);
  _exit(1);
}

void onReadFault(int signal, siginfo_t* info, void*) {
  const auto* at = static_cast<const std::byte*>(info->si_addr);
  for (int guard = 0; guard < MappedFile::kGuards; ++guard) {
    if (at >= guarded[guard].data && at < guarded[guard].data + guarded[guard].size) {
      faulted.store(guard);
      exitAfterReadFault();
    }
  }
  // Not ours: the default action, once this handler returns and the access
  // faults again.
  ::signal(signal, SIG_DFL);
}

}  // namespace

OpenedFileStatus StatusFromStat(const struct ::stat& status) {
  return {.device = status.st_dev,
          .inode = status.st_ino,
          .owner = status.st_uid,
          .mode = status.st_mode,
          .size = static_cast<std::uint64_t>(status.st_size),
          .modified_seconds = status.st_mtim.tv_sec,
          .modified_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

Result<MappedFile> MappedFile::Open(const char* path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer forever; it has no effect on regular files.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  auto file = FromDescriptor(fd, path);
  if (::close(fd) != 0 && file) {
    Error error = SystemError("close", path, errno);
    file->Close();
    return std::unexpected(std::move(error));
  }
  return file;
}

Result<MappedFile> MappedFile::FromDescriptor(int fd, std::string_view path) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::unexpected(SystemError("stat", path, errno));
  // Devices, pipes and sockets report size 0 too, and mapping zero bytes is
  // refused with EINVAL; the same text serves all of them.
  if (status.st_size <= 0 ||
      static_cast<std::uint64_t>(status.st_size) > static_cast<std::uint64_t>(SIZE_MAX)) {
    return Fail(SystemReason(EINVAL));
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Fail(SystemReason(errno));
  return MappedFile(static_cast<const std::byte*>(address), size, StatusFromStat(status));
}

void MappedFile::ExitOnReadFault(std::string_view path, int guard) const {
  guarded[guard] = {data_, size_, path};
  struct sigaction action {};
  action.sa_sigaction = onReadFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

void MappedFile::ExitAsOnReadFault() { exitAfterReadFault(); }

void MappedFile::Close() {
  if (data_ != nullptr) {
    for (GuardedMapping& mapping : guarded) {
      if (mapping.data == data_) mapping = {};
    }
    ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace marlowkest::platform
