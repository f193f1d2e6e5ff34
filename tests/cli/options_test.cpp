/*
 * Runs the option parser over tables of command lines and compares what it stores, leaves over or
 * reports with expected results. The helper parse() defines the program's options on a fresh set,
 * feeds it one argument list and hands back the values, the remaining arguments and the error, if
 * there was one. Accepted forms are checked on all three, rejected ones on the message alone. The
 * last two tests parse nothing: they define options and compare the printed help block.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/program_options.h"

namespace marlowkest::cli {
namespace {

using Values = OptionValues;

// Keep `text` alive, and its strings in place, for as long as `values` is read. Returning a Parsed
// by value is fine, since a moved vector keeps its elements where they are; in a copy, the values
// would still view the source's strings.
struct Parsed {
  // The arguments' text, which the values view as main's would view argv.
  std::vector<std::string> text;
  Values values;
  std::vector<std::string> args;
  // Empty when the parse succeeded.
  std::optional<std::string> error;
};

// `argv` starts at the first argument, without a program name.
Parsed parse(std::vector<std::string_view> argv) {
  Parsed parsed;
  parsed.text.assign(argv.begin(), argv.end());
  // Taken only once `text` is complete: if the vector grew afterwards, its strings would move and
  // these pointers would dangle.
  std::vector<char*> pointers;
  for (std::string& arg : parsed.text) pointers.push_back(arg.data());
  Values& v = parsed.values;
  OptionSet options("prog");
  // `v` refers into `parsed`, so what the parse stores is still there after `options` is gone.
  DefineOptions(options, v);
  auto result = options.Parse(pointers);
  if (!result) parsed.error = result.error().message;
  // Copied out because `options` ends with this function; done after a failed parse too.
  parsed.args.assign(options.Args().begin(), options.Args().end());
  return parsed;
}

Values defaults() { return Values{.dir = "/usr/share/GeoIP"}; }
// Applies `change` to a copy of the defaults, so a case names only the fields its arguments alter.
Values with(auto change) {
  Values v = defaults();
  change(v);
  return v;
}

struct Case {
  std::vector<std::string_view> argv;
  Values values;
  std::vector<std::string> args;
};

// A switch takes a value only after `=`: `--iso false x` sets iso and leaves both words as
// arguments. In a group of short options, one that needs text takes the rest of the word, so `-cdi
// y` sets country, makes dir `i` and leaves `y`. One `=` after the letter is dropped if text
// follows (`-d=x` gives `x`), but `-d=` gives `=`. When an option is repeated, the last one wins.
TEST(OptionSet, AcceptedForms) {
  const Case cases[] = {
      {{}, defaults(), {}},
      {{"8.8.8.8"}, defaults(), {"8.8.8.8"}},
      {{"-"}, defaults(), {"-"}},
      {{""}, defaults(), {""}},
      {{"8.8.8.8", "-i"}, with([](Values& v) { v.iso = true; }), {"8.8.8.8"}},
      {{"a", "-c", "b"}, with([](Values& v) { v.country = true; }), {"a", "b"}},
      {{"--", "-V"}, defaults(), {"-V"}},
      {{"--", "--", "-i"}, defaults(), {"--", "-i"}},
      {{"--iso", "false", "x"}, with([](Values& v) { v.iso = true; }), {"false", "x"}},
      {{"--iso=false", "x"}, defaults(), {"x"}},
      {{"--version=false", "8.8.8.8"}, defaults(), {"8.8.8.8"}},
      {{"-V=0", "8.8.8.8"}, defaults(), {"8.8.8.8"}},
      {{"-ic"}, with([](Values& v) { v.iso = v.country = true; }), {}},
      {{"-vV"}, with([](Values& v) { v.verbose = v.version = true; }), {}},
      {{"-i=false"}, defaults(), {}},
      {{"-ci=false"}, with([](Values& v) { v.country = true; }), {}},
      {{"-i=T", "-c=1"}, with([](Values& v) { v.iso = v.country = true; }), {}},
      {{"--dir", "/a"}, with([](Values& v) { v.dir = "/a"; }), {}},
      {{"--dir", "-V"}, with([](Values& v) { v.dir = "-V"; }), {}},
      {{"--dir="}, with([](Values& v) { v.dir = ""; }), {}},
      {{"--dir=/a=b"}, with([](Values& v) { v.dir = "/a=b"; }), {}},
      {{"-di"}, with([](Values& v) { v.dir = "i"; }), {}},
      {{"-d=x"}, with([](Values& v) { v.dir = "x"; }), {}},
      {{"-d="}, with([](Values& v) { v.dir = "="; }), {}},
      {{"-d", "--iso"}, with([](Values& v) { v.dir = "--iso"; }), {}},
      {{"-id", "/x", "y"}, with([](Values& v) { v.iso = true, v.dir = "/x"; }), {"y"}},
      {{"-cdi", "y"}, with([](Values& v) { v.country = true, v.dir = "i"; }), {"y"}},
      {{"--dir", "/a", "--dir", "/b", "8.8.8.8"},
       with([](Values& v) { v.dir = "/b"; }),
       {"8.8.8.8"}},
      {{"-i", "--iso=false"}, defaults(), {}},
      {{"-test.v", "8.8.8.8"}, defaults(), {"8.8.8.8"}},
      {{"-itest.x=y"}, with([](Values& v) { v.iso = true; }), {}},
      {{"--help", "db-update"}, with([](Values& v) { v.help = true; }), {"db-update"}},
  };
  for (const Case& c : cases) {
    // The brackets make an empty argument visible and show where each one ends.
    std::string shown;
    for (auto a : c.argv) shown += " [" + std::string(a) + "]";
    SCOPED_TRACE(shown);
    Parsed parsed = parse(c.argv);
    EXPECT_EQ(parsed.error, std::nullopt);
    EXPECT_EQ(parsed.values, c.values);
    EXPECT_EQ(parsed.args, c.args);
  }
}

// An error in a short group quotes the word from the failing letter on: `-iqc` accepts `i`, then
// reports `'q' in -qc`. Control characters come out escaped, so a newline in an argument cannot
// start a second line in the message.
TEST(OptionSet, SyntaxErrors) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--Iso"}, "unknown flag: --Iso"},
      {{"--dir"}, "flag needs an argument: --dir"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ix", "8.8.8.8"}, "unknown shorthand flag: 'x' in -x"},
      {{"-iqc"}, "unknown shorthand flag: 'q' in -qc"},
      {{"-i="}, "unknown shorthand flag: '=' in -="},
      {{"-d"}, "flag needs an argument: 'd' in -d"},
      {{"-id"}, "flag needs an argument: 'd' in -d"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\\x01"},
      {{"--x\nGeoIP Country Edition: US"}, "unknown flag: --x\\nGeoIP Country Edition: US"},
      {{"-\r"}, "unknown shorthand flag: '\\r' in -\\r"},
      {{"---\x1b[2J"}, "bad flag syntax: ---\\x1b[2J"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"--iso="},
       "invalid argument \"\" for \"-i, --iso\" flag: parse \"\" as a true/false value: invalid "
       "syntax"},
      {{"--verbose=yes"},
       "invalid argument \"yes\" for \"-v, --verbose\" flag: parse \"yes\" as a true/false value: "
       "invalid syntax"},
      {{"-V=no", "x"},
       "invalid argument \"no\" for \"-V, --version\" flag: parse \"no\" as a true/false value: "
       "invalid syntax"},
      {{"-c=tRUE"},
       "invalid argument \"tRUE\" for \"-c, --country\" flag: parse \"tRUE\" as a true/false "
       "value: invalid syntax"},
      {{"-V", "--bogus"}, "unknown flag: --bogus"},
  };
  for (const auto& [argv, message] : cases) {
    SCOPED_TRACE(message);
    // An empty optional equals no string, so a command line that is wrongly accepted fails here
    // too.
    EXPECT_EQ(parse(argv).error, message);
  }
}

// Sorted by long name, which puts `-v` (verbose) before `-V` (version).
TEST(OptionSet, OptionBlockIsSortedAndAligned) {
  Values v;
  OptionSet options("prog");
  DefineOptions(options, v);
  EXPECT_EQ(options.OptionBlock(),
            "  -c, --country      return country name\n"
            "  -d, --dir string   database directory or file (default \"/usr/share/GeoIP\")\n"
            "  -h, --help         show help\n"
            "  -i, --iso          return country iso code\n"
            "  -v, --verbose      verbose/debug output\n"
            "  -V, --version      show version number\n");
}

// The help text starts three spaces after the longest entry, here `--name string`, whose type word
// counts towards the width. Options are added as z, a, n to show that the order of definition does
// not matter. A default is printed for the switch that is on, but not for one that is off or for
// empty text.
TEST(OptionSet, HelpColumnFollowsTheLongestOption) {
  bool a = false, b = false;
  std::string_view text;
  OptionSet options("prog");
  options.AddSwitch(&a, "zeta", 'z', true, "on by default");
  options.AddSwitch(&b, "a", 'a', false, "short");
  options.AddText(&text, "name", 'n', "", "no default shown");
  EXPECT_EQ(options.OptionBlock(),
            "  -a, --a             short\n"
            "  -n, --name string   no default shown\n"
            "  -z, --zeta          on by default (default true)\n");
}

}  // namespace
}  // namespace marlowkest::cli
