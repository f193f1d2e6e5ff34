#include "platform/cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace marlowkest::platform {
namespace {

constexpr int kSlots = 16;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct Slot {
  // Read by the handler: a slot is only written while the signals are
  // blocked, so the handler never sees half a path.
  bool used = false;
  RemoveOnSignal::Kind kind = RemoveOnSignal::Kind::kFile;
  int dir_fd = AT_FDCWD;  // what `path` is relative to
  char path[PATH_MAX] = {};
};

// Allocated on first use, so a lookup carries none of it.
std::array<Slot, kSlots>* slots = nullptr;
// The process group that KillOnSignal names, or 0.
std::atomic<int> group_to_kill{0};
bool handlers_installed = false;

void removeAll(RemoveOnSignal::Kind kind) {
  for (Slot& slot : *slots) {
    if (!slot.used || slot.kind != kind) continue;
    ::unlinkat(slot.dir_fd, slot.path, kind == RemoveOnSignal::Kind::kFile ? 0 : AT_REMOVEDIR);
  }
}

void removeRegistered() {
  if (slots != nullptr) {
    removeAll(RemoveOnSignal::Kind::kFile);
    removeAll(RemoveOnSignal::Kind::kDirectory);
  }
}

void onSignal(int signal) {
  // Through syscall, which stays imported: a handler binds no functions.
  if (const int group = group_to_kill.load(); group > 0) ::syscall(SYS_kill, -group, SIGKILL);
  removeRegistered();
  // Ends the process as the signal would have, so the caller sees it.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

using Blocked = DeferSignals;

void installHandlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  for (int signal : kSignals) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    // A signal that was ignored when the program started (nohup) stays so.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

static_assert(sizeof(sigset_t) <= sizeof(unsigned long long[16]));

DeferSignals::DeferSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(old_));
}

DeferSignals::~DeferSignals() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(old_), nullptr);
}

KillOnSignal::KillOnSignal(int group) {
  Blocked blocked;
  installHandlers();
  group_to_kill.store(group);
}

KillOnSignal::~KillOnSignal() {
  Blocked blocked;
  group_to_kill.store(0);
}

RemoveOnSignal::RemoveOnSignal(std::string_view path, Kind kind)
    : RemoveOnSignal(AT_FDCWD, path, kind) {}

RemoveOnSignal::RemoveOnSignal(int dir_fd, std::string_view path, Kind kind) {
  if (path.empty() || path.size() >= PATH_MAX) return;
  Blocked blocked;
  if (slots == nullptr) {
    slots = new std::array<Slot, kSlots>();
    installHandlers();
    // A library that ends the process itself (libarchive calls exit when
    // its memory runs out) skips every owner's cleanup. The program ends
    // its own runs with _exit, after its owners are done, so this runs
    // only then.
    std::atexit(removeRegistered);
  }
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = (*slots)[static_cast<size_t>(i)];
    if (slot.used) continue;
    memcpy(slot.path, path.data(), path.size());
    slot.path[path.size()] = '\0';
    slot.kind = kind;
    slot.dir_fd = dir_fd;
    slot.used = true;
    slot_ = i;
    return;
  }
  // More files than any update makes at once: a programming error.
  std::abort();
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
  std::swap(slot_, other.slot_);
  return *this;
}

RemoveOnSignal::~RemoveOnSignal() { Release(); }

void RemoveOnSignal::Release() {
  if (slot_ < 0) return;
  Blocked blocked;
  (*slots)[static_cast<size_t>(slot_)].used = false;
  slot_ = -1;
}

}  // namespace marlowkest::platform
