/*
 * Checks how a quota and its period become a CPU count, and that the usable count lies between one
 * and the size of the affinity mask.
 */
#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>

namespace marlowkest::platform {
namespace {

TEST(CpuTest, QuotasRoundUp) {
  struct Case {
    std::int64_t quota;
    std::int64_t period;
    unsigned cpus;
  };
  // 150000 over 100000 is 1.5 and gives 2; a zero or negative quota or period gives 0, and
  // INT64_MAX over 1 gives 4096.
  const Case cases[] = {
      {100000, 100000, 1},   {150000, 100000, 2},  {50000, 100000, 1}, {1, 1000000, 1},
      {1600000, 100000, 16}, {-1, 100000, 0},      {0, 100000, 0},     {100000, 0, 0},
      {100000, -1, 0},       {INT64_MAX, 1, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

TEST(CpuTest, UsableCpusAreThoseOfTheMaskAtMost) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned count = UsableCpuCount();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, static_cast<unsigned>(CPU_COUNT(&mask)));
}

}  // namespace
}  // namespace marlowkest::platform
