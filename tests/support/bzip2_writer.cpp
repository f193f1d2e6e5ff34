#include "support/bzip2_writer.h"

#include <bzlib.h>

#include <stdexcept>

#include "libs/dynlib.h"

namespace marlowkest::testing {

std::string Bzip2(std::string_view data, int block_size) {
  using Compress = decltype(&BZ2_bzBuffToBuffCompress);
  static const Compress compress = [] {
    auto library = libs::Library::Open("libbz2.so.1.0");
    if (!library) throw std::runtime_error(library.error().message);
    auto symbol = library->Symbol<Compress>("BZ2_bzBuffToBuffCompress");
    if (!symbol) throw std::runtime_error(symbol.error().message);
    return *symbol;
  }();
  // The library's bound on its output: 1% and 600 bytes over the input.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  std::string in(data);  // the library takes a pointer to non-const
  if (compress(out.data(), &length, in.data(), static_cast<unsigned>(in.size()), block_size, 0,
               0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  }
  out.resize(length);
  return out;
}

}  // namespace marlowkest::testing
