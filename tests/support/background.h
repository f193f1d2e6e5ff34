// A step that a test repeats in a thread of its own beside its main steps
// (lookups while updates run, say), until Stop or the object goes.
//
//   RepeatInBackground lookups([&] {
//     RunResult r = RunProgram({ProgramPath(), "-i", "81.2.69.1"});
//     EXPECT_EQ(r.out, "GB\n");
//   });
//   ... the main steps, ASSERTs included ...
//   lookups.Stop();
//
// The thread is joined on every way out of the test. (A std::thread still
// running when an ASSERT returns or an exception leaves the test body ends
// the whole test program with "terminate called without an active
// exception", and the failed check is never shown.) A check that fails in
// the step is reported as the test's failure; a fatal one, or an exception
// thrown by the step, also ends the repeating.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace marlowkest::testing {

class RepeatInBackground {
 public:
  explicit RepeatInBackground(std::function<void()> step);
  ~RepeatInBackground() { Stop(); }
  RepeatInBackground(const RepeatInBackground&) = delete;
  RepeatInBackground& operator=(const RepeatInBackground&) = delete;

  // Waits for the step under way to end; no step starts after it.
  void Stop();
  // How many times the step has run to its end.
  int steps() const { return steps_; }

 private:
  void loop();

  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::atomic<int> steps_{0};
  std::thread thread_;
};

}  // namespace marlowkest::testing
