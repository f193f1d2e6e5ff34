#include "runtime/find_object.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>

namespace marlowkest::runtime {
namespace {

// The loader maps each segment from the start of its page.
constexpr std::uintptr_t kPageSize = 4096;

struct Search {
  std::uintptr_t address;
  bool found = false;
  std::uintptr_t map_start = 0;
  std::uintptr_t map_end = 0;
  std::uintptr_t eh_frame = 0;
};

// The bounds that the loader keeps for an object: from the page of its
// first loaded segment to the end of its last one's memory.
int inspect(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  std::uintptr_t eh_frame = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const std::uintptr_t first = info->dlpi_addr + (header.p_vaddr & ~(kPageSize - 1));
      const std::uintptr_t last = info->dlpi_addr + header.p_vaddr + header.p_memsz;
      if (first < start) start = first;
      if (last > end) end = last;
    } else if (header.p_type == PT_GNU_EH_FRAME) {
      eh_frame = info->dlpi_addr + header.p_vaddr;
    }
  }
  if (search.address < start || search.address >= end) return 0;
  search = {.address = search.address,
            .found = true,
            .map_start = start,
            .map_end = end,
            .eh_frame = eh_frame};
  return 1;
}

}  // namespace

int FindObject(void* address, dl_find_object* result) noexcept {
  Search search{.address = reinterpret_cast<std::uintptr_t>(address)};
  dl_iterate_phdr(inspect, &search);
  if (!search.found) return -1;
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) map = nullptr;
  result->dlfo_flags = 0;
  // The loader gives the segments' places as numbers, and the unwinder wants
  // them as pointers.
  // NOLINTBEGIN(performance-no-int-to-ptr)
  result->dlfo_map_start = reinterpret_cast<void*>(search.map_start);
  result->dlfo_map_end = reinterpret_cast<void*>(search.map_end);
  result->dlfo_link_map = map;
  result->dlfo_eh_frame = reinterpret_cast<void*>(search.eh_frame);
  // NOLINTEND(performance-no-int-to-ptr)
  return 0;
}

}  // namespace marlowkest::runtime
