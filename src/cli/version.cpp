#include "cli/version.h"

#include <stdlib.h>

#include <string>

#include "base/output.h"
#include "config/build_settings.h"

namespace marlowkest::cli {

void VersionReport(std::string_view /*program*/) {
  WriteOutLine("Version " + std::string(build::ProgramVersion()));
  exit(0);
}

void SelfUpdateCommand(std::string_view /*program*/) {
  WriteOutLine("self-update is not available in this build yet");
  exit(1);
}

}  // namespace marlowkest::cli
