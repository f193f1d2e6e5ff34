/*
 * Catches in a pipe what WriteLogLine sends to descriptor 2, and matches the whole line, stamp and
 * newline included.
 */
#include "platform/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace marlowkest::platform {
namespace {

TEST(WriteLogLineTest, StampsTheLineWithTheLocalDateAndTime) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  WriteLogLine("open /x/testDBFile1: no space left on device");
  dup2(saved, 2);
  close(saved);
  // With descriptor 2 restored, this is the last write end: once it is closed, a missing line
  // reads as end of file instead of blocking.
  close(pipe_fds[1]);
  char buffer[256] = {};
  const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(std::string(buffer, static_cast<size_t>(n)),
                               std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "open /x/testDBFile1: no space left on device\n")))
      << buffer;
}

}  // namespace
}  // namespace marlowkest::platform
