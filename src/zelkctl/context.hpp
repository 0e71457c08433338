#pragma once

// What the tool's operations work with: the run's state, where output goes, and the device behind
// narrow seams. `run` builds the real one; unit tests build one with fakes.

#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include "common/sleeper.hpp"
#include "pkg/bootstrap/identifier.hpp"
#include "pkg/shell/command_runner.hpp"
#include "zelkctl/catalogue.hpp"
#include "zelkctl/outcome_record.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/terminal.hpp"

namespace zelkctl {

inline constexpr const char* kUnitFilePath = "/etc/systemd/system/zelk.service";

struct Context {
  Session& session;
  std::ostream& out;
  shell::CommandRunner& runner;
  Sleeper& sleeper;
  ReleaseCatalogue& catalogue;
  Terminal& terminal;  // where the interactive questions are asked
  bootstrap::InterfaceLister interfaces = bootstrap::systemInterfaces;
  std::string unitFilePath = kUnitFilePath;
  // Where a run that changes the device leaves its outcome record.
  std::string outcomeRecordPath = std::string(kOutcomeRecordPath);
  // Where warnings go: problems the run goes on past, kept off the output that scripts read.
  std::ostream& warnings = std::cerr;

  bootstrap::IdentitySources identitySources() { return {runner, sleeper, interfaces}; }
  // The same device and output, for a run of other settings, or asking another catalogue.
  Context withSession(Session& other) const {
    return {other, out, runner, sleeper, catalogue, terminal, interfaces, unitFilePath, outcomeRecordPath, warnings};
  }
  Context withCatalogue(ReleaseCatalogue& other) const {
    return {session, out, runner, sleeper, other, terminal, interfaces, unitFilePath, outcomeRecordPath, warnings};
  }
};

}  // namespace zelkctl
