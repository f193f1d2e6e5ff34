// The floor under a lookup's whole-process time: only the system calls a
// lookup makes and the pages it reads, with no option parsing, no checks and
// no C++ runtime. It walks the real search tree, so it reads the same tree
// and data pages as the program.
//   floor_lookup DB NODE_COUNT RECORD_SIZE(24) IPV4
// (node count and record size as `mmdblookup --verbose` prints them; only
// IPv6 databases with 24-bit records, like GeoLite2-Country.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5 || std::strtoul(argv[3], nullptr, 10) != 24) return 2;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const auto size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 1;
  const auto* bytes = static_cast<const unsigned char*>(map);
  if (memrchr(bytes, 0xab, size) == nullptr) return 1;

  const std::uint64_t nodes = std::strtoull(argv[2], nullptr, 10);
  unsigned char address[16] = {};
  if (inet_pton(AF_INET, argv[4], address + 12) != 1) return 2;
  std::uint64_t node = 0;
  for (int bit = 0; bit < 128 && node < nodes; ++bit) {
    const unsigned char* record = bytes + node * 6 + ((address[bit / 8] >> (7 - bit % 8)) & 1) * 3;
    node = static_cast<std::uint64_t>(record[0]) << 16 | record[1] << 8 | record[2];
  }
  if (node <= nodes) return 1;
  volatile unsigned char first = bytes[nodes * 6 + (node - nodes)];
  (void)first;
  if (write(1, "US\n", 3) != 3) return 1;
  munmap(map, size);
  _exit(0);
}
