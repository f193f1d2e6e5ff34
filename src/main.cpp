// marlowkest: which country an IP address or host name belongs to.
#include <unistd.h>

#include <cstddef>
#include <new>
#include <span>
#include <string_view>

#include "base/output.h"
#include "cli/commands.h"
#include "cli/option_values.h"
#include "cli/options.h"
#include "cli/program_options.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "platform/journal.h"
#include "runtime/late_binding.h"

using namespace marlowkest;

namespace {

// MARLOWKEST_START_CHECK=1 asks whether this program can run here at all:
// self-update runs a new program so before it replaces the old one. The
// environment is scanned as main gets it, since getenv is bound late and
// a lookup binds nothing late.
bool startCheckAsked(char** envp) {
  constexpr std::string_view kAsked = "MARLOWKEST_START_CHECK=";
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with(kAsked)) return text.substr(kAsked.size()) == "1";
  }
  return false;
}

// The status of a command line that does not parse. Its error goes to
// standard output too, but no command ran: when that copy is lost the
// status stays 2 and nothing more is said of it.
constexpr int kSyntaxErrorStatus = 2;

// Runs what the command line asks for; gives the status of what it did,
// before output that was lost is counted.
int run(int argc, char** argv) {
  // Without an argument vector there is no program path to show.
  const std::string_view program = argc > 0 ? argv[0] : "marlowkest";
  cli::OptionValues values;
  cli::OptionSet options(program);
  cli::DefineOptions(options, values);
  auto args = std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0);
  if (auto parsed = options.Parse(args); !parsed) {
    options.ShowSyntaxError(parsed.error());
    return kSyntaxErrorStatus;
  }

  StandardOutput out(values.verbose);
  // Diagnostics of a service go to the journal at info priority.
  if (values.verbose && platform::IsJournalStream(1)) out.SetVerbosePrefix(platform::kJournalInfo);
  const cli::CommandContext context{program, values, out};
  if (values.version) {
    cli::VersionReport(program, out);
    return 0;
  }
  if (options.Args().size() != 1 || values.help) {
    cli::ShowUsage(program, options);
    return 0;
  }
  const std::string_view argument = options.Args().front();
  if (argument == cli::kStandardInput) {
    auto done = cli::RunBulkLookup(context);
    if (!done) cli::ShowError(done.error());
    return done && *done ? 0 : 1;
  }
  if (const cli::Command* command = cli::FindCommand(argument)) {
    auto done = command->run(context);
    if (!done) cli::ShowError(done.error());
    return done ? 0 : 1;
  }
  auto done = cli::RunLookup(context, argument);
  if (!done) cli::ShowError(done.error());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // The loader has bound what the program imports; the check binds the rest
  // and ends, whatever the arguments.
  if (startCheckAsked(envp)) return runtime::BindLateFunctions() ? 0 : 1;
  // Out of memory, a command ends as the filter does: on the way here the
  // stack unwinds, and what the run made (its private directory, its lock,
  // a file staged beside the target) goes with it.
  int status = 1;
  try {
    status = run(argc, argv);
    // Whatever the run did, output that was lost makes it a failure.
    if (status != kSyntaxErrorStatus && cli::ShowOutputFailure()) status = 1;
  } catch (const std::bad_alloc&) {
    // Written from here, as building an error text would need memory too.
    // The text is what the C library says for ENOMEM.
    WriteLine(1, "Error: cannot allocate memory");
  }
  // Everything is written (no stdio buffers) and the run's files are gone.
  // Ending here skips the C and C++ runtimes' exit handlers: a lookup has no
  // use for them, and they would cost it a noticeable share of its run time.
  // Those of the libraries an update loaded (OpenSSL's cleanup) only free
  // memory, and may need some to do it: the C library ends the process with
  // an abort when the thread-local data they touch finds none.
#if defined(__SANITIZE_ADDRESS__)
  return status;  // the leak check runs at exit
#else
  _exit(status);
#endif
}
