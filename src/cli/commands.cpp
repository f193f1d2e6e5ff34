#include "cli/commands.h"

#include <array>
#include <string>

#include "config/build_settings.h"
#include "dbupdate/update.h"
#include "lookup/bulk.h"
#include "lookup/lookup.h"
#include "platform/logger.h"
#include "release/update.h"

namespace marlowkest::cli {
namespace {

Result<void> dbUpdate(const CommandContext& context) {
  return dbupdate::UpdateGeoLite2Country(context.settings.dir, context.out);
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
  const lookup::AnswerForm form{context.settings.iso, context.settings.country};
  auto done = lookup::Lookup(argument, context.settings.dir, form, context.out);
  if (!done) return Fail("Error: " + done.error().message);
  return {};
}

Result<bool> RunBulkLookup(const CommandContext& context) {
  const lookup::AnswerForm form{context.settings.iso, context.settings.country};
  auto done = lookup::BulkLookup(context.settings.dir, form, context.settings.verbose);
  if (!done) {
    if (done.error().as_log_line) return std::unexpected(done.error());
    return Fail("Error: " + done.error().message);
  }
  return *done == lookup::BulkOutcome::kAllAnswered;
}

void ShowError(const Error& error) {
  if (error.as_log_line) {
    platform::WriteLogLine(error.message);
  } else {
    WriteOutLine(error.message);
  }
}

}  // namespace marlowkest::cli
