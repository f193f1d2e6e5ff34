// The country lookup: from an argument (an address or a host name) and the
// database directory to one answer line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "platform/mapped_file.h"
#include "platform/path.h"

namespace marlowkest::lookup {

class NameCache;

// What the answer line holds: with neither switch, the whole
// "GeoIP Country Edition: CODE, Name" line.
struct AnswerForm {
  bool iso = false;      // the ISO country code
  bool country = false;  // the English country name
};

// The address a query asks for, from the argument. The shown text is the
// literal as typed or the resolver's answer, with control characters
// escaped; `ip` is empty when that answer is no address the query reads.
class Target {
 public:
  // Resolves `argument` (a literal goes nowhere, a zoned IPv6 literal is
  // read without its zone), through `names` when given. Fails with the
  // resolver's text. The target views `argument`.
  static Result<Target> Resolve(std::string_view argument, NameCache* names = nullptr);

  const std::optional<mmdb::IpAddress>& ip() const { return ip_; }
  std::string_view shown() const;

 private:
  std::optional<mmdb::IpAddress> ip_;
  std::string_view argument_;
  std::string resolved_;  // empty for a literal
  std::string escaped_;   // empty unless the text held control characters
};

// The database of a run, opened once. It stays in place (it is neither
// copied nor moved), because the guard against a file truncated under the
// mapping names it by its path.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens what `dir` names: "GeoLite2-Country.mmdb" in it when it is a
  // directory, `dir` itself when it is a regular file. Writes "Opening
  // <path>" as a verbose line. Fails with "Directory does not exist <dir>"
  // or the reader's text.
  Result<void> Open(std::string_view dir, Output& out);

  // Writes the answer line for `target` (an anonymous proxy answers as A1,
  // with the verbose line "Anonymous IP detected"). An address the database
  // holds nothing for is answered too ("IP Address not found", or an empty
  // line for -i or -c); the reader's refusals are errors.
  Result<void> Answer(const Target& target, AnswerForm form, Output& out) const;

  void Close() { reader_.reset(); }

  // The open database's reader, for callers that answer many queries.
  mmdb::Reader* reader() { return reader_ ? &*reader_ : nullptr; }

  // The open database's path, as Open found it (not escaped), and what
  // fstat said of the file when it was mapped: for files kept beside it,
  // which are trusted only as far as it is.
  std::string_view path() const { return path_; }
  const platform::OpenedFileStatus& file_status() const { return file_status_; }

 private:
  std::optional<platform::JoinedPath> in_dir_;
  std::string_view path_;
  std::string escaped_path_;
  platform::OpenedFileStatus file_status_;
  std::optional<mmdb::Reader> reader_;
};

// Writes the answer line for `record`, as Database::Answer does.
void WriteAnswer(const mmdb::CountryRecord& record, AnswerForm form, Output& out);

// The lookup of one argument: "Ip search for: <address>" (verbose), the
// database opened, the answer written, the database closed. Errors carry
// the text the "Error:" line shows.
Result<void> Lookup(std::string_view argument, std::string_view dir, AnswerForm form, Output& out);

}  // namespace marlowkest::lookup
