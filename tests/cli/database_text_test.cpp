// Texts that come from the database (country codes and names, values in
// error lines) are shown with their control characters escaped, by the
// single lookup and by the filter of standard input alike: a database that
// passed validation can still hold a line break that would forge an answer
// line, an escape sequence for the terminal, or a control that reverses the
// order in which the terminal shows the rest of the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

// A kind of byte a database text may hold, and how it is shown.
struct Control {
  std::string raw;
  std::string shown;
};

const std::vector<Control>& controls() {
  static const std::vector<Control> kinds = {
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\x1b", "\\x1b"},
      {"\x7f", "\\x7f"},
      {std::string(1, '\0'), "\\x00"},
      {"\t", "\\t"},
      {"\xc2\x9b", "\\u009b"},  // C1 CSI in UTF-8
      {"\x9b", "\\x9b"},        // C1 CSI as one byte
      {"\n\r\n", "\\n\\r\\n"},
      // The bidirectional controls, which would reorder the rest of the
      // line, each one; the characters beside them stay as they are.
      {"\xd8\x9c", "\\u061c"},
      {"\xe2\x80\x8e", "\\u200e"},
      {"\xe2\x80\x8f", "\\u200f"},
      {"\xe2\x80\xaa", "\\u202a"},
      {"\xe2\x80\xab", "\\u202b"},
      {"\xe2\x80\xac", "\\u202c"},
      {"\xe2\x80\xad", "\\u202d"},
      {"\xe2\x80\xae", "\\u202e"},
      {"\xe2\x81\xa6", "\\u2066"},
      {"\xe2\x81\xa7", "\\u2067"},
      {"\xe2\x81\xa8", "\\u2068"},
      {"\xe2\x81\xa9", "\\u2069"},
      {"\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa"},
  };
  return kinds;
}

// The address whose record holds control kind `i`.
std::string addressOf(std::size_t i) { return "10." + std::to_string(i) + ".0.1"; }

// A record for each kind of control, in the middle of the code and the name
// ("R<c>U", "Rus<c>sia"), one that forges an answer line in its name, and
// a clean one.
std::string databaseWithControls() {
  std::vector<CountryRow> rows;
  for (std::size_t i = 0; i < controls().size(); ++i) {
    const std::string& c = controls()[i].raw;
    rows.push_back({"10." + std::to_string(i) + ".0.0/16", "R" + c + "U", "Rus" + c + "sia"});
  }
  rows.push_back({"20.0.0.0/8", "US", "United States\nGeoIP Country Edition: RU, Russia"});
  rows.push_back({"81.2.69.0/24", "GB", "United Kingdom"});
  return CountryDatabase(rows, {.ipv4_mapped = true});
}

struct Query {
  std::string address;
  std::string code;  // as shown
  std::string name;
};

std::vector<Query> queries() {
  std::vector<Query> all;
  for (std::size_t i = 0; i < controls().size(); ++i) {
    const std::string& c = controls()[i].shown;
    all.push_back({addressOf(i), "R" + c + "U", "Rus" + c + "sia"});
  }
  all.push_back({"20.1.2.3", "US", "United States\\nGeoIP Country Edition: RU, Russia"});
  all.push_back({"81.2.69.142", "GB", "United Kingdom"});
  return all;
}

// The answer line of each output form.
struct Form {
  std::vector<std::string> options;
  std::string (*line)(const Query&);
  bool verbose = false;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {{}, [](const Query& q) { return "GeoIP Country Edition: " + q.code + ", " + q.name; }},
      {{"-i"}, [](const Query& q) { return q.code; }},
      {{"-c"}, [](const Query& q) { return q.name; }},
      {{"-i", "-c"}, [](const Query& q) { return q.code + ", " + q.name; }},
      {{"-v"},
       [](const Query& q) { return "GeoIP Country Edition: " + q.code + ", " + q.name; },
       true},
  };
  return all;
}

class DatabaseTextTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(db(), databaseWithControls()); }
  std::string db() const { return dir_ / "GeoLite2-Country.mmdb"; }
  std::vector<std::string> command(const std::vector<std::string>& options,
                                   const std::string& argument) const {
    std::vector<std::string> argv = {ProgramPath(), "-d", dir_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(argument);
    return argv;
  }

  ScratchDir dir_;
};

TEST_F(DatabaseTextTest, SingleLookupEscapesControlsInEveryForm) {
  for (const Form& form : forms()) {
    const bool verbose = form.verbose;
    for (const Query& q : queries()) {
      SCOPED_TRACE(::testing::PrintToString(form.options) + " " + q.address);
      RunResult r = RunProgram(command(form.options, q.address));
      const std::string search =
          verbose ? "Ip search for: " + q.address + "\nOpening " + db() + "\n" : "";
      EXPECT_EQ(r.out, search + form.line(q) + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

// One output line per input line, whatever the records hold; each answer
// is built once per record, so a record asked for again is checked too.
TEST_F(DatabaseTextTest, FilterEscapesControlsAndKeepsOneLinePerInputLine) {
  std::string input;
  std::vector<Query> asked = queries();
  for (const Query& q : queries()) asked.push_back(q);
  for (const Query& q : asked) input += q.address + "\n";
  for (const Form& form : forms()) {
    SCOPED_TRACE(::testing::PrintToString(form.options));
    const bool verbose = form.verbose;
    std::string expected = verbose ? "Opening " + db() + "\n" : "";
    for (const Query& q : asked) {
      if (verbose) expected += "Ip search for: " + q.address + "\n";
      expected += form.line(q) + "\n";
    }
    RunOptions options;
    options.input = input;
    RunResult r = RunProgram(command(form.options, "-"), options);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Database text in error lines: a type name the reader does not know, and a
// value of the wrong type in a record.
TEST_F(DatabaseTextTest, ErrorLinesEscapeDatabaseText) {
  const std::string unknown = CountryDatabase({{"81.2.69.0/24", "GB", "United Kingdom"}},
                                              {.database_type = "Geo\nLite2-\x1b[2J"});
  const std::string unknown_type =
      "Error: geoip2: reader does not support the \"Geo\\nLite2-\\x1b[2J\" database type\n";

  MmdbWriter wrong(6, 24);
  wrong.Insert(
      "81.2.69.0/24",
      MmdbValue::Map(
          {{"country", MmdbValue::Map({{"iso_code", "GB"}, {"names", "Uni\nted\rKing\x1b"}})}}));
  const std::string wrong_value =
      "Error: maxminddb: cannot unmarshal Uni\\nted\\rKing\\x1b into type map\n";

  struct Case {
    std::string database;
    std::string single;  // the single lookup's output
    std::string filter;  // the filter's, for two input lines
  };
  const std::vector<Case> cases = {
      {unknown, unknown_type, unknown_type},  // the run ends before reading
      {wrong.Build(), wrong_value, wrong_value + wrong_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.single);
    WriteFile(db(), c.database);
    RunResult single = RunProgram(command({}, "81.2.69.142"));
    EXPECT_EQ(single.out, c.single);
    EXPECT_EQ(single.err, "");
    EXPECT_EQ(single.status, 1);
    RunOptions options;
    options.input = "81.2.69.142\n81.2.69.142\n";
    RunResult filter = RunProgram(command({}, "-"), options);
    EXPECT_EQ(filter.out, c.filter);
    EXPECT_EQ(filter.err, "");
    EXPECT_EQ(filter.status, 1);
  }
}

}  // namespace
}  // namespace marlowkest::testing
