#pragma once

// A small command-line parser: a program with commands, text options and flags, "-h/--help" on every
// level, and usage texts laid out in 80 columns. Values are read back by long option name.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelkctl::argparse {

enum class OptionKind { text, flag };

struct Option {
  char shortName = 0;  // 0 when the option has no short form
  std::string longName;
  OptionKind kind = OptionKind::flag;
  std::string help;

  // "[-b|--bootstrap \"<value>\"]", "[-s|--stage]".
  std::string usageForm() const;
};

// The program itself or one of its commands.
class Command {
 public:
  Command(std::string name, std::string description, Command* parent = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& addCommand(const std::string& name, const std::string& help);
  void addText(char shortName, const std::string& longName, const std::string& help);
  void addFlag(char shortName, const std::string& longName, const std::string& help);

  const std::string& name() const { return name_; }
  // True once the command was named on the command line (always true for the program after parsing).
  bool happened() const { return happened_; }
  // The value of a text option, or empty text when it was not given.
  const std::string& text(const std::string& longName) const;
  // Where the value of a text option stood on the command line: the argument's index and the offset of
  // the value inside it (after "=" for "--name=value"), or nothing when it was not given.
  std::optional<std::pair<std::size_t, std::size_t>> textPosition(const std::string& longName) const;
  bool flag(const std::string& longName) const;

  // The usage text, headed by `message` and a line break when there is one. When one of this
  // command's commands was named on the command line, that command's usage text is given instead.
  std::string usage(const std::optional<std::string>& message = std::nullopt) const;

 private:
  friend class Parser;

  const Option* findOption(const std::string& token) const;
  std::vector<const Option*> shownOptions() const;
  std::vector<const Command*> path() const;

  std::string name_;
  std::string description_;
  Command* parent_;
  std::vector<Option> options_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> positions_;
  std::set<std::string> flags_;
  bool happened_ = false;
};

struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  // For help: the usage text to print (followed by a line break). For an error: the usage text
  // headed by the parser's message, printed as it stands.
  std::string text;
};

inline constexpr const char* kCommandRequired = "[sub]Command required";

// Parses `args` (without the program name) into `program` and the commands below it.
ParseResult parse(Command& program, const std::vector<std::string>& args);

// Whether a piece that does not fit may be split between its blank-separated words.
enum class Split { words, never };

// Appends `piece` to the last line of `base` with the 80-column wrapping rule: on the same line when
// it fits, else word by word when it may be split and the line has room, else on a new line indented
// by `indent` blanks.
std::string appendWrapped(std::string base, const std::string& piece, std::size_t indent, Split split);

}  // namespace zelkctl::argparse
