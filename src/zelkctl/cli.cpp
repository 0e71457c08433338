#include "zelkctl/cli.hpp"

#include <initializer_list>

#include "zelkctl/argparse.hpp"

namespace zelkctl::cli {

namespace {

constexpr const char* kNoStartHelp = "Do not start Zelk or check connectivity";
constexpr const char* kInstallDirHelp = "Installation directory (default: '/opt')";
constexpr const char* kPasswordHelp = "New password";

// The command table, built anew for each use.
struct Table {
  argparse::Command program{kProgramName, kDescription};
  argparse::Command& uninstall = program.addCommand("uninstall", "Uninstall Zelk");
  argparse::Command& start = program.addCommand("start", "Start Zelk");
  argparse::Command& stop = program.addCommand("stop", "Stop Zelk");
  argparse::Command& version = program.addCommand("version", "Output zelkctl version");
  argparse::Command& install = program.addCommand("install", "Install Zelk");
  argparse::Command& changePassword = program.addCommand("change-password", "Change Zelk Password");

  Table() {
    install.addText('b', "bootstrap", "Bootstrap filepath");
    install.addFlag('s', "stage", "Connect to staging environment (if not specified, defaults to production)");
    install.addFlag('I', "integration", "Connect to integration environment (testing only)");
    install.addFlag('t', "no-start", kNoStartHelp);
    install.addText('p', "platform", "Platform (default: 'generic')");
    install.addText('n', "network-configurer", "Network configurer (default: 'auto')");
    install.addText('d', "install-dir", kInstallDirHelp);
    install.addText('i', "install-version", "Zelk version to install (default: 'latest')");
    install.addText('f', "identifier-filepath", "Identifier filepath");
    install.addText('c', "company-id", "Company ID");
    install.addText('u', "unique-id", "Unique ID");
    install.addText('P', "password", kPasswordHelp);

    changePassword.addText('d', "install-dir", kInstallDirHelp);
    changePassword.addFlag('t', "no-start", kNoStartHelp);
    changePassword.addText('P', "password", kPasswordHelp);
  }
};

}  // namespace

std::string programUsage(const std::string& message) { return Table().program.usage(message); }

ParseOutcome parse(const std::vector<std::string>& args) {
  Table table;
  ParseOutcome outcome;
  const argparse::ParseResult parsed = argparse::parse(table.program, args);
  for (const argparse::Command* command : {&table.install, &table.changePassword}) {
    if (const auto position = command->textPosition("password")) outcome.secretPositions.push_back(*position);
  }
  switch (parsed.kind) {
    case argparse::ParseResult::Kind::help:
      outcome.kind = ParseOutcome::Kind::exit;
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
  const argparse::Command& install = table.install;
  const argparse::Command& changePassword = table.changePassword;
  for (const argparse::Command* command : std::initializer_list<const argparse::Command*>{
           &table.uninstall, &table.start, &table.stop, &table.version, &install, &changePassword}) {
    if (command->happened()) line.command = command->name();
  }
  line.install = InstallOptions{
      install.text("bootstrap"),   install.flag("stage"),           install.flag("integration"),
      install.flag("no-start"),    install.text("platform"),        install.text("network-configurer"),
      install.text("install-dir"), install.text("install-version"), install.text("identifier-filepath"),
      install.text("company-id"),  install.text("unique-id"),       install.text("password"),
  };
  line.changePassword = ChangePasswordOptions{changePassword.text("install-dir"), changePassword.flag("no-start"),
                                              changePassword.text("password")};
  return outcome;
}

}  // namespace zelkctl::cli
