// Memory for thrown exceptions, from malloc alone.
//
// libstdc++ also keeps an emergency pool for throwing when malloc fails, and
// allocates it (71 KB) in a static constructor. That starts the C library's
// allocator in every run, which costs a lookup, which itself allocates
// nothing and throws nothing, system calls and page faults worth a few per
// cent of its whole run time. These definitions of the C++ ABI's allocation
// functions take the place of libstdc++'s, so its pool is never linked in.
// A few blocks kept in the program's zeroed data take its place when malloc
// fails, so that running out of memory can still be reported with a
// std::bad_alloc and caught; they cost nothing until used. Running out of
// those too while throwing ends the process, as it would once the pool ran
// dry.
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Room for a header and a small exception object such as std::bad_alloc,
// for as many exceptions at once as a thread or two can have in flight. It
// is small enough to share the page of the other zeroed data, so that it
// costs a lookup no page fault.
constexpr std::size_t kReserveBlockSize = 256;
constexpr std::size_t kReserveBlocks = 4;
alignas(16) constinit char reserve[kReserveBlocks][kReserveBlockSize] = {};
constinit std::atomic<bool> reserve_taken[kReserveBlocks] = {};

void* fromReserve(std::size_t size) {
  if (size > kReserveBlockSize) return nullptr;
  for (std::size_t i = 0; i < kReserveBlocks; ++i) {
    if (!reserve_taken[i].exchange(true, std::memory_order_acquire)) return reserve[i];
  }
  return nullptr;
}

void* allocateZeroed(std::size_t size, std::size_t zeroed) {
  void* block = std::malloc(size);
  if (block == nullptr) block = fromReserve(size);
  if (block == nullptr) std::terminate();
  std::memset(block, 0, zeroed);
  return block;
}

void release(void* block) {
  const auto at =
      reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(reserve);
  if (at < sizeof reserve) {
    reserve_taken[at / kReserveBlockSize].store(false, std::memory_order_release);
    return;
  }
  std::free(block);
}

}  // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t thrown_size) noexcept {
  return static_cast<char*>(allocateZeroed(kHeaderSize + thrown_size, kHeaderSize)) + kHeaderSize;
}

void __cxa_free_exception(void* thrown) noexcept {
  release(static_cast<char*>(thrown) - kHeaderSize);
}

// These two are the C++ ABI's names too, which only the runtime's own
// sources declare.
// NOLINTBEGIN(bugprone-reserved-identifier)
void* __cxa_allocate_dependent_exception() noexcept {
  return allocateZeroed(kDependentSize, kDependentSize);
}

void __cxa_free_dependent_exception(void* dependent) noexcept { release(dependent); }
// NOLINTEND(bugprone-reserved-identifier)

}  // extern "C"
