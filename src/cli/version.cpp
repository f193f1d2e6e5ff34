#include "cli/version.h"

#include <algorithm>
#include <string>

#include "cli/commands.h"
#include "config/build_settings.h"
#include "libs/http.h"
#include "platform/file.h"
#include "release/latest.h"
#include "release/releases.h"
#include "release/update.h"

namespace marlowkest::cli {

void VersionReport(std::string_view program, Output& out) {
  release::Config config = ReleaseConfig();
  const std::string_view version = config.program_version;
  // Shown before the release query, which may be slow or fail.
  out.Line({"Version ", version});
  // A script that asks for the version must not wait long for a slow server.
  config.http.time_limit = build::VersionCheckTimeout();
  auto latest = release::Latest(config);
  if (!latest) {
    // When GitHub refused the query (its rate limit spent, say), why there
    // is no hint, for whoever asks; other failures stay unshown.
    if (latest.error().http_status == 0) return;
    std::string_view reason = latest.error().message;
    while (!reason.empty()) {
      const size_t end = std::min(reason.find('\n'), reason.size());
      out.Verbose(reason.substr(0, end));
      reason.remove_prefix(std::min(end + 1, reason.size()));
    }
    return;
  }
  if (release::GreaterThan(latest->Tag, version)) {
    out.Line({"Update available: ", latest->Tag});
    auto running = platform::RunningExecutable();
    if (auto notice = running ? release::PackageManagerNotice(running->path, config.dpkg_info_dir)
                              : std::nullopt) {
      out.Line(*notice);
    } else {
      out.Line({"Run `", program, " self-update` to update"});
    }
  }
}

}  // namespace marlowkest::cli
