// The program's actions, each a function that takes what it needs and
// returns: only the entry point prints the final error and picks the exit
// status.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "cli/option_values.h"
#include "release/config.h"

namespace marlowkest::cli {

struct CommandContext {
  std::string_view program;  // as invoked
  const OptionValues& values;
  Output& out;
};

// An error's message is the finished text to show, and its kind says how:
// one or more lines on standard output (the first after "Error: " for an
// "Error:" line), or a time-stamped line on standard error.
struct Command {
  std::string_view name;
  Result<void> (*run)(const CommandContext& context);
};

// The command word's action: "db-update" or "self-update"; null for any
// other word.
const Command* FindCommand(std::string_view word);

// The lookup of any other argument; its errors read "Error: <reason>".
Result<void> RunLookup(const CommandContext& context, std::string_view argument);

// The lone argument that makes the program a filter of standard input.
inline constexpr std::string_view kStandardInput = "-";

// The lookup of every line of standard input: true when every line was
// answered; false when a line failed (its "Error:" line stands in its place)
// or the reader of the output went away. Errors read "Error: <reason>", or
// are log lines.
Result<bool> RunBulkLookup(const CommandContext& context);

// Self-update's configuration as the build sets it; the version report's
// check for a newer release asks with it too. Read here, at the top, and
// handed down, so that the libraries below read no build setting of their
// own (db-update's configuration is made the same way, beside its command).
release::Config ReleaseConfig();

// Shows a command's error as the program's last word, in the form its kind
// gives.
void ShowError(const Error& error);

// Whether a write to standard output failed during the run (the answer,
// the usage text, a report or an error line is lost), which makes the run a
// failure. Says why on standard error, the only stream left, as the filter
// does ("write standard output: no space left on device"); says nothing
// when the reader went away (a closed pipe), as a filter ends then.
bool ShowOutputFailure();

}  // namespace marlowkest::cli
