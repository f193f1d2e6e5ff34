/*
 * Binds the fields of `s` to option names and letters; the set stores pointers to them, so `s`
 * must live as long as the set may still parse.
 */
#include "cli/program_options.h"

namespace marlowkest::cli {

void DefineOptions(OptionSet& options, OptionValues& s) {
  options.AddText(&s.dir, "dir", 'd', "/usr/share/GeoIP", "database directory or file");
  options.AddSwitch(&s.country, "country", 'c', false, "return country name");
  options.AddSwitch(&s.iso, "iso", 'i', false, "return country iso code");
  options.AddSwitch(&s.help, "help", 'h', false, "show help");
  options.AddSwitch(&s.verbose, "verbose", 'v', false, "verbose/debug output");
  options.AddSwitch(&s.version, "version", 'V', false, "show version number");
}

}  // namespace marlowkest::cli
