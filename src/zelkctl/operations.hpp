#pragma once

// The operations the install and change-password workflows call. The workflows have many failure
// branches and long waits; behind this interface a fake runs every branch in a unit test, while
// `DeviceOperations` does the real work on the device.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/prompts.hpp"
#include "zelkctl/restored.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

class Operations {
 public:
  virtual ~Operations() = default;

  virtual bool runningAsRoot() = 0;
  virtual void bootstrapPrompts() = 0;
  virtual std::string promptForPassword(BlankPassword blank) = 0;
  // The password and the installation directory.
  virtual std::pair<std::string, std::string> changePasswordPrompts() = 0;
  virtual void readBootstrapFile(const std::string& path) = 0;

  virtual void stopZelk() = 0;
  virtual Status startZelk() = 0;
  virtual void deleteZelk() = 0;
  // `archived` runs once the tree and unit file are saved, before they are removed; its failure leaves
  // both in place and is the backup's.
  virtual Status backupZelk(const std::function<Status()>& archived) = 0;
  virtual Result<Restored> restoreZelk() = 0;
  virtual void cleanup() = 0;
  virtual Status backupZelkConfig() = 0;
  virtual Status restoreZelkConfig() = 0;
  virtual Status installZelk() = 0;
  virtual Status changeZelkConfigPassword(const std::string& confPath, const std::string& password) = 0;
  virtual Status checkZelkConnectionStatus() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // The run's progress, kept where the next run finds it if this one is killed; forgotten once the run
  // committed or rolled back. Fails ("Issue saving upgrade state '<path>': <cause>") when the state file
  // cannot be written.
  virtual Status recordProgress(const UpgradeRecord& record) = 0;
  virtual void forgetProgress() = 0;
  // Removes what a failed install itself wrote beside the tree (see installer.hpp).
  virtual void removeInstallLeftovers() = 0;
  // From here until `releaseInterrupts`, an interrupt asks the run to stop and waits for it to put things
  // back (see cleanup.hpp).
  virtual void takeOverInterrupts() = 0;
  virtual void releaseInterrupts() = 0;
};

// The real operations, working on the device through `ctx`; each forwards to the module that does the work.
class DeviceOperations final : public Operations {
 public:
  explicit DeviceOperations(Context& ctx) : ctx_(ctx) {}

  bool runningAsRoot() override;
  void bootstrapPrompts() override;
  std::string promptForPassword(BlankPassword blank) override;
  std::pair<std::string, std::string> changePasswordPrompts() override;
  void readBootstrapFile(const std::string& path) override;
  void stopZelk() override;
  Status startZelk() override;
  void deleteZelk() override;
  Status backupZelk(const std::function<Status()>& archived) override;
  Result<Restored> restoreZelk() override;
  void cleanup() override;
  Status backupZelkConfig() override;
  Status restoreZelkConfig() override;
  Status installZelk() override;
  Status changeZelkConfigPassword(const std::string& confPath, const std::string& password) override;
  Status checkZelkConnectionStatus() override;
  void sleep(std::chrono::milliseconds duration) override;
  Status recordProgress(const UpgradeRecord& record) override;
  void forgetProgress() override;
  void removeInstallLeftovers() override;
  void takeOverInterrupts() override;
  void releaseInterrupts() override;

 private:
  Context& ctx_;
};

}  // namespace zelkctl
