// The test support's background step: what fails in it, or beside it, is
// reported as a failed check and never ends the test program.
#include "support/background.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/process.h"

namespace marlowkest::testing {
namespace {

// The failing tests below run only as children of the last one.
TEST(RepeatInBackgroundTest, DISABLED_FailsInTheStepAndInTheBody) {
  std::atomic<bool> checked{false};
  RepeatInBackground loop([&] {
    if (!checked.exchange(true)) {
      EXPECT_EQ(1 + 1, 3) << "checked in the background step";
    }
  });
  while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Leaves the test body with the thread still running.
  ASSERT_TRUE(false) << "checked in the test body";
}

TEST(RepeatInBackgroundTest, DISABLED_ThrowsInTheStep) {
  std::atomic<bool> started{false};
  RepeatInBackground loop([&] {
    started = true;
    throw std::runtime_error("thrown in the background step");
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  loop.Stop();
  EXPECT_EQ(loop.steps(), 0);
}

TEST(RepeatInBackgroundTest, DISABLED_FailsFatallyInTheStep) {
  RepeatInBackground loop([] { ASSERT_TRUE(false) << "fatal in the background step"; });
  while (loop.steps() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No step starts after the fatal failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(loop.steps(), 1) << "steps after the fatal failure";
}

TEST(RepeatInBackgroundTest, ReportsWhatFailedInsteadOfEndingTheProgram) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  RunResult r = RunProgram({self, "--gtest_also_run_disabled_tests",
                            "--gtest_filter=RepeatInBackgroundTest.DISABLED_*"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  for (const char* shown :
       {"checked in the background step", "checked in the test body",
        "the background step threw: thrown in the background step", "fatal in the background step",
        "[  FAILED  ] 3 tests, listed below:"}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("steps after the fatal failure"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace marlowkest::testing
