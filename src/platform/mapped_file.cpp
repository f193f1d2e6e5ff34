#include "platform/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace marlowkest::platform {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer forever; it has no effect on regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));

  struct stat status;
  if (::fstat(fd, &status) != 0) {
    Error error = SystemError("stat", path, errno);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // Devices, pipes and sockets report size 0 too, and mapping zero bytes is
  // refused with EINVAL; the same text serves all of them.
  if (status.st_size <= 0 ||
      static_cast<std::uint64_t>(status.st_size) > static_cast<std::uint64_t>(SIZE_MAX)) {
    ::close(fd);
    return Fail(SystemReason(EINVAL));
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    std::string reason = SystemReason(errno);
    ::close(fd);
    return Fail(std::move(reason));
  }
  MappedFile file(static_cast<const std::byte*>(address), size);
  if (::close(fd) != 0) {
    Error error = SystemError("close", path, errno);
    file.Close();
    return std::unexpected(std::move(error));
  }
  return file;
}

void MappedFile::Close() {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace marlowkest::platform
