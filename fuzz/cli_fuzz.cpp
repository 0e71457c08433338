// The command-line parser. The input is the argument list, arguments separated by NUL bytes. Every
// list ends in a command to run or in a text to print with status 0 (help) or 1 (an error); the
// positions of secrets point into the arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "zelkctl/cli.hpp"
#include "zelkctl/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zelkctl::fuzz::asText(data, size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (args.size() > 64) return 0;  // a command line of a few options is all there is to explore

  const zelkctl::cli::ParseOutcome outcome = zelkctl::cli::parse(args);
  if (outcome.kind == zelkctl::cli::ParseOutcome::Kind::exit) {
    FUZZ_CHECK(outcome.status == 0 || outcome.status == 1, std::to_string(outcome.status));
    FUZZ_CHECK(!outcome.output.empty(), "nothing to print");
    return 0;
  }
  const zelkctl::cli::CommandSpec* command = outcome.commandLine.command;
  FUZZ_CHECK(command != nullptr, "no command");
  FUZZ_CHECK(zelkctl::cli::findCommand(command->name) == command, std::string(command->name));
  for (const auto& [index, offset] : outcome.secretPositions) {
    FUZZ_CHECK(index < args.size() && offset <= args[index].size(),
               std::to_string(index) + ":" + std::to_string(offset));
    const std::string& password = command == zelkctl::cli::findCommand("install")
                                      ? outcome.commandLine.install.password
                                      : outcome.commandLine.changePassword.password;
    FUZZ_CHECK(args[index].substr(offset) == password, args[index]);
  }
  return 0;
}
