#pragma once

// What a command line asks of a run: the options of install and change-password and the command named.
// The command table binds each option to a member here; the parser fills them and the commands read them.

#include <string>

namespace zelkctl::cli {

struct InstallOptions {
  std::string bootstrap{};
  bool stage = false;
  bool integration = false;
  bool noStart = false;
  std::string platform{};
  std::string networkConfigurer{};
  std::string installDir{};
  std::string installVersion{};
  std::string identifierFilepath{};
  std::string companyId{};
  std::string uniqueId{};
  std::string password{};
};

struct ChangePasswordOptions {
  std::string installDir{};
  bool noStart = false;
  std::string password{};
};

struct CommandSpec;

struct CommandLine {
  const CommandSpec* command = nullptr;  // the row of the command named on the command line
  InstallOptions install;
  ChangePasswordOptions changePassword;
};

}  // namespace zelkctl::cli
