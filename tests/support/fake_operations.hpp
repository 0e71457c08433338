#pragma once

// Operations for workflow tests: each call is recorded by name, and a test decides which ones fail.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelkctl/operations.hpp"

namespace zelkctl::testsupport {

class FakeOperations final : public Operations {
 public:
  // Makes every call of `name` fail with `text` ("restoreZelk enable": see restoreZelk).
  void failWith(const std::string& name, const std::string& text) { failures[name] = text; }
  // Makes `checkZelkConnectionStatus` fail this many times before it succeeds (-1: always).
  int failedChecks = 0;
  bool root = true;
  std::string promptedPassword;
  std::pair<std::string, std::string> changePasswordAnswers;

  std::vector<std::string> calls;

  bool runningAsRoot() override { return record("runningAsRoot"), root; }
  void bootstrapPrompts() override { record("bootstrapPrompts"); }
  std::string promptForPassword(BlankPassword blank) override {
    record(blank == BlankPassword::allowed ? "promptForPassword(blank allowed)" : "promptForPassword");
    return promptedPassword;
  }
  std::pair<std::string, std::string> changePasswordPrompts() override {
    record("changePasswordPrompts");
    return changePasswordAnswers;
  }
  void readBootstrapFile(const std::string& path) override { record("readBootstrapFile " + path); }
  void stopZelk() override { record("stopZelk"); }
  Status startZelk() override { return outcome("startZelk"); }
  void deleteZelk() override { record("deleteZelk"); }
  Status backupZelk(const std::function<Status()>& archived) override {
    record("backupZelk");
    const Status status = failureOf("backupZelk");
    if (status && archived) return archived();
    return status;
  }
  // A failure of "restoreZelk enable" puts the installation back but not its service's enabling.
  Result<Restored> restoreZelk() override {
    ZELK_TRY(outcome("restoreZelk"));
    const Status enabled = failureOf("restoreZelk enable");
    if (!enabled) return Restored{enabled.error()};
    return Restored{};
  }
  void cleanup() override { record("cleanup"); }
  Status backupZelkConfig() override { return outcome("backupZelkConfig"); }
  Status restoreZelkConfig() override { return outcome("restoreZelkConfig"); }
  Status installZelk() override { return outcome("installZelk"); }
  Status changeZelkConfigPassword(const std::string& confPath, const std::string& password) override {
    record("changeZelkConfigPassword " + confPath + " " + password);
    return failureOf("changeZelkConfigPassword");
  }
  Status checkZelkConnectionStatus() override {
    record("checkZelkConnectionStatus");
    if (failedChecks == 0) return {};
    if (failedChecks > 0) --failedChecks;
    return fail("Unable to connect " + std::to_string(++checkFailures));
  }
  void sleep(std::chrono::milliseconds duration) override {
    record("sleep " + std::to_string(duration.count()));
    if (onSleep) onSleep();
  }
  // The steps recorded in the state file, by their names there, "forgotten" when it was removed. The
  // record of a step fails when `failWith("recordProgress <step>", text)` says so, and is then not listed.
  Status recordProgress(const UpgradeRecord& record) override {
    const std::string step(record.step ? upgradeStepText(*record.step) : "unknown");
    ZELK_TRY(failureOf("recordProgress " + step));
    progress.push_back(step);
    lastRecord = record;
    return {};
  }
  void forgetProgress() override { progress.emplace_back("forgotten"); }
  void removeInstallLeftovers() override { record("removeInstallLeftovers"); }
  void takeOverInterrupts() override { interruptsTakenOver = true; }
  void releaseInterrupts() override { interruptsTakenOver = false; }

  std::vector<std::string> progress;
  UpgradeRecord lastRecord;
  bool interruptsTakenOver = false;
  std::function<void()> onSleep;                   // runs during each sleep, e.g. to send an interrupt
  std::function<void(const std::string&)> onCall;  // runs as each call is recorded

 private:
  void record(const std::string& call) {
    calls.push_back(call);
    if (onCall) onCall(call);
  }
  Status failureOf(const std::string& name) {
    const auto it = failures.find(name);
    if (it == failures.end()) return {};
    return fail(it->second);
  }
  Status outcome(const std::string& name) {
    record(name);
    return failureOf(name);
  }

  std::map<std::string, std::string> failures;
  int checkFailures = 0;
};

}  // namespace zelkctl::testsupport
