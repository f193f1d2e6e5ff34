#include "cli/commands.h"

#include <array>
#include <string>

#include "config/build_settings.h"
#include "dbupdate/update.h"
#include "lookup/bulk.h"
#include "lookup/lookup.h"
#include "platform/journal.h"
#include "platform/logger.h"
#include "release/update.h"

namespace marlowkest::cli {
namespace {

Result<void> dbUpdate(const CommandContext& context) {
  return dbupdate::UpdateGeoLite2Country(context.values.dir, context.out);
}

Result<void> selfUpdate(const CommandContext& context) {
  auto updated = release::Update(build::ReleaseRepository(), build::ProgramName(),
                                 build::ProgramVersion(), build::DefaultHttpOptions());
  if (!updated) return std::unexpected(updated.error());
  context.out.Line({"Updated ", context.program, " to version ", *updated});
  return {};
}

constexpr std::array kCommands = {
    Command{"db-update", dbUpdate},
    Command{"self-update", selfUpdate},
};

}  // namespace

const Command* FindCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.name == word) return &command;
  }
  return nullptr;
}

Result<void> RunLookup(const CommandContext& context, std::string_view argument) {
  const lookup::AnswerForm form{context.values.iso, context.values.country};
  auto done = lookup::Lookup(argument, context.values.dir, form, context.out);
  if (!done) return Fail("Error: " + done.error().message);
  return {};
}

Result<bool> RunBulkLookup(const CommandContext& context) {
  const lookup::AnswerForm form{context.values.iso, context.values.country};
  auto done = lookup::BulkLookup(context.values.dir, form, context.values.verbose);
  if (!done) {
    if (done.error().as_log_line) return std::unexpected(done.error());
    return Fail("Error: " + done.error().message);
  }
  return *done == lookup::BulkOutcome::kAllAnswered;
}

void ShowError(const Error& error) {
  const int fd = error.as_log_line ? 2 : 1;
  // In the journal at error priority, each line, so that journalctl -p err
  // shows the cause.
  const std::string_view priority = platform::IsJournalStream(fd) ? platform::kJournalError : "";
  if (error.as_log_line) {
    platform::WriteLogLine(error.message, priority);
    return;
  }
  if (priority.empty()) {
    WriteLine(fd, error.message);
    return;
  }
  std::string_view text = error.message;
  while (true) {
    const size_t end = text.find('\n');
    WriteLine(fd, {priority, text.substr(0, end)});
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace marlowkest::cli
