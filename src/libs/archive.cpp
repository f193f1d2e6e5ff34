#include "libs/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "libs/dynlib.h"
#include "platform/file.h"

namespace marlowkest::libs {
namespace {

// libarchive's gzip filter does not check the members' CRC-32 and length
// (libarchive 3.6), so a corrupted download would go unnoticed; zlib
// decompresses here and libarchive sees plain tar data.
#define MARLOWKEST_ZLIB_FUNCTIONS(X)      \
  X(inflate_init2, inflateInit2_)         \
  X(inflate_step, inflate)                \
  X(inflate_reset, inflateReset)          \
  X(inflate_get_header, inflateGetHeader) \
  X(inflate_end, inflateEnd)

struct ZlibApi {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_ZLIB_FUNCTIONS)
};

#define MARLOWKEST_ARCHIVE_FUNCTIONS(X)                  \
  X(read_new, archive_read_new)                          \
  X(support_format_tar, archive_read_support_format_tar) \
  X(set_read_callback, archive_read_set_read_callback)   \
  X(set_callback_data, archive_read_set_callback_data)   \
  X(read_open, archive_read_open1)                       \
  X(next_header, archive_read_next_header2)              \
  X(read_data, archive_read_data)                        \
  X(data_skip, archive_read_data_skip)                   \
  X(filter_bytes, archive_filter_bytes)                  \
  X(error_string, archive_error_string)                  \
  X(read_free, archive_read_free)                        \
  X(entry_new, archive_entry_new)                        \
  X(entry_free, archive_entry_free)                      \
  X(entry_pathname, archive_entry_pathname)              \
  X(entry_pathname_utf8, archive_entry_pathname_utf8)    \
  X(entry_filetype, archive_entry_filetype)              \
  X(entry_hardlink, archive_entry_hardlink)              \
  X(entry_size, archive_entry_size)

struct ArchiveApi {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_ARCHIVE_FUNCTIONS)
};

Result<ZlibApi> loadZlib() { return Library::Load<ZlibApi>("libz.so.1"); }

Result<ArchiveApi> loadArchive() { return Library::Load<ArchiveApi>("libarchive.so.13"); }

Result<const ZlibApi*> zlibApi() { return LoadOnce<ZlibApi, loadZlib>(); }
Result<const ArchiveApi*> archiveApi() { return LoadOnce<ArchiveApi, loadArchive>(); }

constexpr size_t kInputSize = size_t{64} * 1024;
constexpr size_t kOutputSize = size_t{64} * 1024;
constexpr size_t kBlock = 512;
// Far above what libarchive accepts for one entry's extended headers (about
// 1 MiB each, a few dozen in a row), low enough that a decompression bomb of
// GNU sparse maps cannot make libarchive allocate without end.
constexpr int64_t kHeaderLimit = int64_t{8} * 1024 * 1024;

// The header checksum of a ustar/v7 block: the octal number in bytes
// 148..155 equals the sum of all bytes with that field counted as spaces.
// Old writers summed signed chars, so both sums are accepted (as libarchive
// and GNU tar do).
bool checksumMatches(const std::array<unsigned char, kBlock>& block) {
  size_t i = 148;
  while (i < 156 && (block[i] == ' ' || block[i] == '\0')) ++i;
  int64_t stored = 0;
  bool digits = false;
  while (i < 156 && block[i] >= '0' && block[i] <= '7') {
    stored = stored * 8 + (block[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    unsigned char byte = (k >= 148 && k < 156) ? ' ' : block[k];
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// What libarchive's view of an entry says its type flag can have been.
// libarchive maps '7', 'S' and unknown flags to regular files, and a
// regular-file flag with a name ending in "/" to a directory.
bool flagFits(char flag, mode_t filetype, bool hardlink) {
  if (hardlink) return flag == '1';
  switch (flag) {
    case '1':
      return false;
    case '2':
      return filetype == AE_IFLNK;
    case '3':
      return filetype == AE_IFCHR;
    case '4':
      return filetype == AE_IFBLK;
    case '5':
    case 'D':  // GNU dump directory
      return filetype == AE_IFDIR;
    case '6':
      return filetype == AE_IFIFO;
    default:
      return filetype == AE_IFREG || filetype == AE_IFDIR;
  }
}

char derivedFlag(mode_t filetype, bool hardlink) {
  if (hardlink) return '1';
  switch (filetype) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

}  // namespace

struct TarGzReader::State {
  const ZlibApi* zlib = nullptr;
  const ArchiveApi* lib = nullptr;
  std::string path;
  platform::File owned;                   // a file opened by path
  const platform::File* input = nullptr;  // what is read: `owned` or the caller's

  z_stream z{};
  gz_header head{};
  bool z_started = false;
  bool input_eof = false;
  bool member_done = false;
  bool stream_end = false;
  std::array<Bytef, kInputSize> in{};

  // The decompressed stream goes to libarchive through two buffers in turn:
  // the one handed out last must stay valid, and the two together keep the
  // most recent tar header block, whose type flag libarchive does not report.
  std::array<std::array<unsigned char, kOutputSize>, 2> out{};
  std::array<int64_t, 2> out_start{0, 0};
  std::array<size_t, 2> out_length{0, 0};
  int current = 0;
  int64_t produced = 0;     // decompressed bytes handed to libarchive
  uint64_t max_output = 0;  // 0: no limit
  uint64_t total_output = 0;

  struct archive* ar = nullptr;
  // The headers are read into an entry of ours: the one archive_read_new
  // makes for archive_read_next_header is not checked when its memory ran
  // out, and reading a header into it then crashes.
  struct archive_entry* read_entry = nullptr;
  bool tar_open = false;
  bool in_entry = false;
  bool at_end = false;
  bool reading_header = false;
  int64_t header_limit = 0;

  // The first error of the gzip layer: libarchive only sees that the read
  // failed and would report something vaguer.
  std::optional<Error> stream_error;
  std::optional<Error> error;  // sticky: every later call gives it again
  // What the read callback threw (memory ran out): it cannot pass through
  // libarchive's frames, so it is thrown on once libarchive has returned.
  std::exception_ptr thrown;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (ar != nullptr) lib->read_free(ar);
    if (read_entry != nullptr) lib->entry_free(read_entry);
    if (z_started) zlib->inflate_end(&z);
  }

  std::unexpected<Error> failStream(Error e) {
    if (!stream_error) stream_error = e;
    return std::unexpected(std::move(e));
  }

  std::unexpected<Error> fail(Error e) {
    error = e;
    return std::unexpected(std::move(e));
  }

  // The error of a libarchive call that did not succeed.
  std::unexpected<Error> failArchive() {
    if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
    if (stream_error) return fail(*stream_error);
    const char* text = lib->error_string(ar);
    return fail(Error{text != nullptr ? LowerInitial(text) : "tar: read failed"});
  }

  // Moves unread input to the front and reads more behind it.
  Result<void> fillInput() {
    if (input_eof) return {};
    if (z.avail_in > 0 && z.next_in != in.data()) memmove(in.data(), z.next_in, z.avail_in);
    auto n =
        platform::ReadSome(*input, std::as_writable_bytes(std::span(in).subspan(z.avail_in)), path);
    if (!n) return failStream(n.error());
    if (*n == 0) input_eof = true;
    z.next_in = in.data();
    z.avail_in += static_cast<uInt>(*n);
    return {};
  }

  void beginMember() {
    head = gz_header{};
    zlib->inflate_get_header(&z, &head);
  }

  std::unexpected<Error> failInflate(int rc) {
    if (rc == Z_MEM_ERROR) return failStream(Error{"gzip: out of memory"});
    std::string reason = z.msg != nullptr ? z.msg : "invalid compressed data";
    if (head.done == 0) return failStream(Error{"gzip: invalid header: " + reason});
    return failStream(Error{"gzip: " + reason});
  }

  // Checks the magic number and reads the first member's header, so that a
  // file that is no gzip stream fails before any tar processing.
  Result<void> startGzip() {
    while (z.avail_in < 2 && !input_eof) {
      if (auto filled = fillInput(); !filled) return filled;
    }
    if (z.avail_in == 0) return failStream(Error{"gzip: unexpected end of input"});
    if (in[0] != 0x1f || (z.avail_in >= 2 && in[1] != 0x8b)) {
      return failStream(Error{"gzip: invalid header"});
    }
    if (z.avail_in < 2) return failStream(Error{"gzip: unexpected end of input"});
    Bytef* unread = z.next_in;
    uInt unread_size = z.avail_in;
    // 16 + 15: gzip wrapper only, largest window.
    int rc = zlib->inflate_init2(&z, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z)));
    z.next_in = unread;
    z.avail_in = unread_size;
    if (rc != Z_OK) return failStream(Error{"gzip: cannot start the decompressor"});
    z_started = true;
    beginMember();
    while (head.done == 0) {
      unsigned char none;
      z.next_out = &none;  // no room: only the header is parsed
      z.avail_out = 0;
      rc = zlib->inflate_step(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done = true;
        break;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        if (input_eof) return failStream(Error{"gzip: unexpected end of input"});
        if (auto filled = fillInput(); !filled) return filled;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return failInflate(rc);
      if (rc == Z_BUF_ERROR) break;  // header done, output needed
    }
    return {};
  }

  // Up to `capacity` decompressed bytes; 0 only at the end of the stream.
  // Past `max_output` bytes in all, the stream fails: a small archive can
  // decompress to almost any size.
  Result<size_t> inflateInto(unsigned char* dst, size_t capacity) {
    auto got = inflateSome(dst, capacity);
    if (!got || max_output == 0) return got;
    if (*got > max_output - total_output) {
      return failStream(
          Error{"gzip: decompressed data larger than " + std::to_string(max_output) + " bytes"});
    }
    total_output += *got;
    return got;
  }

  Result<size_t> inflateSome(unsigned char* dst, size_t capacity) {
    if (stream_error) return std::unexpected(*stream_error);
    size_t got = 0;
    for (;;) {
      if (stream_end) return got;
      if (member_done) {
        while (z.avail_in < 2 && !input_eof) {
          if (auto filled = fillInput(); !filled) return std::unexpected(filled.error());
        }
        if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
          zlib->inflate_reset(&z);
          beginMember();
          member_done = false;
          continue;
        }
        // The end of the file, or bytes after the last member that start no
        // new one: ignored, as gzip(1) ignores trailing garbage.
        stream_end = true;
        return got;
      }
      if (z.avail_in == 0 && !input_eof) {
        if (auto filled = fillInput(); !filled) return std::unexpected(filled.error());
      }
      z.next_out = dst + got;
      z.avail_out = static_cast<uInt>(capacity - got);
      int rc = zlib->inflate_step(&z, Z_NO_FLUSH);
      got = capacity - z.avail_out;
      switch (rc) {
        case Z_STREAM_END:
          member_done = true;
          if (got > 0) return got;
          continue;
        case Z_OK:
          if (got > 0) return got;
          continue;
        case Z_BUF_ERROR:
          if (z.avail_in == 0) {
            if (input_eof) return failStream(Error{"gzip: unexpected end of input"});
            continue;
          }
          return got;
        default:
          return failInflate(rc);
      }
    }
  }

  // libarchive's read callback.
  static la_ssize_t readCallback(struct archive*, void* data, const void** buffer) noexcept {
    auto* self = static_cast<State*>(data);
    try {
      return self->readNext(buffer);
    } catch (...) {
      self->thrown = std::current_exception();
      return ARCHIVE_FATAL;
    }
  }

  // The next piece of the decompressed stream, for libarchive.
  la_ssize_t readNext(const void** buffer) {
    if (reading_header && produced >= header_limit) {
      failStream(Error{"tar: extended headers too large (over 8 MiB for one entry)"});
      return ARCHIVE_FATAL;
    }
    int next = 1 - current;
    auto got = inflateInto(out[next].data(), out[next].size());
    if (!got) return ARCHIVE_FATAL;
    if (*got == 0) {
      *buffer = out[current].data();
      return 0;
    }
    out_start[next] = produced;
    out_length[next] = *got;
    produced += static_cast<int64_t>(*got);
    current = next;
    *buffer = out[next].data();
    return static_cast<la_ssize_t>(*got);
  }

  // Copies the decompressed bytes [start, start + 512) if both buffers still
  // hold them.
  bool recentBlock(int64_t start, std::array<unsigned char, kBlock>& block) const {
    if (start < 0) return false;
    for (size_t k = 0; k < kBlock; ++k) {
      int64_t position = start + static_cast<int64_t>(k);
      bool found = false;
      for (int b = 0; b < 2 && !found; ++b) {
        if (position >= out_start[b] &&
            position < out_start[b] + static_cast<int64_t>(out_length[b])) {
          block[k] = out[b][static_cast<size_t>(position - out_start[b])];
          found = true;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  // The type flag of the header libarchive has just read: right after the
  // header, libarchive has consumed exactly up to the end of its last block.
  // GNU sparse entries are followed by extension blocks or a sparse map, so
  // their header is not found there; libarchive's view is used then.
  char typeFlag(struct archive_entry* entry) const {
    mode_t filetype = lib->entry_filetype(entry);
    bool hardlink = lib->entry_hardlink(entry) != nullptr;
    std::array<unsigned char, kBlock> block;
    int64_t header_end = lib->filter_bytes(ar, 0);
    if (recentBlock(header_end - static_cast<int64_t>(kBlock), block) && checksumMatches(block)) {
      char flag = static_cast<char>(block[156]);
      if (flagFits(flag, filetype, hardlink)) return flag;
    }
    return derivedFlag(filetype, hardlink);
  }

  Result<void> openTar() {
    tar_open = true;
    // archive_read_open in three steps: it goes on to open when setting the
    // callback's data ran out of memory, and crashes there.
    if (lib->set_read_callback(ar, &State::readCallback) != ARCHIVE_OK ||
        lib->set_callback_data(ar, this) != ARCHIVE_OK || lib->read_open(ar) != ARCHIVE_OK) {
      return failArchive();
    }
    return {};
  }

  // Reads the rest of the gzip stream so that the last member's CRC-32 and
  // length are checked even though the tar data ended before them.
  Result<void> drain() {
    int spare = 1 - current;
    for (;;) {
      auto got = inflateInto(out[spare].data(), out[spare].size());
      if (!got) return fail(got.error());
      if (*got == 0) return {};
    }
  }

  Result<std::optional<ArchiveEntry>> next() {
    if (error) return std::unexpected(*error);
    if (at_end) return std::nullopt;
    if (!tar_open) {
      if (auto opened = openTar(); !opened) return std::unexpected(opened.error());
    }
    // Skipping separately keeps the header budget for the headers alone.
    if (in_entry) {
      in_entry = false;
      if (lib->data_skip(ar) != ARCHIVE_OK) return failArchive();
    }
    reading_header = true;
    header_limit = produced + kHeaderLimit;
    int rc = lib->next_header(ar, read_entry);
    reading_header = false;
    if (rc == ARCHIVE_EOF) {
      if (stream_error) return fail(*stream_error);
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
      at_end = true;
      return std::nullopt;
    }
    if (rc == ARCHIVE_WARN) {
      // A name that cannot be converted to the locale's character set is
      // still given as stored; any other warning is a damaged header.
      const char* text = lib->error_string(ar);
      if (text == nullptr ||
          std::string_view(text).find("can't be converted") == std::string_view::npos) {
        return failArchive();
      }
    } else if (rc != ARCHIVE_OK) {
      return failArchive();
    }
    in_entry = true;
    ArchiveEntry result;
    const char* name = lib->entry_pathname(read_entry);
    if (name == nullptr) name = lib->entry_pathname_utf8(read_entry);
    if (name != nullptr) result.name = name;
    result.type_flag = typeFlag(read_entry);
    result.is_regular_file =
        result.type_flag == '0' || (result.type_flag == '\0' && !result.name.ends_with('/'));
    result.size = lib->entry_size(read_entry);
    return result;
  }

  Result<size_t> read(std::span<std::byte> buffer) {
    if (error) return std::unexpected(*error);
    if (!in_entry || buffer.empty()) return 0;
    la_ssize_t n = lib->read_data(ar, buffer.data(), buffer.size());
    if (n < 0) return failArchive();
    return static_cast<size_t>(n);
  }
};

TarGzReader::TarGzReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader> TarGzReader::Open(const std::string& path, uint64_t max_decompressed) {
  auto file = platform::OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  auto state = std::make_unique<State>();
  state->owned = std::move(*file);
  state->input = &state->owned;
  state->path = path;
  state->max_output = max_decompressed;
  return start(std::move(state));
}

Result<TarGzReader> TarGzReader::FromFile(const platform::File& file, std::string path,
                                          uint64_t max_decompressed) {
  auto state = std::make_unique<State>();
  state->input = &file;
  state->path = std::move(path);
  state->max_output = max_decompressed;
  return start(std::move(state));
}

Result<TarGzReader> TarGzReader::start(std::unique_ptr<State> state) {
  auto zlib = zlibApi();
  if (!zlib) return std::unexpected(zlib.error());
  auto lib = archiveApi();
  if (!lib) return std::unexpected(lib.error());
  state->zlib = *zlib;
  state->lib = *lib;
  if (auto started = state->startGzip(); !started) return std::unexpected(started.error());
  state->ar = state->lib->read_new();
  state->read_entry = state->lib->entry_new();
  if (state->ar == nullptr || state->read_entry == nullptr) return Fail("tar: out of memory");
  if (state->lib->support_format_tar(state->ar) != ARCHIVE_OK) {
    return std::unexpected(state->failArchive().error());
  }
  return TarGzReader(std::move(state));
}

Result<std::optional<ArchiveEntry>> TarGzReader::Next() {
  if (!state_) return Fail("tar: reader was moved from");
  return state_->next();
}

Result<size_t> TarGzReader::Read(std::span<std::byte> buffer) {
  if (!state_) return Fail("tar: reader was moved from");
  return state_->read(buffer);
}

}  // namespace marlowkest::libs
