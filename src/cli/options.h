// A small GNU-style option parser: long options ("--dir x", "--dir=x"),
// short letters and groups of them ("-ic", "-dDIR", "-i=false"), "--" to end
// the options, and options anywhere among the positional arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlowkest::cli {

class OptionSet {
 public:
  // `program` is the program path as invoked; it names the parser's usage.
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Each definition sets its target to the default at once; parsing later
  // overwrites it, the last occurrence winning.
  void AddSwitch(bool* target, std::string name, char letter, bool default_value, std::string help);
  void AddText(std::string* target, std::string name, char letter, std::string default_value,
               std::string help);

  // Reads the arguments after the program path. On a malformed command line
  // the error carries the finished message; options read before it keep
  // their values.
  Result<void> Parse(std::span<const std::string_view> args);

  // Parse, and on an error report it as a command-line tool does and end the
  // process with status 2: the message and the parser's usage on standard
  // error, then the message on standard output.
  void ParseOrExit(std::span<const std::string_view> args);

  const std::vector<std::string>& Args() const { return args_; }

  // One line per option, sorted by long name, help texts in one column.
  std::string OptionBlock() const;

 private:
  enum class Kind { kSwitch, kText };
  struct Option {
    std::string name;
    char letter;
    Kind kind;
    std::string default_text;  // as shown in the option block
    std::string help;
    bool* switch_target;
    std::string* text_target;
  };

  const Option* findLong(std::string_view name) const;
  const Option* findLetter(char letter) const;
  Result<void> set(const Option& option, std::string_view value) const;
  // Reads one long option; `rest` are the arguments after it.
  Result<void> parseLong(std::string_view arg, std::span<const std::string_view>& rest);
  // Reads one group of short letters.
  Result<void> parseGroup(std::string_view arg, std::span<const std::string_view>& rest);

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> args_;
};

}  // namespace marlowkest::cli
