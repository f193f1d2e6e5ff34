#include "lookup/lookup.h"

#include "base/quote.h"
#include "lookup/name_cache.h"
#include "lookup/resolver.h"
#include "mmdb/database_file.h"
#include "platform/file_status.h"
#include "platform/mapped_file.h"

// A lookup allocates no memory on its way from the command line to the
// answer: what it reads is viewed where it lies (the argument vector, the
// mapped database), and paths and lines are put together on the stack. The
// C library then never starts its allocator, which would cost every lookup
// system calls and page faults worth several per cent of its run time.
// Errors, host names and -v may allocate.

namespace marlowkest::lookup {

Result<Target> Target::Resolve(std::string_view argument, NameCache* names) {
  Target target;
  target.argument_ = argument;
  // Nearly always the argument is an address; only anything else goes to
  // the resolver. An IPv6 literal with a zone is no name either: it is
  // looked up without its zone, and shown with it.
  target.ip_ = mmdb::ParseIpAddress(argument);
  if (!target.ip_) target.ip_ = mmdb::ParseZonedIpAddress(argument);
  if (!target.ip_) {
    auto first = names != nullptr ? names->ResolveFirst(argument) : ResolveFirst(argument);
    if (!first) return std::unexpected(first.error());
    target.resolved_ = std::move(*first);
    target.ip_ = mmdb::ParseIpAddress(target.resolved_);
  }
  // Texts from the command line are shown with their control characters
  // escaped, so that none of them can end a line and start a forged one.
  const std::string_view text = target.resolved_.empty() ? argument : target.resolved_;
  if (HasControls(text)) target.escaped_ = EscapeControls(text);
  return target;
}

std::string_view Target::shown() const {
  if (!escaped_.empty()) return escaped_;
  return resolved_.empty() ? argument_ : resolved_;
}

Result<void> Database::Open(std::string_view dir, Output& out) {
  // The database is the file in the directory when `dir` is a directory,
  // `dir` itself when it is a regular file, and nothing (the empty path,
  // which then fails to open) for any other kind of file. Nearly always
  // `dir` is a directory, and when the file in it opens that is settled
  // without asking the file system what `dir` is.
  in_dir_.emplace(dir, mmdb::kDatabaseFileName);
  std::string_view path = in_dir_->view();
  auto file = platform::MappedFile::Open(in_dir_->c_str());
  if (!file) {
    // `dir` views text that lives as long as the process, but it needs a
    // terminating NUL here.
    const auto status = platform::StatusOf(std::string(dir));
    if (!status) return Fail("Directory does not exist " + EscapeControls(dir));
    if (status->kind != platform::FileKind::kDirectory) {
      path = status->kind == platform::FileKind::kRegular ? dir : std::string_view();
      file = platform::MappedFile::Open(std::string(path).c_str());
    }
  }
  const std::string_view shown = ShowText(path, escaped_path_);
  out.Verbose({"Opening ", shown});
  if (!file) return std::unexpected(file.error());
  // `shown` views `dir`, this object's path or its escaped copy, all of
  // which outlive the mapping.
  file->ExitOnReadFault(shown);
  path_ = path;
  file_status_ = file->status();
  auto reader = mmdb::Reader::FromFile(std::move(*file));
  if (!reader) return std::unexpected(reader.error());
  reader_.emplace(std::move(*reader));
  return {};
}

void WriteAnswer(const mmdb::CountryRecord& record, AnswerForm form, Output& out) {
  // The database's texts are shown with their control characters escaped
  // too: a file that passed validation may still hold a line break, which
  // would forge an answer line, or an escape sequence for the terminal.
  // Clean text, nearly always, is shown where it lies.
  std::string escaped_code;
  std::string escaped_name;
  std::string_view code = ShowText(record.iso_code, escaped_code);
  std::string_view name = ShowText(record.name_en, escaped_name);
  if (record.is_anonymous_proxy) {
    out.Verbose("Anonymous IP detected");
    code = "A1";
    name = "Anonymous Proxy";
  }
  if (form.iso || form.country) {
    const bool both = form.iso && !code.empty() && form.country && !name.empty();
    out.Line({form.iso ? code : "", both ? ", " : "", form.country ? name : ""});
  } else if (code.empty()) {
    out.Line("GeoIP Country Edition: IP Address not found");
  } else {
    out.Line({"GeoIP Country Edition: ", code, ", ", name});
  }
}

Result<void> Database::Answer(const Target& target, AnswerForm form, Output& out) const {
  if (!reader_) return Fail("cannot call Lookup on a closed database");
  auto record = reader_->Country(target.ip());
  if (!record) return std::unexpected(record.error());
  WriteAnswer(*record, form, out);
  return {};
}

Result<void> Lookup(std::string_view argument, std::string_view dir, AnswerForm form, Output& out) {
  auto target = Target::Resolve(argument);
  if (!target) return std::unexpected(target.error());
  out.Verbose({"Ip search for: ", target->shown()});
  Database database;
  if (auto opened = database.Open(dir, out); !opened) return opened;
  auto answered = database.Answer(*target, form, out);
  database.Close();
  return answered;
}

}  // namespace marlowkest::lookup
