#include "cli/version.h"

#include <string>

#include "config/build_settings.h"
#include "platform/http.h"
#include "release/latest.h"
#include "release/releases.h"

namespace marlowkest::cli {

void VersionReport(std::string_view program, Output& out) {
  const std::string_view version = build::ProgramVersion();
  // Shown before the release query, which may be slow or fail.
  out.Line({"Version ", version});
  // A script that asks for the version must not wait long for a slow server.
  platform::HttpOptions http = build::DefaultHttpOptions();
  http.time_limit = build::VersionCheckTimeout();
  auto latest = release::Latest(build::ReleaseRepository(), build::ProgramName(), http);
  if (latest && release::GreaterThan(latest->Tag, version)) {
    out.Line({"Update available: ", latest->Tag});
    out.Line({"Run `", program, " self-update` to update"});
  }
}

}  // namespace marlowkest::cli
