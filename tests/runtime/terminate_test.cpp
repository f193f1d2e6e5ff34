// The program's own terminate handler (src/runtime) says what was thrown and
// ends the process with SIGABRT, as libstdc++'s does.
#include <gtest/gtest.h>
#include <signal.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace {

struct LocalType {};

[[noreturn]] void throwFromNoexcept(void (*thrower)()) noexcept {
  thrower();
  std::abort();  // not reached: the exception leaves a noexcept function
}

TEST(TerminateTest, SaysWhatWasThrownAndAborts) {
  struct Case {
    const char* what;
    void (*thrower)();
    std::string message;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("lost (really)"); },
       "terminate called after throwing an instance of 'St13runtime_error'\n"
       "  what\\(\\):  lost \\(really\\)\n"},
      {"not a std::exception", [] { throw 42; },
       "terminate called after throwing an instance of 'i'\n$"},
      {"a type local to its file", [] { throw LocalType{}; },
       "terminate called after throwing an instance of 'N12_GLOBAL__N_19LocalTypeE'\n$"},
      {"nothing", [] { std::terminate(); }, "terminate called without an active exception\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(throwFromNoexcept(c.thrower), ::testing::KilledBySignal(SIGABRT), c.message);
  }
}

}  // namespace
