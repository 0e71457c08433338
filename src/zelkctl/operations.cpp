/*
 * Does the workflows' operations on the device by handing `ctx_`, or the part of it a call needs,
 * to the functions that do the work. Their results pass through unchanged except in
 * `recordProgress`, which adds the state file's path to the error. The root check is worked out
 * here, from the output of `id -u`.
 */
#include "zelkctl/operations.hpp"

#include <charconv>

#include <fmt/format.h>

#include "pkg/bootstrap/config_password.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/bootstrap_files.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/installer.hpp"
#include "zelkctl/interrupt_takeover.hpp"
#include "zelkctl/prompts.hpp"
#include "zelkctl/status_check.hpp"

namespace zelkctl {

// Any doubt counts as not root: a command that fails, no output, or text that is not a number.
bool DeviceOperations::runningAsRoot() {
  const auto result = ctx_.runner.run("id", {"-u"}, std::nullopt, shell::Capture::stdoutOnly, shell::Trim::none);
  if (!result.ok() || result.output.empty()) return false;
  // The output was not trimmed, so the last character is the newline that `id` prints: "0\n"
  // becomes "0".
  const std::string digits = result.output.substr(0, result.output.size() - 1);
  long uid = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // The number must fill the whole text. "0" passes, "1000" parses but is not 0, and "0 x" stops
  // before the end.
  return ec == std::errc() && end == digits.data() + digits.size() && uid == 0;
}

// The `zelkctl::` prefix is needed in these forwarders: inside the class a bare name finds the
// member function, which hides the free one.
void DeviceOperations::bootstrapPrompts() { zelkctl::bootstrapPrompts(ctx_); }
std::string DeviceOperations::promptForPassword(BlankPassword blank) { return zelkctl::promptForPassword(ctx_, blank); }
std::pair<std::string, std::string> DeviceOperations::changePasswordPrompts() {
  return zelkctl::changePasswordPrompts(ctx_);
}
void DeviceOperations::readBootstrapFile(const std::string& path) { zelkctl::readBootstrapFile(ctx_, path); }
void DeviceOperations::stopZelk() { zelkctl::stopZelk(ctx_); }
Status DeviceOperations::startZelk() { return zelkctl::startZelk(ctx_); }
void DeviceOperations::deleteZelk() { zelkctl::deleteZelk(ctx_); }
Status DeviceOperations::backupZelk(const std::function<Status()>& archived) {
  return zelkctl::backupZelk(ctx_, archived);
}
Result<Restored> DeviceOperations::restoreZelk() { return zelkctl::restoreZelk(ctx_); }
void DeviceOperations::cleanup() { zelkctl::cleanup(ctx_); }
Status DeviceOperations::backupZelkConfig() { return zelkctl::backupZelkConfig(ctx_); }
Status DeviceOperations::restoreZelkConfig() { return zelkctl::restoreZelkConfig(ctx_); }
Status DeviceOperations::installZelk() { return zelkctl::installZelk(ctx_); }
Status DeviceOperations::changeZelkConfigPassword(const std::string& confPath, const std::string& password) {
  return bootstrap::ChangeZelkConfigPassword(confPath, password, ctx_.out);
}
Status DeviceOperations::checkZelkConnectionStatus() { return zelkctl::checkZelkConnectionStatus(ctx_.session); }
void DeviceOperations::sleep(std::chrono::milliseconds duration) { ctx_.sleeper.sleep(duration); }

Status DeviceOperations::recordProgress(const UpgradeRecord& record) {
  if (const Status written = writeUpgradeState(record); !written) {
    return fail(Error::wrap(fmt::format("Issue saving upgrade state '{}'", upgradeStatePath()), written.error()));
  }
  return {};
}

void DeviceOperations::forgetProgress() { removeUpgradeState(); }

void DeviceOperations::removeInstallLeftovers() {
  // The directory is read from the session when this is called, so it must still be the one the
  // install worked in.
  zelkctl::removeInstallLeftovers(ctx_.session.currentBootstrap.InstallDir);
}

void DeviceOperations::takeOverInterrupts() { zelkctl::takeOverInterrupts(); }
void DeviceOperations::releaseInterrupts() { zelkctl::releaseInterrupts(); }

}  // namespace zelkctl
