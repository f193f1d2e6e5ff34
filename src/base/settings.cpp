#include "base/settings.h"

namespace marlowkest {
namespace {

// Constant-initialised, so that reaching it costs no guard on every use and
// no constructor at start-up.
constinit Settings instance;

}  // namespace

Settings& settings() { return instance; }

}  // namespace marlowkest
