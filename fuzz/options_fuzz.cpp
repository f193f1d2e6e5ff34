// libFuzzer target: command lines for the program's option table. The input
// is split at NUL bytes into arguments. Parsing either succeeds or fails
// with a message, and in both cases the positional arguments it reports are
// some of the arguments, each once, in the order given; a successful parse
// also leaves the directory option viewing an argument or its default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/option_values.h"
#include "cli/options.h"
#include "cli/program_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlowkest;
  std::vector<std::string> text(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      text.emplace_back();
    } else {
      text.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> args;
  for (std::string& arg : text) args.push_back(arg.data());
  const std::vector<char*> given = args;

  cli::OptionValues values;
  cli::OptionSet options("marlowkest");
  cli::DefineOptions(options, values);
  auto parsed = options.Parse(args);
  if (!parsed && parsed.error().message.empty()) std::abort();

  std::size_t next = 0;  // positional arguments come in order, each once
  for (char* positional : options.Args()) {
    while (next < given.size() && given[next] != positional) ++next;
    if (next == given.size()) std::abort();
    ++next;
  }
  if (parsed && values.dir != "/usr/share/GeoIP") {
    bool inside = false;
    for (const std::string& arg : text) {
      inside |= values.dir.data() >= arg.data() &&
                values.dir.data() + values.dir.size() <= arg.data() + arg.size();
    }
    if (!inside) std::abort();
  }
  return 0;
}
