#pragma once

// An upgrade that builds the new release beside the running one, on the same file system, while the old
// agent keeps serving; makes it durable and journals the switch; then switches in one step (the two trees
// exchanged, the unit file replaced) and keeps the old tree until the new agent has proved itself. A
// failure before the switch changes nothing on the device, and undoing the switch is the exchange back.
// Where the partition cannot hold both trees the install takes the in-place path instead.

#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/restored.hpp"
#include "zelkctl/switch_journal.hpp"

namespace zelkctl {

// How an install puts the new release in place.
enum class InstallPath {
  inPlace,  // no agent tree to keep running: the release is written where it goes
  noRoom,   // the partition cannot hold both trees: the previous one is archived and removed first
  staged,   // built beside the running agent, then switched
};

// The seam through which the install workflow stages, switches and undoes a release.
class ReleaseStaging {
 public:
  virtual ~ReleaseStaging() = default;

  // Staged when an agent tree is installed and its file system has room for the new release beside it.
  // Called first, once the run's settings are complete.
  virtual InstallPath plan() = 0;
  // Builds the new release in the staging directory: bundle, program, bootstrap.json, conf.json pointed at
  // the environment, and the unit file's text. Prints the install's progress lines; fails with kind
  // `no_space` when the file system fills up.
  virtual Status stage() = 0;
  // Sets the agent password in the staged release's configuration.
  virtual Status setPassword(const std::string& password) = 0;
  // Flushes the staged release to disk and writes the journal of the switch.
  virtual Status prepareSwitch() = 0;
  // Puts the staged release in place of the present one (its agent already stopped): the trees exchanged,
  // the unit file replaced, systemd told, the service enabled.
  virtual Status switchReleases() = 0;
  // Puts the previous release back in place, wherever a switch or its undo was cut off, first noting that
  // decision for a later run. Fails, keeping the journal, when a tree cannot be moved back; an installation whose
  // service could not be enabled again is back all the same, and the result says so.
  virtual Result<Restored> switchBack() = 0;
  // The new release proved itself: the previous one goes, and the journal with it.
  virtual void commit() = 0;
  // Removes the staging directory: what staging wrote, or the new release after `switchBack`.
  virtual void discard() = 0;
  // Where the previous tree waits while the switch stands, for the lines of a restore that failed.
  virtual std::string keptTree() const = 0;
};

// renameat2(RENAME_EXCHANGE) on two paths: 0, or -1 with errno set.
int renameExchange(const char* a, const char* b);
using ExchangeFunction = int (*)(const char* a, const char* b);

// Stages on the device, in the installation directory of `ctx`'s session.
class DeviceReleaseStaging final : public ReleaseStaging {
 public:
  // `exchange` is how two trees trade places; where it fails as unsupported (EINVAL, ENOSYS, EOPNOTSUPP) the
  // switch is a pair of renames that the journal lets the next run finish or undo.
  explicit DeviceReleaseStaging(Context& ctx, ExchangeFunction exchange = renameExchange);
  // A switch journalled by an earlier run, for that run's recovery.
  DeviceReleaseStaging(Context& ctx, SwitchJournal journal, ExchangeFunction exchange = renameExchange);

  InstallPath plan() override;
  Status stage() override;
  Status setPassword(const std::string& password) override;
  Status prepareSwitch() override;
  Status switchReleases() override;
  Result<Restored> switchBack() override;
  void commit() override;
  void discard() override;
  std::string keptTree() const override;

  // Recovery: whether the new release stands at <installDir>/zelk; whether the run had committed, or had
  // decided to put the previous release back.
  bool switched() const;
  bool committed() const;
  bool restoring() const;
  // Recovery of a switched release: its unit file in place, systemd told, the service enabled.
  Status activate();

 private:
  Status activateUnit(const std::string& text);

  Context& ctx_;
  ExchangeFunction exchange_;
  std::string installDir_;
  std::string previousDir_;
  std::string newUnit_;
  std::optional<SwitchJournal> journal_;
};

}  // namespace zelkctl
