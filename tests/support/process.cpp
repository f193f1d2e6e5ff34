/*
 * Starts programs for tests, feeds and collects their streams through pipes, and offers helpers
 * for scratch files, locks and looking into running processes through /proc. A ChildProcess builds
 * its environment, arguments and pipes in the constructor; from then on pump moves the bytes, one
 * poll at a time, for both WaitForOutput and Wait. The two share the collected result, so output
 * seen while waiting for a text is still in what Wait returns. Queued input goes out through
 * writeInput, which does not block, so a program that fills its output pipe cannot deadlock with
 * the test.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marlowkest::testing {

// The argument pointers lead into `copy`, which lives until exec replaces the child. They are
// built before the fork, so the child allocates nothing.
pid_t StartWithStreams(const std::vector<std::string>& argv, int in, int out) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit leaves the child without running the test runner's exit handlers or flushing its
    // copied stdio buffers. Status 126 means a stream could not be set up, 127 that the program
    // could not be run.
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string ReadToEnd(int fd, const std::function<void(const std::string&)>& after_read) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "read: " << std::strerror(errno);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (after_read) after_read(text);
  }
  return text;
}

const char* ProgramPath() { return MARLOWKEST_BINARY; }
const char* TestBuildPath() { return MARLOWKEST_TESTBUILD_BINARY; }

std::string SampleDatabasePath() {
  // A variable that is set but empty counts as unset.
  const char* set = std::getenv("MARLOWKEST_SAMPLE_DB");
  const std::string path =
      set != nullptr && *set != '\0' ? set : MARLOWKEST_SOURCE_DIR "/sample/GeoLite2-Country.mmdb";
  return Exists(path) ? path : "";
}

// Leaves the child running with our pipe ends in fds_ and input_, or throws. The destructor does
// not run for a constructor that throws, so a failed start closes its descriptors here.
ChildProcess::ChildProcess(const std::vector<std::string>& argv_in, const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The first '=' splits the entry, so "A=b=c" gives the name A and the value "b=c".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete, since a later push_back could move the
  // strings. They must stay valid until posix_spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv = argv_in;
  // argv[0] stays the file to start, while args is what the program sees.
  std::vector<std::string> args = argv;
  if (options.argv0) args[0] = *options.argv0;
  if (options.as_nobody) {
    const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "--"};
    // setpriv becomes the file to start and the program its argument. args is then copied from
    // argv anew, which drops argv0.
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    args = argv;
  }
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps our pipe ends out of the child; without it the child would hold the write
  // end of its own input and wait for an end that cannot come. The duplicates on 0, 1 and 2 do not
  // inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const bool piped = options.input || options.input_pipe;
  if (piped) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The bytes given are in the pipe before the program starts.
    input_ = in_pipe[1];
    // Nothing reads the pipe yet, so a blocking write of more than it holds would hang here. The
    // flag applies to the write end alone; the program's reads still block.
    fcntl(input_, F_SETFL, O_NONBLOCK);
    pending_input_ = options.input.value_or("");
    close_input_ = !options.input_pipe;
    writeInput();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, options.input_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The program gets SIGPIPE's default action, whatever the test runner's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, its reads would not see the end of the output. Closing
  // the read end of the input likewise lets a write fail with EPIPE once the program has gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (piped) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // writeInput may have closed this end already, when the whole input fitted into the pipe.
    if (input_ >= 0) close(input_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  fds_[0] = out_pipe[0];
  fds_[1] = err_pipe[0];
}

// Writes what the pipe takes now; the rest waits for pump.
void ChildProcess::WriteInput(const std::string& bytes) {
  pending_input_ += bytes;
  writeInput();
}

void ChildProcess::CloseInput() {
  close_input_ = true;
  writeInput();
}

// Bytes still queued in pending_input_ are not counted, and the result is 0 once our end is
// closed, even if the program has bytes left to read.
int ChildProcess::UnreadInput() const {
  int unread = 0;
  if (input_ >= 0) ioctl(input_, FIONREAD, &unread);
  return unread;
}

// Writes until the queue is empty or the pipe is full, then closes the pipe if that was asked for.
// Calls after the close do nothing.
void ChildProcess::writeInput() {
  if (input_ < 0) return;
  // A program that ends without reading all of its input must not end the
  // test with SIGPIPE: the signal is blocked for the write and taken back.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  while (!pending_input_.empty()) {
    const ssize_t n = write(input_, pending_input_.data(), pending_input_.size());
    if (n > 0) {
      pending_input_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EPIPE) {
        // The failed write left SIGPIPE pending. It is taken with a zero timeout, because
        // restoring the old mask would otherwise deliver it.
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
        pending_input_.clear();
        close_input_ = true;
      }
      break;  // full for now (EAGAIN), or the program closed it
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pending_input_.empty() && close_input_) {
    close(input_);
    input_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  // Wait sets pid_ to -1, so a child already reaped is not killed under a number the system may
  // have given to another process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
  if (input_ >= 0) close(input_);
}

void ChildProcess::Signal(int signal) {
  // The guard matters: kill with -1 would signal every process the test may signal.
  if (pid_ > 0) kill(pid_, signal);
}

bool ChildProcess::pump(int timeout_ms) {
  const bool writing = input_ >= 0 && !pending_input_.empty();
  // poll skips negative descriptors, so the three slots keep their places. Room for writing is
  // asked about while input is queued; an idle pipe is writable and would make poll return at
  // once, over and over.
  pollfd fds[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {writing ? input_ : -1, POLLOUT, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  int ready = poll(fds, 3, timeout_ms);
  if (ready < 0 && errno != EINTR) return false;
  // An error event counts too: when the reader has gone, the write meets EPIPE and the input is
  // closed.
  if (fds[2].revents != 0) writeInput();
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = read(fds_[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

// Searches the whole output so far, so a text that came before the call is found at once.
bool ChildProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (result_.out.find(text) == std::string::npos) {
    // The rest is cut to whole milliseconds: with 0.4 ms left the count is 0 and the wait ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(static_cast<int>(left.count()))) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

// Both streams are drained before the child is reaped, since a program blocked on a full pipe
// would not exit. A program that reads its input to the end needs CloseInput first, or this waits
// forever.
RunResult ChildProcess::Wait() {
  while (pump(-1)) {
  }
  int wstatus = 0;
  rusage usage{};
  while (wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result_.minor_faults = usage.ru_minflt;
  if (WIFEXITED(wstatus)) {
    result_.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child killed by SIGKILL, signal 9, gives 137.
    result_.status = 128 + WTERMSIG(wstatus);
  }
  return result_;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  return ChildProcess(argv, options).Wait();
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marlowkest-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in tmpl, so path_ is set after it.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave directories without write permission behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The iterator enters a directory when it is incremented, after the body has given the owner its
  // rights. Errors go to `ec`, as a destructor must not throw.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because permissions follows them and would change a directory outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// The inner block closes the file before chmod, which sets the exact mode whatever the umask and
// can also take write permission away.
void WriteFile(const std::string& path, const std::string& bytes, int mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so tests get a stable one from the sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Blocks until another holder lets go. The lock lasts as long as the open file does, and
// close-on-exec keeps programs the test starts from holding it on.
int HoldLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX) != 0) {
    ADD_FAILURE() << "flock " << path << ": " << std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

void ReleaseLock(const std::string& path, int fd) {
  // The name goes while the lock is still held, so a run that opens the path afterwards creates a
  // new file, while one already waiting gets the lock on a file without a name.
  unlink(path.c_str());
  close(fd);
}

// Throws unless exactly one name in `parent` starts with "marlowkest-". As it uses rename,
// `moved_to` must be on the same file system.
std::string SwapPrivateDir(const std::string& parent, const std::string& moved_to,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> names = ListDir(parent);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("marlowkest-"); });
  if (names.size() != 1) throw std::runtime_error("no single private directory in " + parent);
  const std::string dir = parent + "/" + names[0];
  if (rename(dir.c_str(), moved_to.c_str()) != 0 || mkdir(dir.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot swap " + dir + ": " + std::strerror(errno));
  }
  for (const auto& [name, bytes] : files) WriteFile(dir + "/" + name, bytes, 0600);
  if (geteuid() == 0) {
    // The negation and cast discard the result, so a failed change of owner goes unnoticed. The
    // numbers are those setpriv is given for as_nobody.
    for (const auto& [name, bytes] : files) (void)!lchown((dir + "/" + name).c_str(), 65534, 65534);
    (void)!lchown(dir.c_str(), 65534, 65534);
  }
  return dir;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat makes a link count as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

bool IsLostOutputLine(const std::string& err, const std::string& prefix) {
  // The dot does not match a newline and regex_match needs the whole text, so a second line on
  // either side makes this false.
  static const std::regex line(
      R"((.*)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d write standard output: no space left on device\n)");
  std::smatch m;
  return std::regex_match(err, m, line) && m[1] == prefix;
}

// `done` is asked before the deadline is looked at, so it runs at least once even with a timeout
// of 0.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string StracePath() {
  std::string path = RunProgram({"/bin/sh", "-c", "command -v strace"}).out;
  // Drops the newline that the shell prints after the path.
  if (!path.empty()) path.pop_back();
  return path;
}

// Reads the children of the parent's main thread. `program` is compared with the target of
// /proc/PID/exe, so it must be a full path with its links resolved.
pid_t ChildRunning(pid_t parent, const std::string& program) {
  const std::string list =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  pid_t found = -1;
  WaitUntil(
      [&] {
        std::ifstream in(list);
        for (pid_t child; in >> child;) {
          std::error_code error;
          const auto exe =
              std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
          // A child that ended between the two reads gives an error and is passed over.
          if (!error && exe == program) found = child;
        }
        return found > 0;
      },
      10000);
  return found;
}

// Takes two samples `for_ms` apart and wants the same call with the same arguments in both.
// `about` sees the six arguments without the call number.
bool HeldInSystemCall(pid_t pid, long number,
                      const std::function<bool(const std::vector<unsigned long>& arguments)>& about,
                      int for_ms) {
  // /proc/PID/syscall gives the number of the call the process stands in,
  // while it is blocked or stopped there, and its arguments in hex.
  auto current = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<unsigned long> call;
    long seen = -1;
    if (!(in >> seen) || seen != number) return call;
    call.push_back(static_cast<unsigned long>(seen));
    // Seven entries are the call number and six arguments; the stack pointer and program counter
    // that follow are left unread. A running process shows no number, which gives an empty list.
    for (std::string word; call.size() < 7 && in >> word;) {
      call.push_back(std::stoul(word, nullptr, 16));
    }
    return call;
  };
  const std::vector<unsigned long> first = current();
  if (first.size() != 7) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
  if (current() != first) return false;
  return !about || about(std::vector<unsigned long>(first.begin() + 1, first.end()));
}

// Gives "" when the link cannot be read, as for a closed descriptor or a process that has gone.
std::string DescriptorPath(pid_t pid, unsigned long fd) {
  std::error_code error;
  const auto path = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "" : path.string();
}

std::string TextInProcess(pid_t pid, unsigned long address) {
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  // Offsets in /proc/PID/mem are addresses of the process. If the memory cannot be opened or read
  // there, the stream fails and the result is "", the same as for an empty text.
  memory.seekg(static_cast<std::streamoff>(address));
  std::string text;
  std::getline(memory, text, '\0');
  return memory ? text : "";
}

}  // namespace marlowkest::testing
