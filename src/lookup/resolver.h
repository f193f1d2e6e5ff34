// Turning the lookup's argument into one address text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "platform/thread.h"

namespace marlowkest::lookup {

// An address literal (a strict dotted quad, or an IPv6 address with or
// without a zone suffix) comes back unchanged without any query. Any other
// text is a host name, resolved by the system's resolver; its first address
// in the resolver's order comes back as text. Failures read
// "lookup <name>: <reason>", for instance "lookup : no such host", with the
// name's control characters escaped (EscapeControls).
//
// A text that the C library would also read as a numeric address in a
// legacy form ("1.2.3", "010.8.8.8", "0x7f.1") is a host name here, and no
// host has such a name: it fails as unknown rather than being looked up as an
// address other than the one typed.
Result<std::string> ResolveFirst(std::string_view name);

// How a run turns a name into its first address, as ResolveFirst does.
using Resolver = std::function<Result<std::string>(std::string_view name)>;

// ResolveFirst for a run that looks up many texts: each name is asked once,
// and so is each that fails, so that a name repeated in a log costs one
// query (or one time-out) and not one per line. It holds at most
// kMaxNames names and starts over when full. An answer is kept for the run,
// so a run sees the address a name had when it was first asked for.
//
// Threads may share it: names are resolved at the same time, and a thread
// that asks for a name another is resolving waits for that answer instead
// of asking again.
class NameCache {
 public:
  static constexpr std::size_t kMaxNames = 4096;

  // Through `resolve`, or ResolveFirst when it is empty.
  explicit NameCache(Resolver resolve = {});

  Result<std::string> ResolveFirst(std::string_view name);

 private:
  struct Answer {
    std::atomic<std::uint32_t> ready{0};
    Result<std::string> first;
    bool out_of_memory = false;  // the asker's resolve threw std::bad_alloc
  };

  Resolver resolve_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Answer>> answers_;
};

}  // namespace marlowkest::lookup
