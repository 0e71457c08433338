#include "zelkctl/run.hpp"

#include <iostream>

#include <fmt/format.h>

#include "build_config.hpp"
#include "zelkctl/cli.hpp"
#include "zelkctl/session.hpp"

namespace zelkctl {

namespace {

constexpr const char* kMultipleEnvironments =
    "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.";

int notYetAvailable(std::ostream& out, const std::string& command) {
  out << fmt::format("The '{}' command is not yet available in this build.\n", command);
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out) {
  const cli::ParseOutcome parsed = cli::parse(args);
  if (parsed.kind == cli::ParseOutcome::Kind::exit) {
    out << parsed.output;
    return parsed.status;
  }
  const cli::CommandLine& line = parsed.commandLine;
  Session session;

  // The environment is chosen after the option settings, so catalogue checks use the production row.
  bool integration = false;
  if (line.install.integration) {
    session.currentEnv = integrationEnv();
    integration = true;
  }
  if (line.install.stage) {
    if (integration) {
      out << kMultipleEnvironments << "\n";
      return 1;
    }
    session.currentEnv = stageEnv();
  }

  if (line.command == "install" || line.command == "uninstall" || line.command == "start" || line.command == "stop" ||
      line.command == "change-password") {
    return notYetAvailable(out, line.command);
  }
  if (line.command == "version") {
    out << fmt::format("v{}\n", build::kVersion);
    return 0;
  }
  out << cli::programUsage("Invalid command");
  return 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = run(args, std::cout);
  std::cout.flush();
  return status;
}

}  // namespace zelkctl
