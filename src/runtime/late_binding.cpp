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
// Imported as usual: what a lookup calls; what a signal handler calls
// (unlinkat, raise, signal, poll, write, writev, _exit), since a handler may
// run before anything here was called, and looking up symbols is not
// async-signal-safe; the fortified functions that the hardening check looks
// for; and variadic functions whose arguments cannot simply be passed on
// (syscall, ioctl). The start-up test counts the symbols a lookup binds.
//
// The definitions are hidden: exported ones would also take the calls of the
// libraries that the update commands load.

// Fortified headers define some of these functions inline; here they are
// only passed on.
#undef _FORTIFY_SOURCE

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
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
#include <time.h>
#include <unistd.h>

#include <new>

// Every function below, in the order of the definitions.
#define MARLOWKEST_LATE_FUNCTIONS(X) \
  X(arc4random)                      \
  X(clock_gettime)                   \
  X(closedir)                        \
  X(dlerror)                         \
  X(dlopen)                          \
  X(_dl_find_object)                 \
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
  X(getentropy)                      \
  X(getenv)                          \
  X(geteuid)                         \
  X(getpeername)                     \
  X(getrandom)                       \
  X(gettext)                         \
  X(inet_aton)                       \
  X(link)                            \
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
  X(pthread_create)                  \
  X(pthread_join)                    \
  X(pthread_mutex_lock)              \
  X(pthread_mutex_unlock)            \
  X(pthread_once)                    \
  X(rand)                            \
  X(read)                            \
  X(readdir)                         \
  X(readlink)                        \
  X(rename)                          \
  X(rewinddir)                       \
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
  X(unlink)

namespace {

// The C library's functions, looked up at the first call of any of them.
struct CLibrary {
// The argument is the name that the member declares, which takes no
// parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define MARLOWKEST_MEMBER(name) decltype(&::name) name;
  MARLOWKEST_LATE_FUNCTIONS(MARLOWKEST_MEMBER)
#undef MARLOWKEST_MEMBER
};

[[noreturn]] void fail(const char* what, const char* name) {
  iovec pieces[] = {
      {const_cast<char*>(what), strlen(what)},
      {const_cast<char*>(name), strlen(name)},
      {const_cast<char*>("\n"), 1},
  };
  (void)!writev(2, pieces, 3);
  abort();
}

template <class Function>
void bind(const char* name, Function& slot) {
  // Missing only from a C library older than the one the program was built
  // with, which the loader would not have started it with.
  void* address = dlsym(RTLD_NEXT, name);
  if (address == nullptr) fail("marlowkest: the C library has no ", name);
  slot = reinterpret_cast<Function>(address);
}

// Fills in the table on a page of its own, then makes the page read-only.
const CLibrary* bindAll() {
  static_assert(sizeof(CLibrary) <= 4096);
  void* page =
      mmap(nullptr, sizeof(CLibrary), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) fail("marlowkest: no memory to bind ", "the C library");
  auto* library = new (page) CLibrary;
#define MARLOWKEST_BIND(name) bind(#name, library->name);
  MARLOWKEST_LATE_FUNCTIONS(MARLOWKEST_BIND)
#undef MARLOWKEST_BIND
  decltype(&::mprotect) protect = nullptr;
  bind("mprotect", protect);
  if (protect(page, sizeof(CLibrary), PROT_READ) != 0) {
    fail("marlowkest: cannot protect ", "the C library's functions");
  }
  return library;
}

const CLibrary& c() {
  // A static's initialisation runs once, also when threads call at once.
  static const CLibrary* const library = bindAll();
  return *library;
}

}  // namespace

#define LATE extern "C" __attribute__((visibility("hidden")))

LATE uint32_t arc4random() noexcept { return c().arc4random(); }
LATE int clock_gettime(clockid_t clock, timespec* time) noexcept {
  return c().clock_gettime(clock, time);
}
LATE int closedir(DIR* dir) { return c().closedir(dir); }
LATE char* dlerror() noexcept { return c().dlerror(); }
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
LATE int getentropy(void* buffer, size_t length) { return c().getentropy(buffer, length); }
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
LATE int link(const char* from, const char* to) noexcept { return c().link(from, to); }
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
LATE int rename(const char* from, const char* to) noexcept { return c().rename(from, to); }
LATE void rewinddir(DIR* dir) noexcept { c().rewinddir(dir); }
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
