#include "libs/dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

// Declared for their types only: no library defines them, so binding them
// fails as it would against a library too old to have them.
extern "C" void marlowkest_absent_first();
extern "C" void marlowkest_absent_second();

namespace marlowkest::libs {
namespace {

// Two functions of one type: a member bound to the other's symbol would
// still be called without a complaint, and answer wrongly.
#define MARLOWKEST_CHECKSUM_FUNCTIONS(X) \
  X(crc, crc32)                          \
  X(adler, adler32)

struct Checksums {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_CHECKSUM_FUNCTIONS)
};

// Missing symbols between present ones.
#define MARLOWKEST_GAPPED_FUNCTIONS(X) \
  X(crc, crc32)                        \
  X(first, marlowkest_absent_first)    \
  X(adler, adler32)                    \
  X(second, marlowkest_absent_second)

struct Gapped {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_GAPPED_FUNCTIONS)
};

TEST(Library, BindsEachMemberToItsOwnSymbol) {
  auto checksums = Library::Load<Checksums>("libz.so.1");
  ASSERT_TRUE(checksums) << checksums.error().message;
  const auto* abc = reinterpret_cast<const Bytef*>("abc");
  EXPECT_EQ(checksums->crc(0, abc, 3), 0x352441c2u);
  EXPECT_EQ(checksums->adler(1, abc, 3), 0x024d0127u);
}

// The error of loading `Api` from `soname`, or "" when it loaded.
template <class Api>
std::string loadError(const char* soname) {
  auto api = Library::Load<Api>(soname);
  return api ? "" : api.error().message;
}

TEST(Library, ReportsTheLibraryOrTheFirstSymbolMissing) {
  struct Case {
    const char* soname;
    std::string (*load)(const char*);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"libz.so.1", loadError<Checksums>, ""},
      {"libz.so.1", loadError<Gapped>,
       "cannot load libz.so.1: symbol marlowkest_absent_first not found"},
      // The C library has neither checksum: the first one of the list is
      // named, even where the list goes on to a symbol that no library has.
      {"libc.so.6", loadError<Checksums>, "cannot load libc.so.6: symbol crc32 not found"},
      {"libc.so.6", loadError<Gapped>, "cannot load libc.so.6: symbol crc32 not found"},
      {"libmarlowkest-absent.so.0", loadError<Checksums>,
       "cannot load libmarlowkest-absent.so.0 (is its package installed?): "
       "libmarlowkest-absent.so.0: cannot open shared object file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    EXPECT_EQ(c.load(c.soname), c.error);
  }
}

}  // namespace
}  // namespace marlowkest::libs
