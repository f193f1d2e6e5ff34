// The program allocates thrown exceptions itself (src/runtime); these throw
// the kinds of exception whose memory takes each of its paths. Under the
// sanitizers, a header size that did not match libstdc++'s would show as a
// heap error here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

struct Large {
  std::array<char, 4096> bytes{};
};

TEST(ExceptionMemory, ThrowsCatchesAndRethrows) {
  try {
    Large large;
    large.bytes.back() = 'x';
    throw large;
  } catch (const Large& caught) {
    EXPECT_EQ(caught.bytes.back(), 'x');
  }

  // std::rethrow_exception throws a dependent exception sharing the
  // original's object, which lives until the last pointer to it goes.
  std::exception_ptr kept;
  try {
    throw std::runtime_error("kept");
  } catch (...) {
    kept = std::current_exception();
  }
  for (int i = 0; i < 3; ++i) {
    try {
      std::rethrow_exception(kept);
    } catch (const std::runtime_error& again) {
      EXPECT_STREQ(again.what(), "kept");
    }
  }
  kept = nullptr;

  try {
    try {
      throw std::out_of_range("inner");
    } catch (...) {
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (const std::logic_error& outer) {
    EXPECT_STREQ(outer.what(), "outer");
    EXPECT_THROW(std::rethrow_if_nested(outer), std::out_of_range);
  }

  // Thrown from inside the library.
  EXPECT_THROW(std::vector<int>().at(1), std::out_of_range);
  EXPECT_THROW(std::string().substr(1), std::out_of_range);
}

// While malloc fails, a std::bad_alloc comes from the reserve: any number
// of them one after another (each freed before the next), from a throw of
// our own and from operator new, and as many at once as a thread nests.
// The test runs again in a process of its own with the failing malloc of
// tests/support preloaded, which it then switches on and off.
TEST(ExceptionMemory, ThrowsAgainAndAgainWhileMallocFails) {
  if (MARLOWKEST_SANITIZED || std::string(MARLOWKEST_FAILING_MALLOC).empty()) {
    GTEST_SKIP() << "the sanitizers replace malloc themselves";
  }
  using FailAll = void (*)(int);
  const auto fail_all =
      reinterpret_cast<FailAll>(dlsym(RTLD_DEFAULT, "marlowkest_fail_allocations"));
  if (fail_all == nullptr) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto r = marlowkest::testing::RunProgram(
        {self, "--gtest_filter=ExceptionMemory.ThrowsAgainAndAgainWhileMallocFails"},
        marlowkest::testing::WithEnv({{"LD_PRELOAD", MARLOWKEST_FAILING_MALLOC}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  constexpr int kRounds = 50;
  int thrown = 0, from_new = 0, nested = 0;
  bool malloc_failed = false;
  // Nothing from here to fail_all(0) may need memory but the throws.
  fail_all(1);
  void* volatile probe = std::malloc(16);
  malloc_failed = probe == nullptr;
  for (int i = 0; i < kRounds; ++i) {
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
    try {
      auto block = std::make_unique<char[]>(64);
      block[0] = 1;
    } catch (const std::bad_alloc&) {
      ++from_new;
    }
    // Four alive at once: each thrown from the handler of the one before.
    try {
      try {
        throw std::bad_alloc();
      } catch (const std::bad_alloc&) {
        try {
          throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
          try {
            throw std::bad_alloc();
          } catch (const std::bad_alloc&) {
            throw std::bad_alloc();
          }
        }
      }
    } catch (const std::bad_alloc&) {
      ++nested;
    }
  }
  fail_all(0);
  std::free(probe);
  EXPECT_TRUE(malloc_failed);
  EXPECT_EQ(thrown, kRounds);
  EXPECT_EQ(from_new, kRounds);
  EXPECT_EQ(nested, kRounds);
}

}  // namespace
