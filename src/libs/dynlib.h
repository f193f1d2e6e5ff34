// Libraries that only the update commands need are loaded at run time, so a
// lookup starts like a minimal process. Each user keeps one table of typed
// function pointers, resolved once. The table is written as one list of
// X(member, symbol), from which both its members and their binding are made,
// so that each function is named once:
//
//   #define MARLOWKEST_CURL_FUNCTIONS(X) X(easy_init, curl_easy_init) ...
//   struct CurlApi {
//     MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_CURL_FUNCTIONS)
//   };
//   Result<CurlApi> api = libs::Library::Load<CurlApi>("libcurl.so.4");
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

// Inside a table's struct: a pointer typed as `symbol` for each entry of
// LIST, and ForEachFunction, which hands each symbol's name and its member to
// `visit` in the list's order.
#define MARLOWKEST_LIBRARY_FUNCTIONS(LIST) \
  LIST(MARLOWKEST_LIBRARY_MEMBER)          \
  template <class Visit>                   \
  void ForEachFunction(Visit&& visit) {    \
    LIST(MARLOWKEST_LIBRARY_VISIT)         \
  }
// `member` is the name that the member declares, which takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define MARLOWKEST_LIBRARY_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
#define MARLOWKEST_LIBRARY_VISIT(member, symbol) visit(#symbol, member);

namespace marlowkest::libs {

class Library {
 public:
  // Loads `soname`; the error names the library and says what is missing.
  static Result<Library> Open(const char* soname);

  // The address of `name`, or an error naming the library and the symbol.
  template <class Fn>
  Result<Fn> Symbol(const char* name) const {
    auto address = rawSymbol(name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<Fn>(*address);
  }

  // Loads `soname` and binds every function of the table `Api` (see
  // MARLOWKEST_LIBRARY_FUNCTIONS), in the order of its list; the error names
  // the library and the first symbol missing.
  template <class Api>
  static Result<Api> Load(const char* soname) {
    auto library = Open(soname);
    if (!library) return std::unexpected(library.error());
    Api api;
    std::optional<Error> error;
    api.ForEachFunction([&](const char* name, auto& slot) { library->Bind(name, slot, error); });
    if (error) return std::unexpected(*error);
    // The library stays loaded for the rest of the process (see ~Library).
    return api;
  }

  const std::string& soname() const { return soname_; }

  Library(Library&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), soname_(std::move(other.soname_)) {}
  Library& operator=(Library&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(soname_, other.soname_);
    return *this;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Libraries stay loaded until the process ends: a short-lived process
  // gains nothing from unloading them, and their atexit handlers would run
  // against unmapped code.
  ~Library() = default;

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> rawSymbol(const char* name) const;

  // Sets `slot` to the symbol `name`, unless `error` already holds a failure;
  // a failure of its own goes into `error`, so that the first missing symbol
  // is the one reported.
  template <class Fn>
  void Bind(const char* name, Fn& slot, std::optional<Error>& error) const {
    if (error) return;
    auto symbol = Symbol<Fn>(name);
    if (!symbol) {
      error = symbol.error();
      return;
    }
    slot = *symbol;
  }

  void* handle_ = nullptr;
  std::string soname_;
};

// The table that `Load` fills, loaded on the first call only and kept for
// the process; the same error on every call when loading failed. Threads
// may call it at once: the first loads and the others wait for it (a
// static's initialisation), which also keeps a loader that is not
// thread-safe (curl_global_init) from running twice.
//
//   Result<const CurlApi*> curl() { return LoadOnce<CurlApi, loadCurl>(); }
template <class Api, Result<Api> (*Load)()>
Result<const Api*> LoadOnce() {
  static const Result<Api> api = Load();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

}  // namespace marlowkest::libs
