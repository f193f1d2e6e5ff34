// Memory for thrown exceptions, from malloc alone.
//
// libstdc++ also keeps an emergency pool for throwing when malloc fails, and
// allocates it (71 KB) in a static constructor. That starts the C library's
// allocator in every run, which costs a lookup, which itself allocates
// nothing and throws nothing, system calls and page faults worth a few per
// cent of its whole run time. These definitions of the C++ ABI's allocation
// functions take the place of libstdc++'s, so its pool is never linked in.
// Running out of memory while throwing ends the process, as it would once
// the pool ran dry.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// libsupc++ keeps a header in front of each thrown object: a reference count
// and the ABI's __cxa_exception, 128 bytes on x86-64 (which keeps the object
// 16-byte aligned). A dependent exception, made by std::rethrow_exception,
// is a header of its own of 112 bytes. These are the sizes libstdc++'s own
// functions use (objdump of libstdc++.a shows 0x80 and 0x70). The tests use
// these functions too, and under the sanitizers a wrong header size shows
// as a heap error.
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kDependentSize = 112;

void* allocateZeroed(std::size_t size, std::size_t zeroed) {
  void* block = std::malloc(size);
  if (block == nullptr) std::terminate();
  std::memset(block, 0, zeroed);
  return block;
}

}  // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t thrown_size) noexcept {
  return static_cast<char*>(allocateZeroed(kHeaderSize + thrown_size, kHeaderSize)) + kHeaderSize;
}

void __cxa_free_exception(void* thrown) noexcept {
  std::free(static_cast<char*>(thrown) - kHeaderSize);
}

void* __cxa_allocate_dependent_exception() noexcept {
  return allocateZeroed(kDependentSize, kDependentSize);
}

void __cxa_free_dependent_exception(void* dependent) noexcept { std::free(dependent); }

}  // extern "C"
