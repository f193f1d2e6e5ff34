#include "libs/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlowkest::libs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Piece {
  long at_ms;  // since the request was sent
  std::size_t bytes;
};

// The second at which a transfer delivering `pieces` is first found too
// slow, checked once a second as libcurl's progress callback does, or -1
// when it never is within `duration_s`.
long firstTooSlow(long window_s, std::int64_t rate, const std::vector<Piece>& pieces,
                  long duration_s) {
  const ProgressWatch::Clock::time_point start{};
  ProgressWatch watch(seconds(window_s), rate);
  watch.Start(start);
  size_t next = 0;
  for (long s = 1; s <= duration_s; ++s) {
    while (next < pieces.size() && pieces[next].at_ms <= s * 1000) {
      watch.Count(pieces[next].bytes);
      ++next;
    }
    if (watch.TooSlow(start + seconds(s))) return s;
  }
  return -1;
}

// `bytes` every `every_ms`, from `first_ms` until `until_ms`.
std::vector<Piece> every(long every_ms, std::size_t bytes, long until_ms, long first_ms = 0) {
  std::vector<Piece> pieces;
  for (long t = first_ms; t < until_ms; t += every_ms) pieces.push_back({t, bytes});
  return pieces;
}

TEST(ProgressWatch, JudgesEachWindowByItsTotal) {
  const struct {
    const char* label;
    std::vector<Piece> pieces;
    long want;  // second of the first failure, or -1
  } cases[] = {
      {"nothing arrives", {}, 60},
      {"one byte every two seconds", every(2000, 1, 600'000), 60},
      {"the least rate, steadily", every(1000, 1024, 600'000, 500), -1},
      {"far faster", every(10, 100'000, 600'000), -1},
      {"exactly enough in one piece a window", every(61'000, 61'440, 600'000, 500), -1},
      {"one byte short in the first window", {{500, 61'439}}, 60},
      // A rate measured over the last few seconds sees each burst as fast;
      // over each window the transfer is far too slow.
      {"bursts between long pauses", every(55'000, 6'000, 600'000), 60},
      {"half the least rate", every(1000, 512, 600'000), 60},
      // Windows follow each other from the start: [0, 60) and [60, 120) see
      // enough, [120, 180) nothing.
      {"fast, then stalls", every(100, 10'000, 90'000), 180},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstTooSlow(60, 1024, c.pieces, 600), c.want) << c.label;
  }
}

TEST(ProgressWatch, ANewStartForgetsTheWindowSoFar) {
  const ProgressWatch::Clock::time_point start{};
  ProgressWatch watch(seconds(2), 1024);
  EXPECT_FALSE(watch.TooSlow(start + seconds(100))) << "nothing is too slow before a start";
  watch.Start(start);
  watch.Count(4096);
  EXPECT_FALSE(watch.TooSlow(start + milliseconds(1999)));
  // A redirect: the next request gets a full window, and the bytes of the
  // first response count for nothing in it.
  watch.Start(start + milliseconds(1500));
  EXPECT_FALSE(watch.TooSlow(start + milliseconds(3499)));
  EXPECT_TRUE(watch.TooSlow(start + milliseconds(3500)));
}

}  // namespace
}  // namespace marlowkest::libs
