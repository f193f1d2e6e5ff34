// Streaming reader of gzip-compressed tar archives (.tar.gz).
//
// The gzip layer is zlib (every member's CRC-32 and length are checked, and
// several members in a row read as one stream, RFC 1952); the tar layer is
// libarchive with only the tar format enabled (ustar, pax extended headers and
// GNU long names applied, so an entry's name is its full path). Both libraries
// are loaded at run time, the first time an archive is opened.
//
// Memory stays bounded whatever the archive says: data is decompressed
// through fixed buffers, entries not read are skipped by reading through them,
// and libarchive caps the size of extended headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace marlowkest::libs {

struct ArchiveEntry {
  // The tar header's type flag as written: '0' regular file, '\0' the old
  // form of it, '1' hard link, '2' symbolic link, '5' directory, and so on.
  // Taken from the entry's own header block; where that block cannot be
  // identified (GNU sparse entries), derived from what libarchive reports,
  // which gives '0' for any regular file.
  char type_flag = '0';
  // Full path as stored, with extended names applied; not cleaned.
  std::string name;
  // Type flag '0', or '\0' with a name that does not end in "/".
  bool is_regular_file = false;
  // Data size in bytes as the header gives it.
  int64_t size = 0;
};

class TarGzReader {
 public:
  // Opens the file and reads its gzip header. Fails with "open <path>:
  // <reason>" when the file cannot be opened, "gzip: unexpected end of input"
  // for an empty file and "gzip: invalid header" for data that is no gzip
  // stream. With `max_decompressed`, reading fails once the decompressed
  // stream grows past that many bytes: "gzip: decompressed data larger than
  // <n> bytes".
  static Result<TarGzReader> Open(const std::string& path, uint64_t max_decompressed = 0);

  // The same, reading what `file` holds from where it stands; the file
  // stays the caller's and must outlive the reader. `path` names it in read
  // errors.
  static Result<TarGzReader> FromFile(const platform::File& file, std::string path,
                                      uint64_t max_decompressed = 0);

  // The next entry, skipping whatever of the current one was not read, or
  // std::nullopt at the end of the archive (after the whole gzip stream has
  // been read and checked). A damaged header, a stream that ends too early and
  // a decompression failure are errors. After an error every call gives it
  // again.
  Result<std::optional<ArchiveEntry>> Next();

  // Reads the current entry's data into `buffer`: the number of bytes stored,
  // 0 at the entry's end (and before the first entry, after the last one, or
  // for an empty buffer). Fails as Next does, and after an error every call
  // gives it again.
  Result<size_t> Read(std::span<std::byte> buffer);

  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;
  ~TarGzReader();

 private:
  struct State;
  explicit TarGzReader(std::unique_ptr<State> state);
  static Result<TarGzReader> start(std::unique_ptr<State> state);

  // Kept behind a pointer: zlib and libarchive hold its address.
  std::unique_ptr<State> state_;
};

}  // namespace marlowkest::libs
