#pragma once

// The upgrade transaction: what an install or a password change has changed on the device, so that a
// failure, an interrupt or a killed run puts back exactly that. The workflows call their steps through it
// instead of calling the operations directly; `commit` marks success, and a transaction that ends without
// it undoes the run. The restores here are the only ones: the next run's recovery of a killed run calls
// them too.

#include <ostream>
#include <string>

#include "common/error.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/staging.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

class UpgradeTransaction {
 public:
  UpgradeTransaction(Session& session, std::ostream& out, Operations& ops, UpgradeCommand command);
  // A transaction that ends uncommitted (the workflow returned after a failure, or an exception passed)
  // undoes what the run changed and runs the previous agent again. Never cut short by an interrupt. When
  // the previous installation cannot be put back, its backup stays and the last lines printed say where it
  // is and how to put it back.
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

 private:
  void rollback();
  Status record(UpgradeStep step);
  void finish();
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

// A staged install: the new release is built beside the running agent, which is stopped only for the
// switch. Before the switch, a failure or an interrupt removes what was staged and leaves the device as it
// was; after it, the rollback switches back and runs the previous agent again. The journal on the
// installation's file system lets the next run finish or undo a switch that a kill or a power cut cut off.
class StagedUpgrade {
 public:
  StagedUpgrade(std::ostream& out, Operations& ops, ReleaseStaging& staging);
  // An upgrade that ends uncommitted is undone. Before the switch: what was staged is removed, silently.
  // After it: says so, switches back and starts the previous agent; when the previous tree cannot be put
  // back, the journal stays and the last lines say where the tree is.
  ~StagedUpgrade();
  StagedUpgrade(const StagedUpgrade&) = delete;
  StagedUpgrade& operator=(const StagedUpgrade&) = delete;

  // From here until the end of `commit` or `rollback`, an interrupt stops the run's current step instead of
  // ending the process.
  Status stage();
  Status setPassword(const std::string& password);
  Status prepareSwitch();
  // Stops the running agent and puts the staged release in its place.
  Status switchReleases();
  Status startAgent();

  // The new release runs: the previous one goes.
  void commit();

 private:
  void rollback();
  void finish();

  std::ostream& out_;
  Operations& ops_;
  ReleaseStaging& staging_;
  bool active_ = false;
  bool switchAttempted_ = false;
};

// Waits 5 seconds, then asks the agent up to three times, 5 seconds apart, whether it reached the broker;
// the last attempt's error when none succeeded. An interrupt ends the attempts.
Status awaitConnection(Operations& ops);

// What a restore does with the agent it puts back: runs it again, or leaves that to the command that goes
// on (the recovery before a command, which starts the agent itself or backs it up).
enum class RestoredAgent { run, leave };

// Puts the in-place installation back from the backup that `backupZelk` took, in place of whatever the run
// left in the installation directory (its agent already stopped): the tree, its unit file and its service's
// enabling. When it is back the backup and the progress record go; `agent` says whether it runs again first.
// When it cannot be put back, both stay and the last lines printed say where it is kept (the unit file's
// backup only on `initSystem` systemd) and how to put it back; false then.
bool restoreInstallation(std::ostream& out, Operations& ops, const std::string& initSystem, RestoredAgent agent);

// Puts the agent's configuration back from the backup that `backupZelkConfig` took. When it cannot be, the
// last lines printed say where the backup is kept and how to put it back; false then.
bool restoreConfiguration(std::ostream& out, Operations& ops);

// Puts the previous release of a switch back in place (see ReleaseStaging::switchBack) and removes the
// staging directory. With `RestoredAgent::run` the agent of the new release is stopped first and the
// previous one started once it is back; with `leave` the agent is not touched (no switch had happened).
// When the previous tree cannot be put back, the journal stays and the last lines printed say where the
// tree waits; false then.
bool switchBackRelease(std::ostream& out, Operations& ops, ReleaseStaging& staging, RestoredAgent agent);

}  // namespace zelkctl
