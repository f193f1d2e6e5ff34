// bzip2 data for tests, made by the library the program loads, loaded the
// same way.
#pragma once

#include <string>
#include <string_view>

namespace marlowkest::testing {

// One bzip2 stream holding `data`, in blocks of `block_size` × 100 kB (1-9).
std::string Bzip2(std::string_view data, int block_size = 9);

}  // namespace marlowkest::testing
