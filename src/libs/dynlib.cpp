#include "libs/dynlib.h"

#include <dlfcn.h>

namespace marlowkest::libs {

Result<Library> Library::Open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Fail(std::string("cannot load ") + soname +
                " (is its package installed?): " + dlerror());
  }
  return Library(handle, soname);
}

Result<void*> Library::rawSymbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    return Fail("cannot load " + soname_ + ": symbol " + name + " not found");
  }
  return address;
}

}  // namespace marlowkest::libs
