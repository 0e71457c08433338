#pragma once

// Every point at which an install of a device with a previous agent can fail, with what the run must do
// there: the operations it calls, the progress it records and the last lines it prints. The workflow tests
// and the transaction tests run the same rows, so a change of the rollback is made here once.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_operations.hpp"

namespace zelkctl::testsupport {

struct InstallFailurePoint {
  std::string name;
  std::vector<std::pair<std::string, std::string>> failures;  // FakeOperations::failWith arguments
  bool checksFail = false;                                    // every connection check fails
  int status = 1;
  std::vector<std::string> calls;     // FakeOperations::calls
  std::vector<std::string> progress;  // FakeOperations::progress
  std::string outputTail;

  // Makes `ops` fail where this point fails.
  void arrange(FakeOperations& ops) const {
    for (const auto& [operation, text] : failures) ops.failWith(operation, text);
    if (checksFail) ops.failedChecks = -1;
  }
};

// The rows for an install with password "pw" whose agent configuration is at `conf`, and whose backups are
// named by `kept` (the lines that say where the previous installation is kept).
inline std::vector<InstallFailurePoint> installFailurePoints(const std::string& conf, const std::string& kept) {
  using Calls = std::vector<std::string>;
  const auto join = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Calls restore{"stopZelk", "removeInstallLeftovers", "deleteZelk", "restoreZelk", "startZelk", "cleanup"};
  const Calls checks{"startZelk",
                     "sleep 5000",
                     "checkZelkConnectionStatus",
                     "sleep 5000",
                     "checkZelkConnectionStatus",
                     "sleep 5000",
                     "checkZelkConnectionStatus"};
  const Calls head{"runningAsRoot", "stopZelk", "backupZelk", "installZelk",
                   "changeZelkConfigPassword " + conf + " pw"};
  const Calls allSteps{"stopped", "backup-taken", "tree-removed", "installing"};
  const Calls forgotten = join(allSteps, {"forgotten"});
  const std::string notEnabled =
      "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable zelk' "
      "succeeds.\n";
  const std::string enableFailed = "Issue enabling zelk.service: \nexit status 1";
  return {
      {"success",
       {},
       false,
       0,
       join(head, {"startZelk", "sleep 5000", "checkZelkConnectionStatus", "cleanup"}),
       forgotten,
       "Success.\n"},
      {"backup",
       {{"backupZelk", "Issue backing up current Zelk: full"}},
       false,
       1,
       {"runningAsRoot", "stopZelk", "backupZelk", "cleanup", "startZelk"},
       {"stopped", "forgotten"},
       "Backing up previous zelk version...\nIssue backing up current Zelk: full\n\n"},
      {"install",
       {{"installZelk", "Issue downloading zelk assets: cut"}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       forgotten,
       "Issue installing Zelk: Issue downloading zelk assets: cut\n\nRestoring previous zelk version...\n"},
      {"password",
       {{"changeZelkConfigPassword", "issue encoding password: bad key"}},
       false,
       1,
       join(head, restore),
       forgotten,
       "Issue changing zelk password: issue encoding password: bad key\n\nRestoring previous zelk version...\n"},
      {"start",
       {{"startZelk", "Issue starting zelk.service: \nexit status 1"}},
       false,
       1,
       join(join(head, {"startZelk"}), restore),
       forgotten,
       "Restoring previous zelk version...\nIssue starting zelk.service: \nexit status 1\n\n"},
      {"check",
       {},
       true,
       1,
       join(join(head, checks), restore),
       forgotten,
       "Unable to connect 3\n\nRestoring previous zelk version...\n"},
      // The restore itself fails: the backup and the state file stay, and the last lines say where.
      {"restore",
       {{"installZelk", "Issue unpacking zelk assets: bad"}, {"restoreZelk", "Issue restoring backup Zelk: full"}},
       false,
       1,
       {"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "stopZelk", "removeInstallLeftovers", "deleteZelk",
        "restoreZelk"},
       allSteps,
       "Restoring previous zelk version...\nIssue restoring backup Zelk: full\n\n" + kept},
      // The installation is back but its service cannot be enabled again: the restore has worked all the
      // same. The agent is started, the backups and the state file go, and one line says what is missing.
      {"not enabled",
       {{"installZelk", enableFailed}, {"restoreZelk enable", enableFailed}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       forgotten,
       "Restoring previous zelk version...\n" + enableFailed + "\n\n" + notEnabled},
      {"not enabled, not started",
       {{"installZelk", enableFailed},
        {"restoreZelk enable", enableFailed},
        {"startZelk", "Issue starting zelk.service: \nexit status 1"}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       forgotten,
       "Restoring previous zelk version...\n" + enableFailed + "\n\n" + notEnabled +
           "Issue starting zelk.service: \nexit status 1\n\n"},
  };
}

}  // namespace zelkctl::testsupport
