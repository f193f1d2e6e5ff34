// libFuzzer target: the tar.gz reader and the bzip2 decompressor on arbitrary
// input. The first byte picks what the rest is:
//   0: a .tar.gz file as downloaded (gzip framing, CRCs and all),
//   1: tar data, gzipped here so that the tar layer is reached at all,
//   2: a .bz2 file.
// Besides not crashing, the readers must keep their promises: an entry is a
// regular file exactly by the type-flag rule, Read never overfills, and an
// error, once given, is given again.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "libs/archive.h"
#include "libs/bzip2.h"
#include "libs/dynlib.h"

namespace {

using namespace marlowkest;

void check(bool ok) {
  if (!ok) std::abort();
}

// Big enough for the tar layer's buffers, small enough that gzip bombs and
// sparse holes do not turn into timeouts.
constexpr size_t kMaxPerEntry = 1 << 20;

// Reads `stream` to its end or to `limit` bytes. On an error, checks that the
// next read repeats it and gives false.
template <class Stream>
bool drain(Stream& stream, std::span<std::byte> buffer, size_t limit) {
  for (size_t total = 0; total < limit;) {
    auto n = stream.Read(buffer);
    if (!n) {
      auto again = stream.Read(buffer);
      check(!again && again.error().message == n.error().message);
      return false;
    }
    check(*n <= buffer.size());
    if (*n == 0) break;
    total += *n;
  }
  return true;
}

std::string gzip(std::span<const uint8_t> data) {
  struct Deflate {
    decltype(&deflateInit2_) init;
    decltype(&deflate) run;
    decltype(&deflateEnd) end;
  };
  static const Deflate api = [] {
    auto library = libs::Library::Open("libz.so.1");
    check(library.has_value());
    return Deflate{*library->Symbol<decltype(&deflateInit2_)>("deflateInit2_"),
                   *library->Symbol<decltype(&deflate)>("deflate"),
                   *library->Symbol<decltype(&deflateEnd)>("deflateEnd")};
  }();
  z_stream z{};
  check(api.init(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                 static_cast<int>(sizeof(z))) == Z_OK);
  std::string out;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    unsigned char chunk[16384];
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = api.run(&z, Z_FINISH);
    check(rc != Z_STREAM_ERROR);
    out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - z.avail_out);
  } while (rc != Z_STREAM_END);
  api.end(&z);
  return out;
}

// The readers open files by path; one memory file serves every run.
struct MemoryFile {
  int fd;
  std::string path;
};

const MemoryFile& memoryFile() {
  static const MemoryFile file = [] {
    int fd = memfd_create("archive_fuzz", 0);
    check(fd >= 0);
    return MemoryFile{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return file;
}

void store(const void* data, size_t size) {
  const int fd = memoryFile().fd;
  check(ftruncate(fd, 0) == 0);
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    check(n > 0);
    done += static_cast<size_t>(n);
  }
}

void fuzzTarGz() {
  auto reader = libs::TarGzReader::Open(memoryFile().path);
  if (!reader) return;
  std::byte buffer[4099];
  for (;;) {
    auto entry = reader->Next();
    if (!entry) {
      auto again = reader->Next();
      check(!again && again.error().message == entry.error().message);
      return;
    }
    if (!*entry) {
      auto again = reader->Next();
      check(again && !*again);
      return;
    }
    const libs::ArchiveEntry& e = **entry;
    check(e.is_regular_file ==
          (e.type_flag == '0' || (e.type_flag == '\0' && !e.name.ends_with('/'))));
    if (!drain(*reader, buffer, kMaxPerEntry)) return;
  }
}

void fuzzBzip2() {
  auto reader = libs::Bzip2Reader::Open(memoryFile().path);
  check(reader.has_value());
  std::byte buffer[8191];
  drain(*reader, buffer, 16 * kMaxPerEntry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      store(rest.data(), rest.size());
      fuzzTarGz();
      break;
    case 1: {
      std::string gz = gzip(rest);
      store(gz.data(), gz.size());
      fuzzTarGz();
      break;
    }
    case 2:
      store(rest.data(), rest.size());
      fuzzBzip2();
      break;
  }
  return 0;
}
