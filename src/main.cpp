// marlowkest: which country an IP address or host name belongs to.
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "base/settings.h"
#include "cli/options.h"
#include "cli/program_options.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "dbupdate/update.h"
#include "lookup/lookup.h"

using namespace marlowkest;

int main(int argc, char** argv) {
  // Without an argument vector there is no program path to show.
  const std::string_view program = argc > 0 ? argv[0] : "marlowkest";
  Settings& s = settings();
  cli::OptionSet options(program);
  cli::DefineOptions(options, s);
  options.ParseOrExit(std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0));

  if (s.version) cli::VersionReport(program);
  if (options.Args().size() != 1 || s.help) {
    cli::ShowUsage(program, options);
    return 0;
  }
  const std::string_view argument = options.Args().front();
  if (argument == "db-update") {
    dbupdate::UpdateGeoLite2Country();
    return 0;
  }
  if (argument == "self-update") cli::SelfUpdateCommand(program);
  lookup::Lookup(argument);
  // The answer is written and the database closed. Ending here skips the
  // C and C++ runtimes' exit handlers, which a lookup has no use for and
  // which cost it a noticeable share of its run time.
  _exit(0);
}
