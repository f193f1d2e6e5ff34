#include "dbupdate/update.h"

#include <stdlib.h>

#include "base/output.h"

namespace marlowkest::dbupdate {

void UpdateGeoLite2Country() {
  WriteOutLine("db-update is not available in this build yet");
  exit(1);
}

}  // namespace marlowkest::dbupdate
