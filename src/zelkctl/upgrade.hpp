#pragma once

// The upgrade transaction: what an install or a password change has changed on the device, so that a
// failure, an interrupt or a killed run puts back exactly that. The workflows call their steps through it
// instead of calling the operations directly; `commit` marks success, `rollback` undoes the run.

#include <ostream>
#include <string>

#include "common/error.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

class UpgradeTransaction {
 public:
  UpgradeTransaction(Session& session, std::ostream& out, Operations& ops, UpgradeCommand command);
  // A transaction left neither committed nor rolled back (an exception on the way out) is rolled back.
  ~UpgradeTransaction();
  UpgradeTransaction(const UpgradeTransaction&) = delete;
  UpgradeTransaction& operator=(const UpgradeTransaction&) = delete;

  // Stops the agent and records that in the state file. From here until the end of `commit` or `rollback`,
  // an interrupt stops the run's current step instead of ending the process, and the rollback puts things
  // back. Fails when the state file cannot be written: a run that goes on without it could not be undone
  // after a kill.
  Status stopAgent();
  // install: archives the previous installation and removes it.
  Status backUpInstallation();
  // install: writes the new installation.
  Status install();
  // change-password: copies the agent configuration aside.
  Status backUpConfiguration();
  Status changePassword(const std::string& confPath, const std::string& password);
  Status startAgent();

  // The run succeeded: the installation backup it took is no longer needed.
  void commit();
  // The run failed: undoes what it changed and runs the previous agent again. Never cut short by an
  // interrupt. When the previous installation cannot be put back, its backup stays and the last lines
  // printed say where it is and how to put it back.
  void rollback();

 private:
  Status record(UpgradeStep step);
  void finish();
  void startAgain();
  void rollBackInstall();
  void rollBackPasswordChange();

  Session& s_;
  std::ostream& out_;
  Operations& ops_;
  UpgradeCommand command_;
  bool active_ = false;           // between stopAgent and the end of commit or rollback
  bool backupAttempted_ = false;  // install: backUpInstallation was called
  bool treeRemoved_ = false;      // install: the previous tree was archived and removed
  bool installAttempted_ = false;
  bool configBackedUp_ = false;  // change-password: conf.json was copied aside
};

// The lines that end a run whose previous installation or configuration could not be put back.
void printKeptInstallation(std::ostream& out, const std::string& initSystem);
void printKeptConfiguration(std::ostream& out);
// Why the service of an installation that is back could not be enabled again, and the line that says what
// that means.
void printNotEnabled(std::ostream& out, const Error& error);

}  // namespace zelkctl
