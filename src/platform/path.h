// Path texts: cleaning, joining and splitting by lexical rules alone, and
// where temporary files go. (Files themselves are in file.h.)
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace marlowkest::platform {

// The shortest path naming the same file by lexical processing alone: runs of
// "/" become one, "." elements go, ".." removes the element before it (a
// leading ".." of a relative path stays, one right after the root is
// dropped), and no trailing "/" remains. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// JoinPath's result, NUL-terminated, without allocating for a path of up
// to kInline - 1 bytes; longer ones go to the heap. The inline buffer is no
// bigger, as a deeper stack costs a page fault of its own.
class JoinedPath {
 public:
  JoinedPath(std::string_view a, std::string_view b);
  JoinedPath(const JoinedPath&) = delete;
  JoinedPath& operator=(const JoinedPath&) = delete;

  const char* c_str() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 256;
  std::array<char, kInline> inline_;
  std::string heap_;
  const char* data_;
  std::size_t size_;
};

// The directory part and the last element of a path ("/a/b" -> "/a", "b").
std::pair<std::string, std::string> SplitPath(std::string_view path);

// TMPDIR when it is set and non-empty, else "/tmp".
std::string TempDir();

}  // namespace marlowkest::platform
