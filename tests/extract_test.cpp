// The extraction on its own, for the one failure that ends the process.
#include "dbupdate/extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/mmdb_writer.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::dbupdate {
namespace {

using testing::ScratchDir;

TEST(ExtractDatabaseFileDeathTest, TestCopyThatCannotBeCreatedIsLoggedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  testing::MmdbWriter writer;
  const std::string archive = dir / "GeoLite2-Country.tar.gz";
  testing::WriteFile(archive, testing::TarGz({{"GeoLite2-Country.mmdb", '0', writer.Build()}}));
  const std::string missing = dir / "no-such-tmp";
  EXPECT_EXIT(
      {
        setenv("TMPDIR", missing.c_str(), 1);
        (void)ExtractDatabaseFile(dir.path(), archive);
      },
      ::testing::ExitedWithCode(1),
      // The child runs the test again in a scratch directory of its own.
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open /.*/no-such-tmp/"
      "testDBFile[0-9]{9}: no such file or directory\n$");
}

}  // namespace
}  // namespace marlowkest::dbupdate
