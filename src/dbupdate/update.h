#pragma once

namespace marlowkest::dbupdate {

// The "db-update" command. Returns only when the new database is installed;
// every failure prints its message and ends the process with status 1.
void UpdateGeoLite2Country();

}  // namespace marlowkest::dbupdate
