// The C library functions that the program binds at their first call
// (late_binding.cpp) rather than when it starts.
#pragma once

namespace marlowkest::runtime {

// Binds them all now, as their first call would. When the C library lacks
// one, writes "marlowkest: the C library has no <name>" on standard error
// and gives false, where a call of it would end the process.
bool BindLateFunctions();

}  // namespace marlowkest::runtime
