// The program allocates thrown exceptions itself (src/runtime); these throw
// the kinds of exception whose memory takes each of its paths. Under the
// sanitizers, a header size that did not match libstdc++'s would show as a
// heap error here.
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
