#include "cli/version.h"

#include <stdlib.h>

#include <string>

#include "base/output.h"
#include "config/build_settings.h"
#include "platform/http.h"
#include "release/latest.h"
#include "release/releases.h"
#include "release/update.h"

namespace marlowkest::cli {

void VersionReport(std::string_view program) {
  const std::string_view version = build::ProgramVersion();
  // Shown before the release query, which may be slow or fail.
  WriteOutLine("Version " + std::string(version));
  // A script that asks for the version must not wait long for a slow server.
  platform::HttpOptions http;
  http.time_limit = build::VersionCheckTimeout();
  auto latest = release::Latest(build::ReleaseRepository(), build::ProgramName(), http);
  if (latest && release::GreaterThan(latest->Tag, version)) {
    WriteOut("Update available: " + latest->Tag + "\nRun `" + std::string(program) +
             " self-update` to update\n");
  }
  exit(0);
}

void SelfUpdateCommand(std::string_view program) {
  auto updated =
      release::Update(build::ReleaseRepository(), build::ProgramName(), build::ProgramVersion());
  if (!updated) {
    WriteOutLine(updated.error().message);
    exit(1);
  }
  WriteOutLine("Updated " + std::string(program) + " to version " + *updated);
  exit(0);
}

}  // namespace marlowkest::cli
