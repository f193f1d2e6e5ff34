/*
 * Runs a step over and over in its own thread until told to stop, turning exceptions into test
 * failures.
 */
#include "support/background.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace marlowkest::testing {

// The thread starts at once, so it must be the last member initialised: loop uses the others.
RepeatInBackground::RepeatInBackground(std::function<void()> step)
    : step_(std::move(step)), thread_([this] { loop(); }) {}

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
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace marlowkest::testing
