/*
 * Turns arguments into a ParseOutcome in three steps: build a parser tree from the command table,
 * let the parser run over it, and copy the values back through the member pointers in the option
 * rows. Tree and table are matched by index, so commands must be added in table order. Positions
 * of secrets are collected before the result is examined, so they are reported for help and errors
 * too.
 */
#include "zelkctl/cli.hpp"

#include <type_traits>

#include "zelkctl/argparse.hpp"
#include "zelkctl/commands.hpp"

namespace zelkctl::cli {

namespace {

// Tells a flag from a text option by the type of its member pointer: a bool member of any options
// struct picks the specialization below, a std::string member stays false.
template <typename Member>
inline constexpr bool kIsFlag = false;
template <typename Options>
inline constexpr bool kIsFlag<bool Options::*> = true;

bool isFlag(const OptionSpec& option) {
  return std::visit([](auto member) { return kIsFlag<decltype(member)>; }, option.field);
}

// The parser's tree of the command table, built anew for each use; `commands` follows the table's rows.
struct Tree {
  argparse::Command program{kProgramName, kDescription};
  // These point into `program`, so a copied Tree would still refer to the commands of the one it
  // was copied from.
  std::vector<argparse::Command*> commands;

  Tree() {
    for (const CommandSpec& row : commandTable()) {
      argparse::Command& command = program.addCommand(std::string(row.name), std::string(row.description));
      for (const OptionSpec& option : row.options) {
        if (isFlag(option)) {
          command.addFlag(option.shortName, std::string(option.longName), std::string(option.help));
        } else {
          command.addText(option.shortName, std::string(option.longName), std::string(option.help));
        }
      }
      commands.push_back(&command);
    }
  }
};

void store(CommandLine& line, const OptionSpec& option, const argparse::Command& parsed) {
  const std::string longName(option.longName);
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        // The target struct is chosen at compile time, as the branches return different types. A
        // member of a third, unrelated options struct would land in the else branch and fail to
        // compile, so a new struct needs a branch here.
        auto& options = [&]() -> auto& {
          if constexpr (std::is_same_v<Member, std::string InstallOptions::*> ||
                        std::is_same_v<Member, bool InstallOptions::*>) {
            return line.install;
          } else {
            return line.changePassword;
          }
        }
        ();
        if constexpr (kIsFlag<Member>) {
          options.*member = parsed.flag(longName);
        } else {
          options.*member = parsed.text(longName);
        }
      },
      option.field);
}

}  // namespace

std::string programUsage(const std::string& message) { return Tree().program.usage(message); }

ParseOutcome parse(const std::vector<std::string>& args) {
  Tree tree;
  ParseOutcome outcome;
  const argparse::ParseResult parsed = argparse::parse(tree.program, args);
  const std::span<const CommandSpec> table = commandTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (const OptionSpec& option : table[i].options) {
      if (option.visibility != Visibility::blanked) continue;
      // Gives no position when the option was not found in the arguments.
      if (const auto position = tree.commands[i]->textPosition(std::string(option.longName))) {
        outcome.secretPositions.push_back(*position);
      }
    }
  }
  switch (parsed.kind) {
    case argparse::ParseResult::Kind::help:
      outcome.kind = ParseOutcome::Kind::exit;
      // Help gets an extra line break after the usage, while error text goes out exactly as the
      // parser made it.
      outcome.output = parsed.text + "\n";
      outcome.status = 0;
      return outcome;
    case argparse::ParseResult::Kind::error:
      outcome.kind = ParseOutcome::Kind::exit;
      outcome.output = parsed.text;
      outcome.status = 1;
      return outcome;
    case argparse::ParseResult::Kind::ok:
      break;
  }

  CommandLine& line = outcome.commandLine;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const argparse::Command& command = *tree.commands[i];
    if (command.happened()) line.command = &table[i];
    // Runs for commands that were not given as well. If two rows wrote to the same field, the
    // later row would win, even when the earlier command was the one given.
    for (const OptionSpec& option : table[i].options) store(line, option, command);
  }
  return outcome;
}

}  // namespace zelkctl::cli
