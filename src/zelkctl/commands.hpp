#pragma once

// The commands of zelkctl as data: one row per command with its name, description, options, what a run
// of it needs before the start-up detection, and its handler. The parser, the usage texts and the
// dispatch all read this table.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zelkctl/options.hpp"

namespace zelkctl {

struct Context;

namespace cli {

// Where an option's value goes: a text option fills a text member, a flag a boolean one.
using OptionField = std::variant<std::string InstallOptions::*, bool InstallOptions::*,
                                 std::string ChangePasswordOptions::*, bool ChangePasswordOptions::*>;

// Whether an option's value stays on the process's visible command line once parsed.
enum class Visibility {
  shown,
  blanked,  // a secret: blanked out of it
};

struct OptionSpec {
  char shortName;
  std::string_view longName;
  std::string_view help;
  OptionField field;
  Visibility visibility = Visibility::shown;
};

// Whether a root run of a command holds the run lock: those that change the device do.
enum class RunLock { none, held };

// What a root run of a command that changes the device does first with an upgrade that an earlier run
// left unfinished.
enum class InterruptedRun {
  leave,    // nothing
  recover,  // put back what it had changed
  discard,  // forget it: the command removes the installation anyway
};

using Handler = int (*)(Context& ctx, const CommandLine& line);

struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::span<const OptionSpec> options;
  RunLock runLock = RunLock::none;
  InterruptedRun interruptedRun = InterruptedRun::leave;
  Handler handler = nullptr;  // runs the command after the option settings; returns the exit status
};

// The commands in the order of the usage text's "Commands:" list.
std::span<const CommandSpec> commandTable();

// The row of the command called `name`, or nothing.
const CommandSpec* findCommand(std::string_view name);

}  // namespace cli
}  // namespace zelkctl
