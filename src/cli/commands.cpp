/*
 * Joins the command line to the libraries that do the work: it turns build settings into the
 * configurations of the two updates, finds a command by its word, runs the lookups and prints
 * errors. The actions hand a failure back as an Error, whose kind decides the stream and the form
 * when ShowError prints it. ShowOutputFailure reports a lost write through ShowError too.
 */
#include "cli/commands.h"

#include <errno.h>

#include <array>
#include <string>

#include "base/quote.h"
#include "config/build_settings.h"
#include "dbupdate/config.h"
#include "dbupdate/update.h"
#include "lookup/bulk.h"
#include "lookup/lookup.h"
#include "platform/journal.h"
#include "platform/logger.h"
#include "release/update.h"

namespace marlowkest::cli {
namespace {

// db-update's configuration as the build sets it; only db-update reads it.
dbupdate::Config dbUpdateConfig() {
  const build::UpdateSizeLimits limits = build::Limits();
  dbupdate::Config config;
  config.download_base = build::DatabaseDownloadBase();
  config.license_key_help_url = build::LicenseKeyHelpURL();
  config.default_license_key = build::DefaultLicenseKey();
  config.http = build::DefaultHttpOptions();
  // Filled by position in the order of ArchiveLimits. All three are the same integer type, so a
  // swap would still compile.
  config.limits = {limits.archive, limits.database, limits.archive_other};
  config.retry_delays = build::DownloadRetryDelays();
  config.lock_wait = build::LockWaitLimit();
  return config;
}

Result<void> dbUpdate(const CommandContext& context) {
  return dbupdate::UpdateGeoLite2Country(context.values.dir, dbUpdateConfig(), context.out);
}

Result<void> selfUpdate(const CommandContext& context) {
  auto updated = release::Update(ReleaseConfig(), context.out);
  if (!updated) return std::unexpected(updated.error());
  // A path here means that another process has already put a new file in place. The command then
  // ends as a success, but without the "Updated" line.
  if (!updated->replaced_path.empty()) {
    context.out.Line({"Another update replaced ", EscapeControls(updated->replaced_path),
                      " meanwhile; not replacing it again"});
    return {};
  }
  context.out.Line({"Updated ", context.program, " to version ", updated->tag});
  return {};
}

// The lookup's errors are "Error:" lines; a log line stays one.
std::unexpected<Error> asErrorLine(Error error) {
  // A log line keeps its kind and so still goes to standard error.
  if (error.kind == MessageKind::kPlain) error.kind = MessageKind::kErrorLine;
  return std::unexpected(std::move(error));
}

constexpr std::array kCommands = {
    Command{"db-update", dbUpdate},
    Command{"self-update", selfUpdate},
};

}  // namespace

// Returned by value, so a caller may adjust its own copy, as VersionReport does with
// http.time_limit.
release::Config ReleaseConfig() {
  const build::UpdateSizeLimits limits = build::Limits();
  release::Config config;
  config.api_base = build::ReleaseApiBase();
  config.repository = build::ReleaseRepository();
  config.program_name = build::ProgramName();
  config.program_version = build::ProgramVersion();
  config.http = build::DefaultHttpOptions();
  config.max_asset_bytes = limits.release_asset;
  config.max_executable_bytes = limits.executable;
  config.dpkg_info_dir = build::DpkgInfoDir();
  config.lock_wait = build::LockWaitLimit();
  config.start_check_limit = build::StartCheckLimit();
  return config;
}

const Command* FindCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    // The match is exact. The pointer stays valid for the whole run, since the table has static
    // storage.
    if (command.name == word) return &command;
  }
  return nullptr;
}

Result<void> RunLookup(const CommandContext& context, std::string_view argument) {
  const lookup::AnswerForm form{context.values.iso, context.values.country};
  auto done = lookup::Lookup(argument, context.values.dir, form, context.out);
  if (!done) return asErrorLine(std::move(done.error()));
  return {};
}

Result<bool> RunBulkLookup(const CommandContext& context) {
  const lookup::AnswerForm form{context.values.iso, context.values.country};
  auto done = lookup::BulkLookup(context.values.dir, form, context.values.verbose);
  if (!done) return asErrorLine(std::move(done.error()));
  // Keeps two results apart: an Error when the run itself failed, false when it finished without
  // answering everything.
  return *done == lookup::BulkOutcome::kAllAnswered;
}

void ShowError(const Error& error) {
  const bool log_line = error.kind == MessageKind::kLogLine;
  const int fd = log_line ? 2 : 1;
  // In the journal at error priority, each line, so that journalctl -p err
  // shows the cause.
  const std::string_view priority = platform::IsJournalStream(fd) ? platform::kJournalError : "";
  if (log_line) {
    platform::WriteLogLine(error.message, priority);
    return;
  }
  std::string_view lead = error.kind == MessageKind::kErrorLine ? "Error: " : "";
  // Outside the journal the message goes out in one call, its line breaks included, with the lead
  // only at its start.
  if (priority.empty()) {
    WriteLine(fd, {lead, error.message});
    return;
  }
  std::string_view text = error.message;
  while (true) {
    // For an "Error:" line with the text "a\nb" this writes "Error: a" and then "b", each behind
    // the priority. When no line break is left, end is npos: substr takes the whole rest and the
    // loop returns before end + 1 is used.
    const size_t end = text.find('\n');
    WriteLine(fd, {priority, lead, text.substr(0, end)});
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
    lead = "";
  }
}

bool ShowOutputFailure() {
  const int failure = StandardOutputFailure();
  if (failure == 0) return false;
  // The message must be of kind kLogLine; with another kind ShowError would write it to the very
  // stream that failed.
  if (failure != EPIPE) {
    ShowError(Error{"write standard output: " + SystemReason(failure), MessageKind::kLogLine});
  }
  return true;
}

}  // namespace marlowkest::cli
