/*
 * Parses a command line against a tree of commands and their options, and renders the usage text,
 * wrapped to the terminal width. The caller builds the tree first with addCommand, addText and
 * addFlag, then calls parse, which walks the arguments once and stores what it finds in the
 * Command objects themselves. The caller then reads text, textPosition and flag from the command
 * that was chosen. Nothing resets that stored state, so a tree holds the result of a single parse.
 * Help and error results carry the finished usage text.
 */
#include "zelkctl/argparse.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zelkctl::argparse {

namespace {

constexpr std::size_t kWidth = 80;
// 72 columns: a line already this long takes no more single words, and the next piece moves to a
// new line as a whole.
constexpr std::size_t kSplitLimit = kWidth - kWidth / 10;

const Option kHelp{'h', "help", OptionKind::flag, "Print help information"};

// Length of the text after the last newline: 3 for "ab\ncde", and the full size when there is no
// newline.
std::size_t lastLineLength(const std::string& text) {
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text.size() : text.size() - newline - 1;
}

// Cuts at every single blank, so two blanks in a row give an empty word between them, and an empty
// string gives one empty word. appendWrapped puts a blank before each word, which restores the
// original spacing.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const auto blank = s.find(' ', start);
    words.push_back(s.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}

std::string optionName(const Option& option) {
  std::string name = "[";
  if (option.shortName != 0) name += std::string("-") + option.shortName + "|";
  return name + "--" + option.longName + "]";
}

}  // namespace

// Adds `piece` after a blank, breaking the line if it would reach 80 characters. With 70
// characters on the line, a 20-character piece does not fit; Split::words then adds it word by
// word, while at 75 it goes to the next line whole. Because the joining blank follows the indent,
// text on a new line starts after indent + 1 blanks.
std::string appendWrapped(std::string base, const std::string& piece, std::size_t indent, Split split) {
  const std::size_t last = lastLineLength(base);
  if (last + 1 + piece.size() >= kWidth) {
    if (split == Split::words && last < kSplitLimit) {
      // Split::never ends the recursion: a single word is either added to the line or moved to the
      // next one.
      for (const auto& word : splitBlanks(piece)) base = appendWrapped(std::move(base), word, indent, Split::never);
      return base;
    }
    base += "\n" + std::string(indent, ' ');
  }
  return base + " " + piece;
}

std::string Option::usageForm() const {
  std::string form;
  if (shortName != 0) form += std::string("-") + shortName + "|";
  form += "--" + longName;
  if (kind == OptionKind::text) form += " \"<value>\"";
  return "[" + form + "]";
}

Command::Command(std::string name, std::string description, Command* parent)
    : name_(std::move(name)), description_(std::move(description)), parent_(parent) {
  // Every command gets its own help option, which is why shownOptions has to drop the repeats.
  options_.push_back(kHelp);
}

Command& Command::addCommand(const std::string& name, const std::string& help) {
  // Each child is a separate heap object, so the returned reference stays valid when more commands
  // are added. The child keeps a pointer to this command, which therefore must stay at its
  // address.
  commands_.push_back(std::make_unique<Command>(name, help, this));
  return *commands_.back();
}

void Command::addText(char shortName, const std::string& longName, const std::string& help) {
  options_.push_back(Option{shortName, longName, OptionKind::text, help});
}

void Command::addFlag(char shortName, const std::string& longName, const std::string& help) {
  options_.push_back(Option{shortName, longName, OptionKind::flag, help});
}

const std::string& Command::text(const std::string& longName) const {
  // Gives the returned reference something to refer to when the option is absent. An option given
  // as "--name=" also reads as empty; textPosition tells the two apart.
  static const std::string kEmpty;
  const auto it = values_.find(longName);
  return it == values_.end() ? kEmpty : it->second;
}

// Returns the index of the argument that holds the value and the offset of the value within it.
// For "--name=x" as argument 2 that is {2, 7}; for a value in an argument of its own the offset is
// 0.
std::optional<std::pair<std::size_t, std::size_t>> Command::textPosition(const std::string& longName) const {
  const auto it = positions_.find(longName);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

bool Command::flag(const std::string& longName) const { return flags_.contains(longName); }

// Searches from this command up to the root, so a command's own option wins over a parent's with
// the same name. A short option must be exactly two characters, so joined ones such as "-ab" are
// not recognised.
const Option* Command::findOption(const std::string& token) const {
  for (const Command* command = this; command != nullptr; command = command->parent_) {
    for (const auto& option : command->options_) {
      const bool shortMatch =
          option.shortName != 0 && token.size() == 2 && token[0] == '-' && token[1] == option.shortName;
      if (shortMatch || token == "--" + option.longName) return &option;
    }
  }
  return nullptr;
}

std::vector<const Command*> Command::path() const {
  std::vector<const Command*> chain;
  for (const Command* command = this; command != nullptr; command = command->parent_) chain.push_back(command);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<const Option*> Command::shownOptions() const {
  std::vector<const Option*> shown;
  bool helpShown = false;
  for (const Command* command = this; command != nullptr; command = command->parent_) {
    for (const auto& option : command->options_) {
      const bool isHelp = option.longName == kHelp.longName;
      if (isHelp && helpShown) continue;
      helpShown = helpShown || isHelp;
      shown.push_back(&option);
    }
  }
  return shown;
}

std::string Command::usage(const std::optional<std::string>& message) const {
  // Passes the call down to the command named on the command line, so callers can ask the root and
  // still get the usage of the chosen command.
  for (const auto& command : commands_) {
    if (command->happened_) return command->usage(message);
  }

  std::string result = message ? *message + "\n" : "";
  const auto chain = path();
  // For a program name of 7 characters this is 14, which lines up continuation lines with the
  // first item after the name.
  const std::size_t indent = std::string("usage: ").size() + chain.front()->name_.size();

  std::string line = "usage:";
  for (const Command* command : chain) line = appendWrapped(std::move(line), command->name_, indent, Split::words);
  if (!commands_.empty()) line = appendWrapped(std::move(line), "<Command>", indent, Split::words);
  const auto options = shownOptions();
  for (const Option* option : options) line = appendWrapped(std::move(line), option->usageForm(), indent, Split::words);
  result += line + "\n\n";
  result += appendWrapped(std::string(indent, ' '), description_, indent, Split::words) + "\n\n";

  if (!commands_.empty()) {
    std::size_t longest = 0;
    for (const auto& command : commands_) longest = std::max(longest, command->name_.size());
    const std::size_t column = 4 + longest;
    result += "Commands:\n\n";
    for (const auto& command : commands_) {
      std::string entry = "  " + command->name_;
      // With a longest name of 6 the column is 10: the entry is padded to 9, and the blank from
      // appendWrapped makes the description start at offset 10.
      entry.resize(column - 1, ' ');
      result += appendWrapped(std::move(entry), command->description_, column, Split::words) + "\n";
    }
    result += "\n";
  }

  std::size_t longest = 0;
  for (const Option* option : options) longest = std::max(longest, option->longName.size());
  const std::size_t column = 9 + longest;
  result += "Arguments:\n\n";
  for (const Option* option : options) {
    std::string entry = "  ";
    entry += option->shortName != 0 ? std::string("-") + option->shortName + "  " : std::string(6, ' ');
    entry += "--" + option->longName;
    // An entry without a short name can be longer than the column: with a longest name of 6 it has
    // 16 characters against 15. Taking the maximum keeps resize from cutting off the end of the
    // name.
    entry.resize(std::max(entry.size(), column), ' ');
    result += appendWrapped(std::move(entry), option->help, column, Split::words) + "\n";
  }
  result += "\n";
  return result;
}

// Holds the state of one run. Errors and unknown arguments are collected instead of ending the
// walk, so that a help option or command name further on still counts.
class Parser {
 public:
  explicit Parser(Command& program) : program_(program) {}

  ParseResult run(const std::vector<std::string>& args) {
    program_.happened_ = true;
    Command* current = &program_;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      // A lone "-" is not an option and is treated as a plain word.
      if (token.size() > 1 && token[0] == '-') {
        i = option(*current, args, i);
        continue;
      }
      // Only the first plain word is tried as a command name. If it matches nothing, it joins the
      // leftovers, and so do all later words.
      if (current == &program_ && !program_.commands_.empty() && !commandNamed_) {
        commandNamed_ = true;
        for (const auto& command : program_.commands_) {
          if (command->name_ == token) {
            command->happened_ = true;
            current = command.get();
            break;
          }
        }
        if (current != &program_) continue;
      }
      leftovers_.push_back(token);
    }

    // The order decides which result wins: help beats any error, and the first recorded error
    // beats a missing command. A misspelt command leaves `current` at the program, so it is
    // reported as a missing command and not as an unknown argument.
    if (help_) return {ParseResult::Kind::help, program_.usage()};
    if (error_) return {ParseResult::Kind::error, program_.usage(error_)};
    if (!program_.commands_.empty() && current == &program_) {
      return {ParseResult::Kind::error, program_.usage(std::string(kCommandRequired))};
    }
    if (!leftovers_.empty()) {
      return {ParseResult::Kind::error, program_.usage("unknown arguments " + text::join(leftovers_, " "))};
    }
    return {ParseResult::Kind::ok, {}};
  }

 private:
  // Handles the option token at `i`; returns the index of the last token it used.
  std::size_t option(Command& current, const std::vector<std::string>& args, std::size_t i) {
    std::string token = args[i];
    std::optional<std::string> inlineValue;
    // Cuts at the first equals sign, so "--name=a=b" gives the value "a=b".
    if (const auto equals = token.find('='); equals != std::string::npos) {
      inlineValue = token.substr(equals + 1);
      token.resize(equals);
    }
    const Option* found = current.findOption(token);
    // A flag takes no value, so "--flag=x" is kept whole and reported as an unknown argument.
    if (found == nullptr || (found->kind == OptionKind::flag && inlineValue)) {
      leftovers_.push_back(args[i]);
      return i;
    }
    if (found->longName == kHelp.longName) {
      help_ = true;
      return i;
    }
    if (found->kind == OptionKind::flag) {
      // Stored with the command reached so far, even if findOption took the option from a parent.
      // Values and positions below follow the same rule.
      current.flags_.insert(found->longName);
      return i;
    }
    std::string value;
    std::pair<std::size_t, std::size_t> position;
    if (inlineValue) {
      value = *inlineValue;
      position = {i, token.size() + 1};
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it begins with a dash.
      value = args[++i];
      position = {i, 0};
    } else {
      setError(optionName(*found) + " must be followed by a value");
      return i;
    }
    // emplace does not overwrite, so a repeated option is an error and the first value and
    // position stay.
    if (!current.values_.emplace(found->longName, value).second) {
      setError(optionName(*found) + " can only be present once");
    }
    current.positions_.emplace(found->longName, position);
    return i;
  }

  void setError(std::string message) {
    // Keeps the first error, so the message is about the earliest problem on the command line.
    if (!error_) error_ = std::move(message);
  }

  Command& program_;
  bool commandNamed_ = false;
  bool help_ = false;
  std::optional<std::string> error_;
  std::vector<std::string> leftovers_;
};

ParseResult parse(Command& program, const std::vector<std::string>& args) { return Parser(program).run(args); }

}  // namespace zelkctl::argparse
