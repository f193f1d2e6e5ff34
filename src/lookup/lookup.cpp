#include "lookup/lookup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "lookup/resolver.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"

namespace marlowkest::lookup {
namespace {

constexpr std::string_view kDatabaseFileName = "GeoLite2-Country.mmdb";

[[noreturn]] void fail(std::string_view text) {
  std::string line = "Error: ";
  line.append(text);
  WriteOutLine(line);
  exit(1);
}

// The database file that `dir` names, mapped, and its path: the file in it
// when it is a directory, itself when it is a regular file, and nothing (the
// empty path, which then fails to open) for any other kind of file. Nearly
// always `dir` is a directory, and when the file in it opens that is settled
// without asking the file system what `dir` is.
Result<platform::MappedFile> mapDatabase(const std::string& dir, std::string& path) {
  path = platform::JoinPath(dir, kDatabaseFileName);
  auto file = platform::MappedFile::Open(path);
  if (!file) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) fail("Directory does not exist " + dir);
    if (!S_ISDIR(st.st_mode)) {
      path = S_ISREG(st.st_mode) ? dir : "";
      file = platform::MappedFile::Open(path);
    }
  }
  Verbose({"Opening ", path});
  return file;
}

std::string answerLine(std::string_view code, std::string_view name) {
  const Settings& s = settings();
  std::string line;
  if (s.iso || s.country) {
    if (s.iso && !code.empty()) line.append(code);
    if (s.country && !name.empty()) {
      if (!line.empty()) line.append(", ");
      line.append(name);
    }
    return line;
  }
  if (code.empty()) return "GeoIP Country Edition: IP Address not found";
  line.append("GeoIP Country Edition: ").append(code).append(", ").append(name);
  return line;
}

}  // namespace

void Lookup(std::string_view argument) {
  auto address = ResolveFirst(argument);
  if (!address) fail(address.error().message);
  Verbose({"Ip search for: ", *address});

  std::string path;
  auto file = mapDatabase(settings().dir, path);
  if (!file) fail(file.error().message);
  file->ExitOnReadFault(path);
  auto reader = mmdb::Reader::FromFile(std::move(*file));
  if (!reader) fail(reader.error().message);

  auto record = reader->Country(mmdb::ParseIpAddress(*address));
  if (!record) fail(record.error().message);

  std::string_view code = record->iso_code;
  std::string_view name = record->name_en;
  if (record->is_anonymous_proxy) {
    Verbose("Anonymous IP detected");
    code = "A1";
    name = "Anonymous Proxy";
  }
  WriteOutLine(answerLine(code, name));
  reader->Close();
}

}  // namespace marlowkest::lookup
