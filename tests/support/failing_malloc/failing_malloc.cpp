// A malloc that fails when told to, for the tests of running out of memory:
// preloaded (LD_PRELOAD) into a program, it passes every allocation on to
// the C library's allocator and counts it.
//
//   MARLOWKEST_FAIL_ALLOCATION=N      the Nth allocation (from 1) fails once
//   MARLOWKEST_ALLOCATION_COUNT_FILE  a file that gets the number of
//                                     allocations made when the process exits
//
// A test that runs in a process with this preloaded can also make every
// allocation fail for a while, through marlowkest_fail_allocations (looked up
// with dlsym).
//
// Nor do the dynamic loader's own allocations while dlopen loads a library:
// when one of those fails (for the relocations of a library that brings the
// C++ library's unique symbols, say) the loader ends the process with status
// 127, which no program can catch, as if it were killed; what a killed run
// leaves, the next run clears.
//
// Allocations while OpenSSL starts (OPENSSL_init_crypto) never fail: OpenSSL
// 3.0 does not check some of the locks it makes there, and crashes on the
// null lock later in the same call or at the next use (seen in
// CONF_modules_load and RAND_get0_primary), whoever called it. No program
// can recover from that, so a sweep that failed them would find only that.
//
// It uses nothing of the C++ library, so that preloading it brings no second
// copy of it into the program.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<unsigned long> made{0};
unsigned long fail_at = 0;  // 0: none
std::atomic<bool> failing_all{false};
thread_local int in_openssl_start = 0;
thread_local int in_dlopen = 0;

unsigned long numberFrom(const char* text) {
  unsigned long n = 0;
  if (text == nullptr) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + static_cast<unsigned long>(*text - '0');
  return n;
}

// The dynamic loader's code.
struct Range {
  uintptr_t start = 0, end = 0;
};
Range loader_code[4];

int findLoader(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (name == nullptr || strstr(name, "/ld-linux") == nullptr) return 0;
  size_t kept = 0;
  for (int i = 0; i < info->dlpi_phnum && kept < 4; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    loader_code[kept++] = {start, start + segment.p_memsz};
  }
  return 1;
}

bool fromLoader(const void* caller) {
  const auto at = reinterpret_cast<uintptr_t>(caller);
  for (const Range& range : loader_code) {
    if (at >= range.start && at < range.end) return true;
  }
  return false;
}

__attribute__((constructor)) void readSettings() {
  fail_at = numberFrom(getenv("MARLOWKEST_FAIL_ALLOCATION"));
  dl_iterate_phdr(findLoader, nullptr);
}

void reportCount() {
  const char* path = getenv("MARLOWKEST_ALLOCATION_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char digits[24];
  char* at = digits + sizeof digits;
  unsigned long n = made.load();
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  (void)!write(fd, at, static_cast<size_t>(digits + sizeof digits - at));
  close(fd);
}

__attribute__((destructor)) void reportAtExit() { reportCount(); }

// Counts one allocation, asked for by code at `caller`; true when it is to
// fail.
bool fails(const void* caller) {
  const unsigned long n = made.fetch_add(1) + 1;
  if (in_openssl_start > 0 || (in_dlopen > 0 && fromLoader(caller))) return false;
  if (failing_all.load(std::memory_order_relaxed) || n == fail_at) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void marlowkest_fail_allocations(int on) {
  failing_all.store(on != 0);
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return fails(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  return fails(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
  // Shrinking to nothing frees: nothing to fail.
  if (block != nullptr && size == 0) return __libc_realloc(block, size);
  return fails(__builtin_return_address(0)) ? nullptr : __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  return fails(__builtin_return_address(0)) ? nullptr : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** block, size_t alignment,
                                                          size_t size) {
  if (fails(__builtin_return_address(0))) return ENOMEM;
  void* made_block = __libc_memalign(alignment, size);
  if (made_block == nullptr) return ENOMEM;
  *block = made_block;
  return 0;
}

__attribute__((visibility("default"))) void free(void* block) { __libc_free(block); }

// A program that ends with _exit skips the destructors: the count is
// written here then.
__attribute__((visibility("default"), noreturn)) void _exit(int status) {
  reportCount();
  for (;;) syscall(SYS_exit_group, status);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  ++in_dlopen;
  void* library = real(file, mode);
  --in_dlopen;
  return library;
}

__attribute__((visibility("default"))) int OPENSSL_init_crypto(uint64_t options,
                                                               const void* settings) {
  using Init = int (*)(uint64_t, const void*);
  // libcrypto is loaded with its own scope (by libcurl, through dlopen),
  // so RTLD_NEXT would not see it.
  static Init real = [] {
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    return crypto == nullptr ? nullptr
                             : reinterpret_cast<Init>(dlsym(crypto, "OPENSSL_init_crypto"));
  }();
  if (real == nullptr) return 0;
  ++in_openssl_start;
  const int done = real(options, settings);
  --in_openssl_start;
  return done;
}

}  // extern "C"
