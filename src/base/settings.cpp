#include "base/settings.h"

namespace marlowkest {

Settings& settings() {
  static Settings instance;
  return instance;
}

}  // namespace marlowkest
