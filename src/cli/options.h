// A small GNU-style option parser: long options ("--dir x", "--dir=x"),
// short letters and groups of them ("-ic", "-dDIR", "-i=false"), "--" to end
// the options, and options anywhere among the positional arguments.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::cli {

class OptionSet {
 public:
  // `program` is the program path as invoked; it names the parser's usage.
  explicit OptionSet(std::string_view program) : program_(program) {}

  // Each definition sets its target to the default at once; parsing later
  // overwrites it, the last occurrence winning. The texts are kept as views:
  // the program passes literals. There is room for kMaxOptions; one more
  // ends the process (abort), a mistake that the option table's tests show.
  void AddSwitch(bool* target, std::string_view name, char letter, bool default_value,
                 std::string_view help);
  void AddText(std::string_view* target, std::string_view name, char letter,
               std::string_view default_value, std::string_view help);

  // Reads the arguments after the program path and moves the positional ones,
  // in their order, to the front of `args` (as GNU getopt does), where Args()
  // shows them. Text options view their argument's characters, so `args`
  // must point at text that outlives the values: main's argv does. Nothing is
  // allocated unless the command line is malformed; then the error carries
  // the finished message, and options read before it keep their values. A
  // group of letters that starts "-test." (a test harness's, such as
  // "-test.v") is skipped, as none of ours.
  Result<void> Parse(std::span<char*> args);

  // Reports a Parse error as a command-line tool does: the message and the
  // parser's usage on standard error, then the message on standard output.
  // The program then ends with status 2.
  void ShowSyntaxError(const Error& error) const;

  // The positional arguments of the last Parse.
  std::span<char* const> Args() const { return args_; }

  // One line per option, sorted by long name, help texts in one column.
  std::string OptionBlock() const;

  static constexpr std::size_t kMaxOptions = 8;

 private:
  enum class Kind { kSwitch, kText };
  struct Option {
    std::string_view name;
    char letter;
    Kind kind;
    std::string_view default_text;  // as shown in the option block
    std::string_view help;
    bool* switch_target;
    std::string_view* text_target;
  };

  void add(const Option& option);
  std::span<const Option> options() const { return {options_.data(), option_count_}; }
  const Option* findLong(std::string_view name) const;
  const Option* findLetter(char letter) const;
  Result<void> set(const Option& option, std::string_view value) const;
  // Reads one long option; `rest` are the arguments after it.
  Result<void> parseLong(std::string_view arg, std::span<char*>& rest);
  // Reads one group of short letters.
  Result<void> parseGroup(std::string_view arg, std::span<char*>& rest);

  std::string_view program_;
  std::array<Option, kMaxOptions> options_{};
  std::size_t option_count_ = 0;
  std::span<char* const> args_;
};

}  // namespace marlowkest::cli
