#include "base/settings.h"

namespace marlowkest {
namespace {

// At namespace scope rather than a function's static, so that reaching it
// costs no guard; GCC initialises it at compile time. Nothing reads it
// before main.
Settings instance;

}  // namespace

Settings& settings() { return instance; }

}  // namespace marlowkest
