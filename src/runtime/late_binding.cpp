// C library functions that a lookup never calls, bound at their first call
// rather than when the program starts.
//
// The program is linked for immediate binding (full RELRO): before main, the
// loader searches the C library for every function the program imports,
// then makes the table of their addresses read-only. Each search costs about
// half a microsecond, cache misses mostly, and the lookup of one address,
// about a millisecond in all, calls some twenty of the hundred functions
// that the update commands, the filter of standard input, the resolver and
// the C++ runtime import. The functions below are defined here instead, so
// the linker imports nothing for them; each passes its call on to the C
// library's own. The first call of any of them looks them all up and makes
// their table read-only, as the loader does with its own. The update
// commands, the filter and the resolver call one of them before they read
// any outside input, so the table is read-only while they do.
//
// None may be newer than the oldest C library the program runs on (2.34,
// which the floor test checks), unless the program has a stand-in of its
// own for when the C library lacks it.
//
// Imported as usual: what a lookup calls; what a signal handler calls
// (unlinkat, raise, signal, poll, write, writev, _exit), since a handler may
// run before anything here was called, and looking up symbols is not
// async-signal-safe; the fortified functions that the hardening check looks
// for; and variadic functions whose arguments cannot simply be passed on
// (syscall, ioctl). The start-up test compares the imports with the list in
// tests/cli/startup_imports.txt and names each one added.
//
// The definitions are hidden: exported ones would also take the calls of the
// libraries that the update commands load.

// Fortified headers define some of these functions inline, and so do the
// C library's headers in an optimised build (getline as a call of
// __getdelim); here every one is defined out of line and only passed on.
// GCC lets such a definition replace the inline one, clang does not.
#undef _FORTIFY_SOURCE
#define __NO_INLINE__ 1  // NOLINT(bugprone-reserved-identifier): the C library's own switch

#include "runtime/late_binding.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <link.h>
#include <locale.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime/find_object.h"

// What starting another program takes (self-update's start check of a new
// release), in the order of the definitions.
#define MARLOWKEST_LATE_SPAWN_FUNCTIONS(X)    \
  X(posix_spawn)                              \
  X(posix_spawn_file_actions_addclosefrom_np) \
  X(posix_spawn_file_actions_adddup2)         \
  X(posix_spawn_file_actions_addopen)         \
  X(posix_spawn_file_actions_destroy)         \
  X(posix_spawn_file_actions_init)            \
  X(posix_spawnattr_destroy)                  \
  X(posix_spawnattr_init)                     \
  X(posix_spawnattr_setflags)                 \
  X(posix_spawnattr_setpgroup)                \
  X(posix_spawnattr_setsigdefault)            \
  X(posix_spawnattr_setsigmask)

// Every function below, in the order of the definitions.
#define MARLOWKEST_LATE_FUNCTIONS(X) \
  X(clock_gettime)                   \
  X(closedir)                        \
  X(dladdr1)                         \
  X(dlerror)                         \
  X(dl_iterate_phdr)                 \
  X(dlopen)                          \
  X(dup)                             \
  X(faccessat)                       \
  X(fchmod)                          \
  X(fchown)                          \
  X(fclose)                          \
  X(fdopendir)                       \
  X(flock)                           \
  X(fopen)                           \
  X(freeaddrinfo)                    \
  X(fstatat)                         \
  X(fsync)                           \
  X(futimens)                        \
  X(gai_strerror)                    \
  X(getaddrinfo)                     \
  X(__getdelim)                      \
  X(getline)                         \
  X(getentropy)                      \
  X(getenv)                          \
  X(getcwd)                          \
  X(geteuid)                         \
  X(getpeername)                     \
  X(getrandom)                       \
  X(gettext)                         \
  X(inet_aton)                       \
  X(kill)                            \
  X(link)                            \
  X(linkat)                          \
  X(localeconv)                      \
  X(localtime_r)                     \
  X(lseek)                           \
  X(lstat)                           \
  X(mkdir)                           \
  X(mkdirat)                         \
  X(mkdtemp)                         \
  X(nanosleep)                       \
  X(openat)                          \
  X(opendir)                         \
  X(pipe2)                           \
  X(pread)                           \
  X(pthread_create)                  \
  X(pthread_join)                    \
  X(pthread_mutex_lock)              \
  X(pthread_mutex_unlock)            \
  X(pthread_once)                    \
  X(rand)                            \
  X(read)                            \
  X(readdir)                         \
  X(readlink)                        \
  X(readlinkat)                      \
  X(realpath)                        \
  X(rename)                          \
  X(renameat)                        \
  X(rewinddir)                       \
  X(sigabbrev_np)                    \
  X(sigaddset)                       \
  X(sigfillset)                      \
  X(sigprocmask)                     \
  X(socket)                          \
  X(stat)                            \
  X(strcmp)                          \
  X(strerrordesc_np)                 \
  X(strftime)                        \
  X(strtod)                          \
  X(strtoll)                         \
  X(strtoull)                        \
  X(time)                            \
  X(umask)                           \
  X(unlink)                          \
  X(waitid)                          \
  X(waitpid)                         \
  MARLOWKEST_LATE_SPAWN_FUNCTIONS(X)

// Functions that not every C library the program runs on has, each with the
// program's own stand-in: _dl_find_object came with 2.35.
#define MARLOWKEST_OPTIONAL_LATE_FUNCTIONS(X) X(_dl_find_object, marlowkest::runtime::FindObject)

namespace {

// The C library's functions, looked up at the first call of any of them. The
// table fills a page of its own in the zeroed data, which a lookup never
// touches, and that page is made read-only once the table is filled. The
// code reaches it at its fixed place in the program, through no pointer, so
// that nothing writable leads to it: a stray write cannot redirect a call.
struct alignas(4096) CLibrary {
// The argument is the name that the member declares, which takes no
// parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define MARLOWKEST_MEMBER(name, ...) decltype(&::name) name;
  MARLOWKEST_LATE_FUNCTIONS(MARLOWKEST_MEMBER)
  MARLOWKEST_OPTIONAL_LATE_FUNCTIONS(MARLOWKEST_MEMBER)
#undef MARLOWKEST_MEMBER
};
static_assert(sizeof(CLibrary) == 4096);

// In .lbss, the zeroed data that the linker places after all the rest: a
// page-aligned table among the rest would align all of it, and move it off
// the page that it shares with the initialised data, which costs a lookup a
// page fault.
__attribute__((section(".lbss"))) constinit CLibrary late_functions = {};

// Writes one line on standard error. Only what is imported is called here:
// the late functions are not bound yet, or are being bound.
void writeLine(const char* what, const char* name) {
  iovec pieces[] = {
      {const_cast<char*>(what), strlen(what)},
      {const_cast<char*>(name), strlen(name)},
      {const_cast<char*>("\n"), 1},
  };
  (void)!writev(2, pieces, 3);
}

[[noreturn]] void fail(const char* what, const char* name) {
  writeLine(what, name);
  abort();
}

constexpr char kMissing[] = "marlowkest: the C library has no ";

#if MARLOWKEST_TEST_SEAMS
bool sameText(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) ++left, ++right;
  return *left == *right;
}

// The test build can be told to find one name missing, as an older C
// library would: MARLOWKEST_TEST_MISSING_C_FUNCTION=<name>. The environment
// is read directly, as getenv is one of the functions bound here.
bool missingForTest(const char* name) {
  constexpr char kVariable[] = "MARLOWKEST_TEST_MISSING_C_FUNCTION=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* expected = kVariable;
    while (*expected != '\0' && *text == *expected) ++text, ++expected;
    if (*expected == '\0') return sameText(text, name);
  }
  return false;
}
#else
bool missingForTest(const char*) { return false; }
#endif

void* lookUp(const char* name) {
  if (missingForTest(name)) return nullptr;
  return dlsym(RTLD_NEXT, name);
}

// Missing only from a C library older than the one the program was built
// with; the first such name is kept.
template <class Function>
void bind(const char* name, Function& slot, const char*& missing) {
  void* address = lookUp(name);
  if (address == nullptr && missing == nullptr) missing = name;
  slot = reinterpret_cast<Function>(address);
}

template <class Function>
void bindOptional(const char* name, Function& slot, Function stand_in) {
  void* address = lookUp(name);
  slot = address != nullptr ? reinterpret_cast<Function>(address) : stand_in;
}

// Fills in the table, then makes its page read-only. Gives the first name
// that the C library lacks, or nullptr.
const char* bindAll() {
  const char* missing = nullptr;
#define MARLOWKEST_BIND(name) bind(#name, late_functions.name, missing);
  MARLOWKEST_LATE_FUNCTIONS(MARLOWKEST_BIND)
#undef MARLOWKEST_BIND
#define MARLOWKEST_BIND_OPTIONAL(name, stand_in) \
  bindOptional(#name, late_functions.name, &(stand_in));
  MARLOWKEST_OPTIONAL_LATE_FUNCTIONS(MARLOWKEST_BIND_OPTIONAL)
#undef MARLOWKEST_BIND_OPTIONAL
  // Bound here too, so that a lookup does not import it.
  auto protect = reinterpret_cast<decltype(&::mprotect)>(dlsym(RTLD_NEXT, "mprotect"));
  if (protect == nullptr) fail(kMissing, "mprotect");
  if (protect(&late_functions, sizeof late_functions, PROT_READ) != 0) {
    fail("marlowkest: cannot protect ", "the C library's functions");
  }
  return missing;
}

// The name that binding found missing, or nullptr; binds at the first call.
const char* missingFunction() {
  // A static's initialisation runs once, also when threads call at once.
  static const char* const missing = bindAll();
  return missing;
}

const CLibrary& c() {
  if (const char* missing = missingFunction(); missing != nullptr) fail(kMissing, missing);
  return late_functions;
}

}  // namespace

namespace marlowkest::runtime {

bool BindLateFunctions() {
  const char* missing = missingFunction();
  if (missing != nullptr) writeLine(kMissing, missing);
  return missing == nullptr;
}

}  // namespace marlowkest::runtime

#define LATE extern "C" __attribute__((visibility("hidden")))

// libstdc++'s random device draws on arc4random, which came with the C
// library 2.36; the kernel's getrandom, there since 2.25, gives the same.
// Like the C library's, it never fails: without random bytes it ends the
// process.
LATE uint32_t arc4random() noexcept {
  uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t have = 0;
  while (have < sizeof value) {
    const ssize_t got = c().getrandom(bytes + have, sizeof value - have, 0);
    if (got > 0) {
      have += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      fail("marlowkest: the kernel gives no random bytes", "");
    }
  }
  return value;
}
LATE int clock_gettime(clockid_t clock, timespec* time) noexcept {
  return c().clock_gettime(clock, time);
}
LATE int closedir(DIR* dir) { return c().closedir(dir); }
LATE char* dlerror() noexcept { return c().dlerror(); }
LATE int dladdr1(const void* address, Dl_info* info, void** extra, int flags) noexcept {
  return c().dladdr1(address, info, extra, flags);
}
LATE int dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  return c().dl_iterate_phdr(callback, data);
}
LATE void* dlopen(const char* file, int mode) noexcept { return c().dlopen(file, mode); }
LATE int _dl_find_object(void* address, dl_find_object* result) noexcept {
  return c()._dl_find_object(address, result);
}
LATE int dup(int fd) noexcept { return c().dup(fd); }
LATE int faccessat(int dir, const char* path, int mode, int flags) noexcept {
  return c().faccessat(dir, path, mode, flags);
}
LATE int fchmod(int fd, mode_t mode) noexcept { return c().fchmod(fd, mode); }
LATE int fchown(int fd, uid_t owner, gid_t group) noexcept { return c().fchown(fd, owner, group); }
LATE int fclose(FILE* file) { return c().fclose(file); }
LATE DIR* fdopendir(int fd) { return c().fdopendir(fd); }
LATE int flock(int fd, int operation) noexcept { return c().flock(fd, operation); }
LATE FILE* fopen(const char* __restrict path, const char* __restrict mode) {
  return c().fopen(path, mode);
}
LATE void freeaddrinfo(addrinfo* list) noexcept { c().freeaddrinfo(list); }
LATE int fstatat(int dir, const char* __restrict path, struct stat* __restrict status,
                 int flags) noexcept {
  return c().fstatat(dir, path, status, flags);
}
LATE int fsync(int fd) { return c().fsync(fd); }
LATE int futimens(int fd, const timespec times[2]) noexcept { return c().futimens(fd, times); }
LATE const char* gai_strerror(int code) noexcept { return c().gai_strerror(code); }
LATE int getaddrinfo(const char* __restrict name, const char* __restrict service,
                     const addrinfo* __restrict hints, addrinfo** __restrict list) {
  return c().getaddrinfo(name, service, hints, list);
}
LATE ssize_t __getdelim(char** __restrict line, size_t* __restrict capacity, int delimiter,
                        FILE* __restrict file) {
  return c().__getdelim(line, capacity, delimiter, file);
}
// The C library's header calls __getdelim for it when optimising for speed,
// but not for size or in a Debug build.
LATE ssize_t getline(char** __restrict line, size_t* __restrict capacity, FILE* __restrict file) {
  return c().getline(line, capacity, file);
}
LATE int getentropy(void* buffer, size_t length) { return c().getentropy(buffer, length); }
LATE char* getcwd(char* buffer, size_t size) noexcept { return c().getcwd(buffer, size); }
LATE char* getenv(const char* name) noexcept { return c().getenv(name); }
LATE uid_t geteuid() noexcept { return c().geteuid(); }
LATE int getpeername(int fd, sockaddr* __restrict address, socklen_t* __restrict length) noexcept {
  return c().getpeername(fd, address, length);
}
LATE ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  return c().getrandom(buffer, length, flags);
}
LATE char* gettext(const char* message) noexcept { return c().gettext(message); }
LATE int inet_aton(const char* text, in_addr* address) noexcept {
  return c().inet_aton(text, address);
}
LATE int kill(pid_t process, int signal) noexcept { return c().kill(process, signal); }
LATE int link(const char* from, const char* to) noexcept { return c().link(from, to); }
LATE int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  return c().linkat(from_dir, from, to_dir, to, flags);
}
LATE lconv* localeconv() noexcept { return c().localeconv(); }
LATE tm* localtime_r(const time_t* __restrict time, tm* __restrict result) noexcept {
  return c().localtime_r(time, result);
}
LATE off_t lseek(int fd, off_t offset, int whence) noexcept {
  return c().lseek(fd, offset, whence);
}
LATE int lstat(const char* __restrict path, struct stat* __restrict status) noexcept {
  return c().lstat(path, status);
}
LATE int mkdir(const char* path, mode_t mode) noexcept { return c().mkdir(path, mode); }
LATE int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  return c().mkdirat(dir, path, mode);
}
LATE char* mkdtemp(char* pattern) noexcept { return c().mkdtemp(pattern); }
LATE int nanosleep(const timespec* duration, timespec* left) {
  return c().nanosleep(duration, left);
}
LATE int openat(int dir, const char* path, int flags, ...) {
  // The mode is an argument only when the flags create a file.
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return c().openat(dir, path, flags, mode);
}
LATE DIR* opendir(const char* path) { return c().opendir(path); }
LATE int pipe2(int ends[2], int flags) noexcept { return c().pipe2(ends, flags); }
LATE ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return c().pread(fd, buffer, size, offset);
}
LATE int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                        void* (*start)(void*), void* __restrict argument) noexcept {
  return c().pthread_create(thread, attributes, start, argument);
}
LATE int pthread_join(pthread_t thread, void** result) { return c().pthread_join(thread, result); }
LATE int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  return c().pthread_mutex_lock(mutex);
}
LATE int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
  return c().pthread_mutex_unlock(mutex);
}
LATE int pthread_once(pthread_once_t* once, void (*routine)()) {
  return c().pthread_once(once, routine);
}
LATE int rand() noexcept { return c().rand(); }
LATE ssize_t read(int fd, void* buffer, size_t size) { return c().read(fd, buffer, size); }
LATE dirent* readdir(DIR* dir) { return c().readdir(dir); }
LATE ssize_t readlink(const char* __restrict path, char* __restrict buffer, size_t size) noexcept {
  return c().readlink(path, buffer, size);
}
LATE ssize_t readlinkat(int dir, const char* __restrict path, char* __restrict buffer,
                        size_t size) noexcept {
  return c().readlinkat(dir, path, buffer, size);
}
LATE char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
  return c().realpath(path, resolved);
}
LATE int rename(const char* from, const char* to) noexcept { return c().rename(from, to); }
LATE int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return c().renameat(from_dir, from, to_dir, to);
}
LATE void rewinddir(DIR* dir) noexcept { c().rewinddir(dir); }
LATE const char* sigabbrev_np(int signal) noexcept { return c().sigabbrev_np(signal); }
LATE int sigaddset(sigset_t* set, int signal) noexcept { return c().sigaddset(set, signal); }
LATE int sigfillset(sigset_t* set) noexcept { return c().sigfillset(set); }
LATE int sigprocmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
  return c().sigprocmask(how, set, old);
}
LATE int socket(int domain, int type, int protocol) noexcept {
  return c().socket(domain, type, protocol);
}
LATE int stat(const char* __restrict path, struct stat* __restrict status) noexcept {
  return c().stat(path, status);
}
LATE int strcmp(const char* left, const char* right) noexcept { return c().strcmp(left, right); }
LATE const char* strerrordesc_np(int number) noexcept { return c().strerrordesc_np(number); }
LATE size_t strftime(char* __restrict buffer, size_t size, const char* __restrict format,
                     const tm* __restrict time) noexcept {
  return c().strftime(buffer, size, format, time);
}
LATE double strtod(const char* __restrict text, char** __restrict end) noexcept {
  return c().strtod(text, end);
}
LATE long long strtoll(const char* __restrict text, char** __restrict end, int base) noexcept {
  return c().strtoll(text, end, base);
}
LATE unsigned long long strtoull(const char* __restrict text, char** __restrict end,
                                 int base) noexcept {
  return c().strtoull(text, end, base);
}
LATE time_t time(time_t* result) noexcept { return c().time(result); }
LATE mode_t umask(mode_t mask) noexcept { return c().umask(mask); }
LATE int unlink(const char* path) noexcept { return c().unlink(path); }
LATE int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return c().waitid(type, id, info, options);
}
LATE pid_t waitpid(pid_t process, int* status, int options) {
  return c().waitpid(process, status, options);
}
LATE int posix_spawn(pid_t* __restrict process, const char* __restrict path,
                     const posix_spawn_file_actions_t* __restrict actions,
                     const posix_spawnattr_t* __restrict attributes, char* const arguments[],
                     char* const environment[]) {
  return c().posix_spawn(process, path, actions, attributes, arguments, environment);
}
LATE int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions,
                                                  int from) noexcept {
  return c().posix_spawn_file_actions_addclosefrom_np(actions, from);
}
LATE int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd,
                                          int new_fd) noexcept {
  return c().posix_spawn_file_actions_adddup2(actions, fd, new_fd);
}
LATE int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* __restrict actions, int fd,
                                          const char* __restrict path, int flags,
                                          mode_t mode) noexcept {
  return c().posix_spawn_file_actions_addopen(actions, fd, path, flags, mode);
}
LATE int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) noexcept {
  return c().posix_spawn_file_actions_destroy(actions);
}
LATE int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) noexcept {
  return c().posix_spawn_file_actions_init(actions);
}
LATE int posix_spawnattr_destroy(posix_spawnattr_t* attributes) noexcept {
  return c().posix_spawnattr_destroy(attributes);
}
LATE int posix_spawnattr_init(posix_spawnattr_t* attributes) noexcept {
  return c().posix_spawnattr_init(attributes);
}
LATE int posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags) noexcept {
  return c().posix_spawnattr_setflags(attributes, flags);
}
LATE int posix_spawnattr_setpgroup(posix_spawnattr_t* attributes, pid_t group) noexcept {
  return c().posix_spawnattr_setpgroup(attributes, group);
}
LATE int posix_spawnattr_setsigdefault(posix_spawnattr_t* __restrict attributes,
                                       const sigset_t* __restrict signals) noexcept {
  return c().posix_spawnattr_setsigdefault(attributes, signals);
}
LATE int posix_spawnattr_setsigmask(posix_spawnattr_t* __restrict attributes,
                                    const sigset_t* __restrict signals) noexcept {
  return c().posix_spawnattr_setsigmask(attributes, signals);
}
