// What the C library's _dl_find_object answers, from dl_iterate_phdr.
#pragma once

#include <dlfcn.h>

namespace marlowkest::runtime {

// Finds the loaded object whose mapping holds `address` and fills in
// `result` as _dl_find_object does (its mapping's bounds, its link map and
// its exception handling data, no flags); gives 0, or -1 when no object
// holds the address. The C++ runtime's unwinder asks _dl_find_object for the
// frame data of every frame it passes and, when told no object holds one,
// stops unwinding there: on a C library without it (before 2.35) this
// answers in its place.
int FindObject(void* address, dl_find_object* result) noexcept;

}  // namespace marlowkest::runtime
