/*
 * Writes the usage text piece by piece, with the program path in front of the synopsis and of each
 * example. The option block comes from the OptionSet and so follows its definitions, while the
 * synopsis and the examples are fixed text to be kept in step by hand.
 */
#include "cli/usage.h"

#include <array>
#include <string>

#include "base/output.h"

namespace marlowkest::cli {

void ShowUsage(std::string_view program, const OptionSet& options) {
  const std::string path(program);
  WriteOut("Usage: " + path +
           " [-i] [-c] [-d <database directory>] <ipaddress|hostname|db-update|self-update>\n");
  WriteOut(
      "\nMarlowkest uses the GeoLite2-Country database to find the Country that an IP address or "
      "hostname originates from.\n");
  WriteOut("\nOptions:\n");
  WriteErr(options.OptionBlock());
  WriteOut("\nExamples:\n");
  // The comments line up 23 columns after the program path.
  static constexpr std::array<std::string_view, 6> kExamples = {
      " 8.8.8.8               # Return the country ISO code and name\n",
      " -d ~/GeoIP 8.8.8.8    # Use a different database directory\n",
      " -i 8.8.8.8            # Return just the country ISO code\n",
      " -c 8.8.8.8            # Return just the country name\n",
      " db-update             # Update the GeoLite2-Country database (do not run more than once a "
      "month)\n",
      " self-update           # Update the MarlowKest binary with the latest release\n",
  };
  for (std::string_view example : kExamples) WriteOut(path + std::string(example));
}

}  // namespace marlowkest::cli
