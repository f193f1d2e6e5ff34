// What the process prints when an exception is not caught, in place of
// libstdc++'s handler.
//
// libstdc++'s handler shows the exception's type demangled, and its
// demangler brings 3 KB of tables of pointers that the loader relocates at
// every start, and a handful of stdio functions that it binds there; a
// lookup throws nothing. This one prints the same lines with the type's name
// as the compiler encodes it ('St9bad_alloc' for std::bad_alloc), then ends
// the process as libstdc++'s does.
#include <cxxabi.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

// writev, which a lookup imports anyway: the functions that only other
// commands call are bound at their first call, and a process out of memory
// should not start that here.
void writeError(const char* text) {
  iovec piece = {const_cast<char*>(text), std::strlen(text)};
  (void)!::writev(2, &piece, 1);
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    writeError("terminate called recursively\n");
    std::abort();
  }
  terminating = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    writeError("terminate called without an active exception\n");
    std::abort();
  }
  // name() leaves out the '*' that marks the encoded name of a type local
  // to its file.
  const char* name = type->name();
  writeError("terminate called after throwing an instance of '");
  writeError(name);
  writeError("'\n");
  try {
    throw;
  } catch (const std::exception& e) {
    writeError("  what():  ");
    writeError(e.what());
    writeError("\n");
  } catch (...) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
