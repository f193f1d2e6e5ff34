// Libraries that only the update commands need are loaded at run time, so a
// lookup starts like a minimal process. Each user keeps one table of typed
// function pointers, resolved once:
//
//   struct CurlApi { decltype(&curl_easy_init) easy_init; ... };
//   auto lib = platform::Library::Open("libcurl.so.4");
//   std::optional<Error> error;
//   lib->Bind("curl_easy_init", api.easy_init, error);
//   ...
//   if (error) return std::unexpected(*error);
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace marlowkest::platform {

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

  // Sets `slot` to the symbol `name`, unless `error` already holds a failure;
  // a failure of its own goes into `error`. A table is then filled with one
  // call per function and checked once, keeping the first missing symbol.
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

  void* handle_ = nullptr;
  std::string soname_;
};

// The table that `Load` fills, loaded on the first call only and kept for
// the process; the same error on every call when loading failed. The
// static's initialisation also keeps a loader that is not thread-safe
// (curl_global_init) from running twice.
//
//   Result<const CurlApi*> curl() { return LoadOnce<CurlApi, loadCurl>(); }
template <class Api, Result<Api> (*Load)()>
Result<const Api*> LoadOnce() {
  static const Result<Api> api = Load();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

}  // namespace marlowkest::platform
