// Running a program for a moment (platform/process) and self-update's start
// check of a new program, which is built on it.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "release/update.h"
#include "support/process.h"

namespace marlowkest::platform {
namespace {

using testing::ScratchDir;
using testing::WriteFile;
using End = BriefRun::End;

BriefRun runShell(const std::string& script,
                  std::chrono::milliseconds limit = std::chrono::seconds(20),
                  const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  auto run = RunBriefly("/bin/sh", {"sh", "-c", script}, env, limit);
  if (!run) throw std::runtime_error(run.error().message);
  return *run;
}

TEST(RunBrieflyTest, HowTheProgramEndedAndTheFirstLineItWrote) {
  struct Case {
    std::string script;
    End end;
    int status;
    std::string first_line;
  };
  const std::string long_line(kMaxFirstLine + 100, 'x');
  const Case cases[] = {
      {"exit 0", End::kExited, 0, ""},
      {"echo usage; echo more; exit 0", End::kExited, 0, "usage"},
      {"exit 3", End::kExited, 3, ""},
      {"echo first >&2; echo second; exit 1", End::kExited, 1, "first"},
      {"printf 'no line end'; exit 2", End::kExited, 2, "no line end"},
      {"echo " + long_line, End::kExited, 0, long_line.substr(0, kMaxFirstLine)},
      // Its output went on long past what a pipe holds.
      {"echo top; yes | head -c 3000000; exit 4", End::kExited, 4, "top"},
      {"echo dying; kill -SEGV $$", End::kKilled, SIGSEGV, "dying"},
      // Standard input reads nothing: it ends at once.
      {"read line; echo \"read $?\"", End::kExited, 0, "read 1"},
      // Only the variables given.
      {"env", End::kExited, 0, "PATH=/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const BriefRun run = runShell(c.script);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.first_line, c.first_line);
  }
}

TEST(RunBrieflyTest, NoDescriptorOfTheCallerIsInherited) {
  // One opened without close-on-exec, as a library might have.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const BriefRun run = runShell("if [ -e /proc/$$/fd/" + std::to_string(fd) +
                                " ]; then echo open; else echo closed; fi");
  close(fd);
  EXPECT_EQ(run.first_line, "closed");
}

// Whether the process `pid` has ended within five seconds: it is gone, or
// a zombie that whoever adopted it has not reaped yet.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || text.compare(name_end, 4, ") Z ") == 0) return true;
    usleep(10000);
  }
  return false;
}

// A program that does not end within the limit is killed, and whatever it
// started in its group with it; the wait ends at the limit.
TEST(RunBrieflyTest, AProgramStillRunningAtTheLimitIsKilledWithItsGroup) {
  ScratchDir scratch;
  const std::string pid_file = scratch / "pid";
  const auto start = std::chrono::steady_clock::now();
  const BriefRun run = runShell("sleep 60 & echo $! > " + pid_file + "; echo waiting; wait",
                                std::chrono::milliseconds(1500));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.end, End::kTimedOut);
  EXPECT_EQ(run.first_line, "waiting");
  EXPECT_GE(took.count(), 1.5);
  EXPECT_LT(took.count(), 10.0);
  EXPECT_TRUE(endsSoon(std::stoi(testing::ReadFile(pid_file))));
}

// A program that ends while a child of its own keeps the pipe open is seen
// to have ended, and the wait does not last until the limit; the child is
// killed.
TEST(RunBrieflyTest, TheEndIsSeenWhileAChildKeepsThePipeOpen) {
  ScratchDir scratch;
  const std::string pid_file = scratch / "pid";
  const auto start = std::chrono::steady_clock::now();
  const BriefRun run = runShell("sleep 30 & echo $! > " + pid_file + "; echo parent; exit 6",
                                std::chrono::seconds(20));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.end, End::kExited);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.first_line, "parent");
  EXPECT_LT(took.count(), 4.0);
  EXPECT_TRUE(endsSoon(std::stoi(testing::ReadFile(pid_file))));
}

// A parent may leave SIGCHLD ignored to its children; the kernel would then
// reap the program itself, and how it ended would be lost.
TEST(RunBrieflyTest, TheStatusIsKeptWhenSigchldIsIgnored) {
  struct sigaction ignored {
  }, inherited{};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignored, &inherited), 0);
  const BriefRun run = runShell("exit 3");
  struct sigaction after {};
  sigaction(SIGCHLD, &inherited, &after);
  EXPECT_EQ(run.end, End::kExited);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // as it was
}

TEST(RunBrieflyTest, AFileThatCannotRunIsAnError) {
  ScratchDir scratch;
  const std::string data = scratch / "data";
  WriteFile(data, "not a program\n", 0644);
  auto run = RunBriefly(data, {data}, {}, std::chrono::seconds(5));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "start " + data + ": permission denied");
}

// What self-update says of a new program that does not pass its check.
TEST(CheckStartsTest, SaysWhyTheNewProgramDoesNotStart) {
  ScratchDir scratch;
  const std::string staged = scratch / ".marlowkest.new123456789";
  const std::string refused = "The new program v9.9.20 does not start here (";
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", ""},
      {"echo 'Usage: marlowkest [options]'; exit 0", ""},
      {"echo 'marlowkest: the C library has no getrandom' >&2; exit 1",
       refused + "marlowkest: the C library has no getrandom); not installing it"},
      {"printf 'bell\\a\\n'; exit 1", refused + "bell\\a); not installing it"},
      {"exit 127", refused + "exit status 127); not installing it"},
      {"kill -ABRT $$", refused + "killed by SIGABRT); not installing it"},
      {"sleep 30", refused + "still running after 1 second); not installing it"},
      // What the program sees of this run's environment: the variable that
      // asks for the check, and none of the secrets.
      {"env | grep -v '^PWD=' | tr '\\n' ' '; exit 1",
       refused + "MARLOWKEST_START_CHECK=1 ); not installing it"},
  };
  setenv("LICENSEKEY", "Ab12Cd34Ef56Gh78", 1);
  setenv("GITHUB_TOKEN", "ghp_secret", 1);
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    WriteFile(staged, "#!/bin/sh\n" + script + "\n", 0755);
    auto checked = release::CheckStarts(staged, "v9.9.20", std::chrono::seconds(1));
    if (message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, message);
    }
  }
  unsetenv("LICENSEKEY");
  unsetenv("GITHUB_TOKEN");
}

}  // namespace
}  // namespace marlowkest::platform
