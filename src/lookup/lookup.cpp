#include "lookup/lookup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/output.h"
#include "base/quote.h"
#include "base/settings.h"
#include "lookup/resolver.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"

// A lookup allocates no memory on its way from the command line to the
// answer: what it reads is viewed where it lies (the argument vector, the
// mapped database), and paths and lines are put together on the stack. The
// C library then never starts its allocator, which would cost every lookup
// system calls and page faults worth several per cent of its run time.
// Errors, host names and -v may allocate.

namespace marlowkest::lookup {
namespace {

[[noreturn]] void fail(std::string_view text) {
  WriteOutLine({"Error: ", text});
  exit(1);
}

void writeAnswer(std::string_view code, std::string_view name) {
  const Settings& s = settings();
  if (s.iso || s.country) {
    const bool both = s.iso && !code.empty() && s.country && !name.empty();
    WriteOutLine({s.iso ? code : "", both ? ", " : "", s.country ? name : ""});
    return;
  }
  if (code.empty()) {
    WriteOutLine("GeoIP Country Edition: IP Address not found");
    return;
  }
  WriteOutLine({"GeoIP Country Edition: ", code, ", ", name});
}

}  // namespace

void Lookup(std::string_view argument) {
  // Nearly always the argument is an address; only anything else goes to
  // the resolver. An IPv6 literal with a zone is no name either: it is
  // looked up without its zone, and shown with it.
  std::optional<mmdb::IpAddress> ip = mmdb::ParseIpAddress(argument);
  if (!ip) ip = mmdb::ParseZonedIpAddress(argument);
  std::string resolved;
  std::string_view address = argument;
  if (!ip) {
    auto first = ResolveFirst(argument);
    if (!first) fail(first.error().message);
    resolved = std::move(*first);
    address = resolved;
    ip = mmdb::ParseIpAddress(address);
  }
  // Texts from the command line are shown with their control characters
  // escaped, so that none of them can end a line and start a forged one.
  std::string shown_address;
  Verbose({"Ip search for: ", ShowText(address, shown_address)});

  // The database is the file in the directory when `dir` is a directory,
  // `dir` itself when it is a regular file, and nothing (the empty path,
  // which then fails to open) for any other kind of file. Nearly always
  // `dir` is a directory, and when the file in it opens that is settled
  // without asking the file system what `dir` is.
  const std::string_view dir = settings().dir;
  const platform::JoinedPath in_dir(dir, kDatabaseFileName);
  std::string_view path = in_dir.view();
  std::string not_a_directory;
  auto file = platform::MappedFile::Open(in_dir.c_str());
  if (!file) {
    not_a_directory = dir;
    struct stat st;
    if (stat(not_a_directory.c_str(), &st) != 0)
      fail("Directory does not exist " + EscapeControls(not_a_directory));
    if (!S_ISDIR(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) not_a_directory.clear();
      path = not_a_directory;
      file = platform::MappedFile::Open(not_a_directory.c_str());
    }
  }
  std::string shown_path_storage;
  const std::string_view shown_path = ShowText(path, shown_path_storage);
  Verbose({"Opening ", shown_path});
  if (!file) fail(file.error().message);
  file->ExitOnReadFault(shown_path);
  auto reader = mmdb::Reader::FromFile(std::move(*file));
  if (!reader) fail(reader.error().message);

  auto record = reader->Country(ip);
  if (!record) fail(record.error().message);

  std::string_view code = record->iso_code;
  std::string_view name = record->name_en;
  if (record->is_anonymous_proxy) {
    Verbose("Anonymous IP detected");
    code = "A1";
    name = "Anonymous Proxy";
  }
  writeAnswer(code, name);
  reader->Close();
}

}  // namespace marlowkest::lookup
