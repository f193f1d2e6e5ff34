#include "libs/bzip2.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include "libs/dynlib.h"
#include "platform/file.h"

namespace marlowkest::libs {
namespace {

#define MARLOWKEST_BZIP2_FUNCTIONS(X)      \
  X(decompress_init, BZ2_bzDecompressInit) \
  X(decompress, BZ2_bzDecompress)          \
  X(decompress_end, BZ2_bzDecompressEnd)

struct Bzip2Api {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_BZIP2_FUNCTIONS)
};

Result<Bzip2Api> loadBzip2() { return Library::Load<Bzip2Api>("libbz2.so.1.0"); }

Result<const Bzip2Api*> bzip2Api() { return LoadOnce<Bzip2Api, loadBzip2>(); }

constexpr size_t kInputSize = size_t{64} * 1024;

}  // namespace

struct Bzip2Reader::State {
  const Bzip2Api* api = nullptr;
  std::string path;
  platform::File owned;  // when opened by path
  const platform::File* input = nullptr;

  bz_stream bz{};
  bool in_stream = false;
  int streams_done = 0;
  bool input_eof = false;
  bool at_end = false;
  std::array<char, kInputSize> in{};
  std::optional<Error> error;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (in_stream) api->decompress_end(&bz);
  }

  std::unexpected<Error> fail(Error e) {
    error = e;
    return std::unexpected(std::move(e));
  }

  Result<void> fillInput() {
    if (bz.avail_in > 0 && bz.next_in != in.data()) memmove(in.data(), bz.next_in, bz.avail_in);
    auto n = platform::ReadSome(*input, std::as_writable_bytes(std::span(in).subspan(bz.avail_in)),
                                path);
    if (!n) return fail(n.error());
    if (*n == 0) input_eof = true;
    bz.next_in = in.data();
    bz.avail_in += static_cast<unsigned>(*n);
    return {};
  }

  Result<size_t> read(std::span<std::byte> buffer) {
    if (error) return std::unexpected(*error);
    // libbz2 counts in unsigned int.
    if (buffer.size() > (1u << 30)) buffer = buffer.first(1u << 30);
    size_t got = 0;
    while (got < buffer.size() && !at_end) {
      if (bz.avail_in == 0 && !input_eof) {
        if (auto filled = fillInput(); !filled) return std::unexpected(filled.error());
      }
      if (!in_stream) {
        if (bz.avail_in == 0 && input_eof) {
          if (streams_done == 0) return fail(Error{"unexpected end of bzip2 data"});
          at_end = true;
          break;
        }
        char* unread = bz.next_in;
        unsigned unread_size = bz.avail_in;
        int rc = api->decompress_init(&bz, 0, 0);
        if (rc != BZ_OK) {
          return fail(Error{rc == BZ_MEM_ERROR ? "bzip2: out of memory"
                                               : "bzip2: cannot start the decompressor"});
        }
        bz.next_in = unread;
        bz.avail_in = unread_size;
        in_stream = true;
      }
      bz.next_out = reinterpret_cast<char*>(buffer.data()) + got;
      bz.avail_out = static_cast<unsigned>(buffer.size() - got);
      int rc = api->decompress(&bz);
      got = buffer.size() - bz.avail_out;
      switch (rc) {
        case BZ_OK:
          if (bz.avail_in == 0 && input_eof && bz.avail_out > 0) {
            return fail(Error{"unexpected end of bzip2 data"});
          }
          break;
        case BZ_STREAM_END:
          api->decompress_end(&bz);
          in_stream = false;
          ++streams_done;
          break;
        case BZ_DATA_ERROR_MAGIC:
          if (streams_done > 0) {
            // Bytes after a complete stream that start no new one.
            api->decompress_end(&bz);
            in_stream = false;
            at_end = true;
            break;
          }
          return fail(Error{"bzip2 data invalid: not bzip2 data (bad magic number)"});
        case BZ_DATA_ERROR:
          return fail(Error{"bzip2 data invalid: data integrity (CRC) error in data"});
        case BZ_MEM_ERROR:
          return fail(Error{"bzip2: out of memory"});
        default:
          return fail(Error{"bzip2: decompression failed (error " + std::to_string(rc) + ")"});
      }
      if (got > 0) break;
    }
    return got;
  }
};

Bzip2Reader::Bzip2Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Bzip2Reader::Bzip2Reader(Bzip2Reader&&) noexcept = default;
Bzip2Reader& Bzip2Reader::operator=(Bzip2Reader&&) noexcept = default;
Bzip2Reader::~Bzip2Reader() = default;

Result<Bzip2Reader> Bzip2Reader::Open(const std::string& path) {
  auto file = platform::OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  auto reader = create(path);
  if (!reader) return reader;
  reader->state_->owned = std::move(*file);
  reader->state_->input = &reader->state_->owned;
  return reader;
}

Result<Bzip2Reader> Bzip2Reader::FromFile(const platform::File& file, std::string path) {
  auto reader = create(std::move(path));
  if (!reader) return reader;
  reader->state_->input = &file;
  return reader;
}

Result<Bzip2Reader> Bzip2Reader::create(std::string path) {
  auto api = bzip2Api();
  if (!api) return std::unexpected(api.error());
  auto state = std::make_unique<State>();
  state->api = *api;
  state->path = std::move(path);
  return Bzip2Reader(std::move(state));
}

Result<size_t> Bzip2Reader::Read(std::span<std::byte> buffer) {
  if (!state_) return Fail("bzip2: reader was moved from");
  return state_->read(buffer);
}

}  // namespace marlowkest::libs
