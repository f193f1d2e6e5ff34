/*
 * Parses the command line against a fixed table of options and prints their help. AddSwitch and
 * AddText register an option and store its default in the caller's variable, so they must run
 * before Parse. Parse walks the arguments, sending "--name" forms to parseLong and "-x" groups to
 * parseGroup; both look the option up and store its value through set. They share the span of
 * unread arguments and shorten it when an option takes the next one as its value.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/output.h"
#include "base/quote.h"

namespace marlowkest::cli {
namespace {

// The words a switch accepts as a value.
Result<bool> parseSwitchValue(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  // Only these exact spellings match: "True" is accepted, "tRUE" is refused.
  if (std::ranges::find(kTrue, value) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, value) != kFalse.end()) return false;
  return Fail("parse " + QuoteText(value) + " as a true/false value: invalid syntax");
}

}  // namespace

void OptionSet::add(const Option& option) {
  // The table is fixed so that parsing allocates nothing; outgrowing it is a
  // programming error that the tests of the option table would show.
  if (option_count_ == kMaxOptions) abort();
  options_[option_count_++] = option;
}

void OptionSet::AddSwitch(bool* target, std::string_view name, char letter, bool default_value,
                          std::string_view help) {
  *target = default_value;
  // A default of false is recorded as empty text, which makes OptionBlock leave out the "(default
  // ...)" note.
  add({name, letter, Kind::kSwitch, default_value ? "true" : "", help, target, nullptr});
}

void OptionSet::AddText(std::string_view* target, std::string_view name, char letter,
                        std::string_view default_value, std::string_view help) {
  *target = default_value;
  add({name, letter, Kind::kText, default_value, help, nullptr, target});
}

const OptionSet::Option* OptionSet::findLong(std::string_view name) const {
  for (const Option& option : options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const OptionSet::Option* OptionSet::findLetter(char letter) const {
  for (const Option& option : options()) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

// Text is stored as a view, not a copy, so the argument must outlive the target. A switch value
// that does not parse leaves its target as it was.
Result<void> OptionSet::set(const Option& option, std::string_view value) const {
  if (option.kind == Kind::kText) {
    *option.text_target = value;
    return {};
  }
  auto parsed = parseSwitchValue(value);
  if (!parsed) {
    std::string display = "-";
    display.push_back(option.letter);
    display.append(", --").append(option.name);
    return Fail("invalid argument " + QuoteText(value) + " for " + QuoteText(display) +
                " flag: " + parsed.error().message);
  }
  *option.switch_target = *parsed;
  return {};
}

Result<void> OptionSet::parseLong(std::string_view arg, std::span<char*>& rest) {
  std::string_view body = arg.substr(2);
  // Refuses "---x" and "--=x"; a bare "--" is handled by Parse and does not get here.
  if (body.empty() || body.front() == '-' || body.front() == '=') {
    return Fail("bad flag syntax: " + EscapeControls(arg));
  }
  size_t eq = body.find('=');
  // Splits at the first '=' only: "--dir=a=b" gives the name "dir" and the value "a=b". With no
  // '=' the name is the whole body.
  std::string_view name = body.substr(0, eq);
  const Option* option = findLong(name);
  if (option == nullptr) return Fail("unknown flag: --" + EscapeControls(name));
  if (eq != std::string_view::npos) return set(*option, body.substr(eq + 1));
  // A switch does not take the next argument: in "--iso false" the switch becomes true and "false"
  // stays positional.
  if (option->kind == Kind::kSwitch) return set(*option, "true");
  if (rest.empty()) return Fail("flag needs an argument: " + EscapeControls(arg));
  const std::string_view value = rest.front();
  rest = rest.subspan(1);
  return set(*option, value);
}

Result<void> OptionSet::parseGroup(std::string_view arg, std::span<char*>& rest) {
  std::string_view group = arg.substr(1);
  while (!group.empty()) {
    // Arguments meant for a test harness ("-test.v") are not ours.
    if (group.starts_with("test.")) return {};
    char letter = group.front();
    const Option* option = findLetter(letter);
    if (option == nullptr) {
      return Fail("unknown shorthand flag: " + QuoteLetter(static_cast<unsigned char>(letter)) +
                  " in -" + EscapeControls(group));
    }
    // Needs at least one byte after the '=', so in "-x=" a text option falls through and gets "="
    // itself as its value.
    if (group.size() > 2 && group[1] == '=') {
      // "-x=value" hands the rest of the group to the letter.
      return set(*option, group.substr(2));
    }
    if (option->kind == Kind::kSwitch) {
      // Takes effect at once, so the switches before an unknown letter in the same group are
      // already set when the error returns.
      if (auto done = set(*option, "true"); !done) return done;
      group.remove_prefix(1);
      continue;
    }
    // A text option ends the group by taking what follows it: "-xabc" gives x the value "abc".
    // Only when it is the last letter does it use the next argument.
    if (group.size() > 1) return set(*option, group.substr(1));
    if (rest.empty()) {
      return Fail("flag needs an argument: " + QuoteLetter(static_cast<unsigned char>(letter)) +
                  " in -" + EscapeControls(group));
    }
    const std::string_view value = rest.front();
    rest = rest.subspan(1);
    return set(*option, value);
  }
  return {};
}

Result<void> OptionSet::Parse(std::span<char*> args) {
  // Positional arguments are copied down over ones already read, so the
  // front of `args` collects them in order.
  std::size_t positional = 0;
  std::span<char*> rest = args;
  Result<void> parsed;
  while (parsed && !rest.empty()) {
    char* const current = rest.front();
    const std::string_view arg = current;
    rest = rest.subspan(1);
    // An empty argument and a lone "-" are positional too.
    if (arg.size() < 2 || arg.front() != '-') {
      args[positional++] = current;
    } else if (arg == "--") {
      // The write index stays behind the read position, as "--" itself was not kept, so no
      // argument is overwritten before it is copied.
      for (char* later : rest) args[positional++] = later;
      rest = {};
    } else {
      parsed = arg[1] == '-' ? parseLong(arg, rest) : parseGroup(arg, rest);
    }
  }
  // Also set after a failure, when it holds just the positional arguments found before the bad
  // one.
  args_ = args.first(positional);
  return parsed;
}

void OptionSet::ShowSyntaxError(const Error& error) const {
  WriteErrLine(error.message);
  WriteErr("Usage of " + std::string(program_) + ":\n");
  WriteErr(OptionBlock());
  WriteOutLine(error.message);
}

std::string OptionSet::OptionBlock() const {
  // Pointers are sorted by name, leaving the table in the order of registration.
  std::vector<const Option*> sorted;
  for (const Option& option : options()) sorted.push_back(&option);
  std::ranges::sort(sorted, {}, &Option::name);

  auto leftPart = [](const Option& option) {
    std::string left = "  -";
    left.push_back(option.letter);
    left.append(", --").append(option.name);
    if (option.kind == Kind::kText) left.append(" string");
    return left;
  };
  size_t width = 0;
  for (const Option* option : sorted) width = std::max(width, leftPart(*option).size());

  std::string block;
  for (const Option* option : sorted) {
    std::string left = leftPart(*option);
    // Pads so that the help texts line up three spaces after the longest left part: with a width
    // of 20, the 11 characters of "  -i, --iso" get 12 spaces.
    block.append(left).append(width + 3 - left.size(), ' ').append(option->help);
    if (!option->default_text.empty()) {
      block.append(" (default ")
          .append(option->kind == Kind::kText ? QuoteText(option->default_text)
                                              : option->default_text)
          .append(")");
    }
    block.push_back('\n');
  }
  return block;
}

}  // namespace marlowkest::cli
