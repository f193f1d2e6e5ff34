// Streaming bzip2 decompression over libbz2, loaded at run time.
//
// Several bzip2 streams in a row decompress as one, and bytes after the last
// stream that start no new one are ignored, both as `bzip2 -d` does. Memory
// is constant: libbz2's block buffers and one input buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace marlowkest::libs {

class Bzip2Reader {
 public:
  // Decompresses the file at `path`, which is closed with the reader. Fails
  // with "open <path>: <reason>" when it cannot be opened.
  static Result<Bzip2Reader> Open(const std::string& path);

  // Decompresses what is read from `file` from where it stands; the file
  // stays the caller's and must outlive the reader. `path` names it in read
  // errors.
  static Result<Bzip2Reader> FromFile(const platform::File& file, std::string path);

  // Up to buffer.size() decompressed bytes; 0 at the end of the data (or for
  // an empty buffer). Data that is not bzip2 or is damaged fails with
  // "bzip2 data invalid: <what>", data that breaks off with "unexpected end of
  // bzip2 data". After an error every call gives it again.
  Result<size_t> Read(std::span<std::byte> buffer);

  Bzip2Reader(Bzip2Reader&&) noexcept;
  Bzip2Reader& operator=(Bzip2Reader&&) noexcept;
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;
  ~Bzip2Reader();

 private:
  struct State;
  explicit Bzip2Reader(std::unique_ptr<State> state);
  static Result<Bzip2Reader> create(std::string path);

  // Kept behind a pointer: libbz2 holds the stream's address.
  std::unique_ptr<State> state_;
};

}  // namespace marlowkest::libs
