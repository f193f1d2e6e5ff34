#include "support/background.h"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <utility>

namespace marlowkest::testing {
namespace {

// Whether a check on this thread failed fatally. The step's thread cannot
// ask ::testing::Test::HasFatalFailure(): that reads the test's list of
// results with no lock while the test's own thread may be adding to it, and
// a list moved by a failing ASSERT in the test body ended the test program
// with SIGSEGV. Google Test tells its listeners of each result on the thread
// whose check it was.
thread_local bool fatal_failure_on_this_thread = false;

class FatalFailureWatch : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.fatally_failed()) fatal_failure_on_this_thread = true;
  }
};

}  // namespace

RepeatInBackground::RepeatInBackground(std::function<void()> step) : step_(std::move(step)) {
  // Added before the first step's thread starts, on the test's thread.
  static std::once_flag watching;
  std::call_once(watching, [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FatalFailureWatch);
  });
  thread_ = std::thread([this] { loop(); });
}

void RepeatInBackground::Stop() {
  // Set before joining, or the loop would not end. A second call finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void RepeatInBackground::loop() {
  while (!stop_) {
    try {
      step_();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the background step threw: " << e.what();
      return;
    } catch (...) {
      ADD_FAILURE() << "the background step threw something that is no std::exception";
      return;
    }
    ++steps_;
    if (fatal_failure_on_this_thread) return;
  }
}

}  // namespace marlowkest::testing
