#include "base/settings.h"

namespace marlowkest {
namespace {

// Initialised at compile time, so reaching it costs no guard and start-up
// runs no constructor for it.
constinit Settings instance;

}  // namespace

Settings& settings() { return instance; }

}  // namespace marlowkest
