/*
 * Checks the staged upgrade at two levels. The first half runs installCommand against fakes that
 * append to one call list, so the order of staging steps and service stops can be compared along
 * with the exit status and printed text. The second half runs DeviceReleaseStaging on real
 * directories, with systemctl answered by a fake runner; there a switch goes through prepareSwitch
 * and switchReleases, then switchBack or commit. The journal and the trees on disk carry the state
 * from run to run, so several tests drop one staging object and recover from what it left.
 */
#include "zelkctl/staging.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "common/cancellation.hpp"
#include "tests/support/fake_operations.hpp"
#include "tests/support/fake_staging.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_context.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/recovery.hpp"
#include "zelkctl/workflows.hpp"

namespace zelkctl {
namespace {

using Calls = std::vector<std::string>;
using testsupport::FakeOperations;
using testsupport::FakeStaging;

// Taking `a` by value gives a new list, so a shorter expected sequence stays unchanged and can be
// extended in several ways.
Calls join(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ----- the staged install, through the seams -----

class StagedInstall : public ::testing::Test {
 protected:
  // A cancellation request outlives the fixture object, so it is cleared here and again in the
  // destructor; otherwise the test that makes one could interrupt the next.
  StagedInstall() {
    cancellation::resetForTesting();
    session_.currentBootstrap.InstallDir = "/opt";
    session_.currentBootstrap.InitSystem = "systemd";
    session_.zelkInstalled = true;
    session_.bootstrapFilePath = "/opt/zelk/conf/bootstrap.json";
    session_.bootstrapJSON = "{}";
  }
  ~StagedInstall() override { cancellation::resetForTesting(); }

  Session session_;
};

// The staged install prints the backup line too, although its call list holds no backupZelk: the
// old tree is kept by the switch, not by an archive.
const std::string kHead =
    "Using 'prod' env...\n"
    "Backing up previous zelk version...\n"
    "Installing zelk to '/opt/zelk/'...\n";
// The path and the braces match the fixture's bootstrapFilePath and bootstrapJSON; change them
// together.
const std::string kInstalled = "Installed zelk with bootstrap settings (/opt/zelk/conf/bootstrap.json):\n{}\n";
const std::string kRestoring = "Restoring previous zelk version...\n";
const std::string kNoRoom =
    "Not enough room in '/opt' for the new release beside the running one; upgrading in place.\n";

TEST_F(StagedInstall, each_failure_point_changes_the_device_only_after_the_switch_and_switches_back) {
  const Calls staged{"runningAsRoot", "stage", "setPassword pw", "prepareSwitch"};
  const Calls switched = join(staged, {"stopZelk", "switchReleases"});
  const Calls started = join(switched, {"startZelk", "sleep 5000", "checkZelkConnectionStatus"});
  // Discard has to come last: the staging directory holds the tree that switchBack moves back, so
  // removing it earlier would lose the previous release.
  const Calls back{"stopZelk", "switchBack", "startZelk", "discard"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> failures;  // staging's first, then the operations'
    // 0 lets the first connection check pass. With -1 the checks go on failing: the "check" case
    // expects three rounds of sleep and check before the way back starts.
    int failedChecks;
    int status;
    Calls calls;
    // Compared with the end of the output, so the last two cases can list just the lines that
    // follow a way back that failed or was incomplete.
    std::string output;
  } cases[] = {
      {"success",
       {},
       0,
       0,
       join(started, {"commit"}),
       kHead + kInstalled +
           "Changing password in zelk config...\nStarting Zelk...\nChecking Zelk connection status...\n"
           "Success.\n"},
      // Before the switch the running agent is never stopped and nothing is put back.
      {"download",
       {{"stage", "Issue downloading zelk assets: 404"}},
       0,
       1,
       {"runningAsRoot", "stage", "discard"},
       kHead + "Issue installing Zelk: Issue downloading zelk assets: 404\n\n"},
      {"password",
       {{"setPassword", "Issue reading conf file"}},
       0,
       1,
       {"runningAsRoot", "stage", "setPassword pw", "discard"},
       kHead + kInstalled +
           "Changing password in zelk config...\nIssue changing zelk password: Issue reading conf file\n\n"},
      {"journal",
       {{"prepareSwitch", "sync /opt/.zelk.staging: input/output error"}},
       0,
       1,
       join(staged, {"discard"}),
       kHead + kInstalled +
           "Changing password in zelk config...\n"
           "Issue installing Zelk: sync /opt/.zelk.staging: input/output error\n\n"},
      // From the switch on, the previous release comes back by the exchange back.
      {"switch",
       {{"switchReleases", "Issue switching zelk releases: rename"}},
       0,
       1,
       join(switched, back),
       kHead + kInstalled +
           "Changing password in zelk config...\nStarting Zelk...\n"
           "Issue switching zelk releases: rename\n\n" +
           kRestoring},
      {"start",
       {{"op:startZelk", "Issue starting zelk.service: failed"}},
       0,
       1,
       join(switched, {"startZelk", "stopZelk", "switchBack", "startZelk", "discard"}),
       kHead + kInstalled +
           "Changing password in zelk config...\nStarting Zelk...\n"
           "Issue starting zelk.service: failed\n\n" +
           kRestoring + "Issue starting zelk.service: failed\n\n"},
      {"check",
       {},
       -1,
       1,
       join(join(started, {"sleep 5000", "checkZelkConnectionStatus", "sleep 5000", "checkZelkConnectionStatus"}),
            back),
       kHead + kInstalled +
           "Changing password in zelk config...\nStarting Zelk...\nChecking Zelk connection status...\n"
           "Unable to connect 3\n\n" +
           kRestoring},
      // The previous tree stays where the journal finds it; the next run puts it back.
      {"switch back",
       {{"switchBack", "Issue switching zelk releases: rename"}},
       -1,
       1,
       {},
       "Issue switching zelk releases: rename\n\n"
       "The previous zelk installation is kept in '/opt/.zelk.staging/zelk'.\n"
       "Run 'zelkctl start' to put it back.\n"},
      {"not enabled",
       {{"switchBack enable", "Issue enabling zelk.service: failed"}},
       -1,
       1,
       {},
       "Issue enabling zelk.service: failed\n\n"
       "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable zelk' "
       "succeeds.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    // The staging fake records into the operations' list, which is what lets one comparison prove
    // an order across both, such as stopZelk before switchReleases.
    FakeStaging staging(ops.calls, InstallPath::staged);
    ops.failedChecks = c.failedChecks;
    for (const auto& [name, text] : c.failures) {
      if (name.starts_with("op:")) {
        // Drops the three characters of "op:", so "op:startZelk" makes startZelk fail. The failure
        // holds for each call of that name: the "start" case sees its message twice, once for the
        // new release and once for the restored one.
        ops.failWith(name.substr(3), text);
      } else {
        staging.failWith(name, text);
      }
    }
    std::ostringstream out;
    // A password adds the setPassword step between stage and prepareSwitch; the tests below that
    // leave it unset expect no such call.
    session_.password = "pw";
    EXPECT_EQ(installCommand(session_, out, ops, staging, {}), c.status);
    // The cases with an empty list are about the status and the text, and their call order is not
    // compared.
    if (!c.calls.empty()) {
      EXPECT_EQ(ops.calls, c.calls);
    }
    EXPECT_TRUE(out.str().ends_with(c.output)) << out.str();
    // The suffix comparison does not look at earlier output, so a success line printed too soon is
    // searched for separately.
    if (c.status != 0) {
      EXPECT_EQ(out.str().find("Success."), std::string::npos);
    }
    // Whatever the outcome, the install must not end with interrupts still taken over.
    EXPECT_FALSE(ops.interruptsTakenOver);
  }
}

// The agent is still stopped before the trees trade places, but with no start there is no
// connection check to wait for, so commit follows the switch directly.
TEST_F(StagedInstall, without_start_the_switch_is_committed_and_the_agent_left_stopped) {
  FakeOperations ops;
  FakeStaging staging(ops.calls, InstallPath::staged);
  std::ostringstream out;
  EXPECT_EQ(installCommand(session_, out, ops, staging, {.noStart = true}), 0);
  EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stage", "prepareSwitch", "stopZelk", "switchReleases", "commit"}));
  EXPECT_EQ(out.str(), kHead + kInstalled + "Success.\n");
}

TEST_F(StagedInstall, a_partition_without_room_for_both_trees_upgrades_in_place) {
  // Known before staging: one line, then the in-place path as it always was.
  {
    FakeOperations ops;
    FakeStaging staging(ops.calls, InstallPath::noRoom);
    std::ostringstream out;
    EXPECT_EQ(installCommand(session_, out, ops, staging, {.noStart = true}), 0);
    // No stage or discard appears: plan() alone chose the path, before anything was written.
    EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "cleanup"}));
    EXPECT_TRUE(out.str().starts_with("Using 'prod' env...\n" + kNoRoom + "Backing up previous zelk version...\n"))
        << out.str();
  }
  // Found while staging: what was staged goes, the same line, and the in-place path from its start.
  {
    FakeOperations ops;
    FakeStaging staging(ops.calls, InstallPath::staged);
    // The error kind decides, not the text. A stage failure without no_space ends the install with
    // status 1, as in the "download" case above; with it the staged files are discarded first,
    // freeing their space, and the in-place path runs to status 0.
    staging.failWith("stage", "Issue unpacking zelk assets: write: no space left on device", Error::Kind::no_space);
    std::ostringstream out;
    EXPECT_EQ(installCommand(session_, out, ops, staging, {.noStart = true}), 0);
    EXPECT_EQ(ops.calls,
              (Calls{"runningAsRoot", "stage", "discard", "stopZelk", "backupZelk", "installZelk", "cleanup"}));
    EXPECT_EQ(out.str(), kHead + kNoRoom + "Backing up previous zelk version...\nInstalling zelk to '/opt/zelk/'...\n" +
                             kInstalled + "Success.\n");
  }
}

TEST_F(StagedInstall, an_interrupt_while_staging_removes_the_staged_release_and_never_stops_the_agent) {
  FakeOperations ops;
  FakeStaging staging(ops.calls, InstallPath::staged);
  // The download notices the request and fails as cancelled; a full disk at the same moment is no reason to
  // go on in place.
  ops.onCall = [](const std::string&) {};
  staging.failWith("stage", "Issue downloading zelk assets: cancelled", Error::Kind::no_space);
  // Requested before the install begins, so the expected calls go from runningAsRoot straight to
  // discard. The output must report the interruption and must not contain the line about upgrading
  // in place, although the failure set above has kind no_space.
  cancellation::request();
  std::ostringstream out;
  EXPECT_EQ(installCommand(session_, out, ops, staging, {}), 1);
  EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "discard"}));
  EXPECT_EQ(out.str(), kHead + "Issue installing Zelk: interrupted\n");
}

// ----- the real staging, on real directories -----

int unsupportedExchange(const char*, const char*) {
  // EINVAL is one of the errors DeviceReleaseStaging takes as "cannot exchange", so it falls back
  // to two renames. An errno outside that set would make the switch fail instead. No file is
  // touched here, as with a real exchange that was refused.
  errno = EINVAL;
  return -1;
}

// An installed release "old" in <dir>/opt/zelk and a staged release "new" beside it, under systemd.
class DeviceStaging : public ::testing::Test {
 protected:
  DeviceStaging() {
    installDir_ = t_.dir / "opt";
    Session& s = t_.session;
    s.currentBootstrap.InstallDir = installDir_;
    s.currentBootstrap.InitSystem = "systemd";
    s.zelkInstalled = true;
    // plan() looks for the running tree in this directory; left empty, it would look in the
    // default installation directory, outside the temporary root.
    s.detectedInstallDir = installDir_;
    testsupport::makeDirectory(t_.dir / "etc");
    testsupport::makeDirectory(installDir_);
    testsupport::writeFile(t_.ctx.unitFilePath, kOldUnit);
    release(zelkTreePath(installDir_), "old");
    testsupport::makeDirectory(stagingDir(installDir_), 0700);
    release(stagedTreePath(installDir_), "new");
    // Answers both the question prepareSwitch asks, whose result goes into the journal, and the
    // one switchBack asks after its reload.
    t_.runner.succeed("systemctl is-enabled zelk", "enabled\n");
  }

  // The version is written into the program itself, so it travels with the tree through renames
  // and exchanges and shows which release ended up where.
  static void release(const std::string& tree, const std::string& version) {
    testsupport::makeDirectory(tree);
    testsupport::makeDirectory(tree + "/conf");
    testsupport::writeFile(tree + "/zelk", "agent " + version, 0755);
    testsupport::writeFile(tree + "/conf/conf.json", "{}");
  }

  // Which release <installDir>/zelk holds, or "missing".
  std::string inPlace() const {
    const std::string program = zelkProgramPath(installDir_);
    return testsupport::exists(program) ? testsupport::readFile(program) : "missing";
  }

  // A staging as the one that prepared the switch, or one made from the journal on disk, as a later run does.
  DeviceReleaseStaging prepared(ExchangeFunction exchange = renameExchange) {
    // The seed hands over the directories and unit text that plan() and stage() would have set,
    // without installing a release. It holds no tree ids yet: prepareSwitch reads those from disk
    // and replaces the seed with the complete journal.
    SwitchJournal seed;
    seed.installDir = installDir_;
    seed.previousDir = installDir_;
    seed.newUnit = kNewUnit;
    return DeviceReleaseStaging(t_.ctx, seed, exchange);
  }
  DeviceReleaseStaging fromDisk(ExchangeFunction exchange = renameExchange) {
    // The outer result says whether the read worked, the inner one whether there was a journal to
    // read.
    auto journal = readSwitchJournal(switchJournalPath(installDir_));
    EXPECT_TRUE(journal && *journal);
    return DeviceReleaseStaging(t_.ctx, **journal, exchange);
  }

  // The two texts differ just in their last line, which is enough for the unit file to count as
  // changed. Neither has an [Install] section, so switchBack finds no wants or requires
  // directories to remove.
  static constexpr const char* kOldUnit = "[Service]\nExecStart=/opt/zelk/zelk\n# old\n";
  static constexpr const char* kNewUnit = "[Service]\nExecStart=/opt/zelk/zelk\n# new\n";

  testsupport::TestContext t_;
  std::string installDir_;
};

TEST_F(DeviceStaging, a_switch_trades_the_trees_and_the_unit_and_the_switch_back_undoes_it) {
  const struct {
    const char* name;
    ExchangeFunction exchange;
    std::string previousAt;  // where the previous tree waits after the switch
  } cases[] = {
      {"exchange", renameExchange, ".zelk.staging/zelk"},
      {"two renames", unsupportedExchange, ".zelk.staging/previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staging = prepared(c.exchange);
    ASSERT_TRUE(staging.prepareSwitch());
    EXPECT_TRUE(testsupport::exists(switchJournalPath(installDir_)));
    // A written journal alone is not a switch: the tree in place still has the old id, not the one
    // journalled as staged.
    EXPECT_FALSE(staging.switched());

    ASSERT_TRUE(staging.switchReleases());
    EXPECT_EQ(inPlace(), "agent new");
    EXPECT_EQ(testsupport::readFile(installDir_ + "/" + c.previousAt + "/zelk"), "agent old");
    EXPECT_EQ(testsupport::readFile(t_.ctx.unitFilePath), kNewUnit);
    EXPECT_TRUE(staging.switched());
    // keptTree() looks for the replaced tree's id at the "previous" path first and otherwise names
    // the staged path, so it gives the right place for both kinds of switch.
    EXPECT_EQ(staging.keptTree(), installDir_ + "/" + c.previousAt);

    // After an exchange the old tree is found under the staged name and exchanged back. After two
    // renames it is found at "previous", so the new tree first moves to the staged name to free
    // the target, and then the old one moves in.
    const auto back = staging.switchBack();
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->notEnabled);
    EXPECT_EQ(inPlace(), "agent old");
    EXPECT_EQ(testsupport::readFile(t_.ctx.unitFilePath), kOldUnit);
    staging.discard();
    EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));

    // The next case stages again.
    testsupport::makeDirectory(stagingDir(installDir_), 0700);
    release(stagedTreePath(installDir_), "new");
  }
  // The switch enables the new unit; the way back disables it before the previous unit comes back, and enables
  // that one only when it is not (this fake still answers "enabled"). A unit that did not change is neither
  // disabled nor enabled again.
  const Calls once{"run: systemctl is-enabled zelk", "run: systemctl daemon-reload", "run: systemctl enable zelk",
                   "run: systemctl disable zelk",    "run: systemctl daemon-reload", "run: systemctl is-enabled zelk"};
  // In each round prepareSwitch asks is-enabled, switchReleases reloads and enables, and
  // switchBack disables, reloads and asks again. That is six calls for each of the two cases, the
  // same however the trees were moved.
  EXPECT_EQ(t_.runner.callTexts(), join(once, once));
}

TEST_F(DeviceStaging, the_way_back_enables_a_previously_enabled_service_only_when_it_is_not_and_says_if_it_fails) {
  // Enabled when the switch is prepared, no longer when the way back asks.
  t_.runner.succeed("systemctl is-enabled zelk", "disabled\n");
  auto staging = prepared();
  ASSERT_TRUE(staging.prepareSwitch());
  ASSERT_TRUE(staging.switchReleases());
  // Set only after switchReleases, which runs the same enable command and would otherwise fail
  // there, before there was anything to switch back.
  t_.runner.failWith("systemctl enable zelk", "exit status 1", "Failed to enable unit");
  const auto back = staging.switchBack();
  // The trees and the unit file are back, so the result is a success; the failed enable travels
  // inside it as notEnabled.
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->notEnabled);
  EXPECT_EQ(back->notEnabled->text(), "Issue enabling zelk.service: Failed to enable unit\nexit status 1");
  EXPECT_EQ(inPlace(), "agent old");
}

TEST_F(DeviceStaging, a_commit_leaves_only_the_new_release) {
  auto staging = prepared();
  ASSERT_TRUE(staging.prepareSwitch());
  ASSERT_TRUE(staging.switchReleases());
  // Here the previous and the new installation directory are the same, so commit() must skip its
  // removal of the previous tree: that path now holds the new release. The old tree goes with the
  // staging directory.
  staging.commit();
  EXPECT_EQ(inPlace(), "agent new");
  EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));
  EXPECT_EQ(testsupport::readFile(t_.ctx.unitFilePath), kNewUnit);
}

TEST_F(DeviceStaging, a_switch_cut_off_anywhere_is_put_back_by_a_later_run) {
  const struct {
    const char* name;
    ExchangeFunction exchange;
    // What the run got done before it was cut off, after the journal was written.
    void (*cut)(const std::string& installDir, DeviceReleaseStaging& staging);
    // Judged by the tree in place alone, which is why it is already true when the trees were
    // exchanged but the unit file is still the old one.
    bool switched;
  } cases[] = {
      {"journal written", renameExchange, [](const std::string&, DeviceReleaseStaging&) {}, false},
      {"between the two renames", unsupportedExchange,
       [](const std::string& dir, DeviceReleaseStaging&) {
         // Does the first of the two renames by hand, leaving nothing at the target. switchBack
         // recognises this by the missing tree and the old id at "previous", and moves that tree
         // back.
         std::filesystem::rename(zelkTreePath(dir), stagedPreviousPath(dir));
       },
       false},
      {"trees exchanged, unit not yet replaced", renameExchange,
       [](const std::string& dir, DeviceReleaseStaging&) {
         // The unit file still has its old text, so switchBack exchanges the trees and leaves the
         // unit as it is.
         ASSERT_EQ(renameExchange(stagedTreePath(dir).c_str(), zelkTreePath(dir).c_str()), 0);
       },
       true},
      {"switched", renameExchange,
       [](const std::string&, DeviceReleaseStaging& staging) { ASSERT_TRUE(staging.switchReleases()); }, true},
      {"switched by renames", unsupportedExchange,
       [](const std::string&, DeviceReleaseStaging& staging) { ASSERT_TRUE(staging.switchReleases()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The scope ends this staging before the later one is made, so the recovery rests on what is
      // on disk and not on members of the first object.
      auto staging = prepared(c.exchange);
      ASSERT_TRUE(staging.prepareSwitch());
      c.cut(installDir_, staging);
    }
    auto later = fromDisk(c.exchange);
    EXPECT_EQ(later.switched(), c.switched);
    // In the "journal written" case the old tree never moved: no rename applies, the id check at
    // the target passes, and the call succeeds without changing a tree.
    ASSERT_TRUE(later.switchBack());
    EXPECT_EQ(inPlace(), "agent old");
    EXPECT_EQ(testsupport::readFile(t_.ctx.unitFilePath), kOldUnit);
    later.discard();
    EXPECT_EQ(std::filesystem::directory_iterator(installDir_)->path().filename(), "zelk");

    testsupport::makeDirectory(stagingDir(installDir_), 0700);
    release(stagedTreePath(installDir_), "new");
  }
}

TEST_F(DeviceStaging, the_next_run_undoes_a_switch_whose_agent_cannot_be_checked_and_clears_leftovers) {
  const std::vector<std::string> dirs{installDir_};
  // Staging cut off before its journal: removed without a word.
  EXPECT_EQ(recoverInterruptedSwitch(t_.ctx, dirs), std::nullopt);
  EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));
  EXPECT_EQ(t_.out.str(), "");

  // Switched, and the new agent does not answer (nothing listens here): switched back.
  testsupport::makeDirectory(stagingDir(installDir_), 0700);
  release(stagedTreePath(installDir_), "new");
  {
    auto staging = prepared();
    ASSERT_TRUE(staging.prepareSwitch());
    ASSERT_TRUE(staging.switchReleases());
  }
  EXPECT_EQ(recoverInterruptedSwitch(t_.ctx, dirs), std::nullopt);
  EXPECT_EQ(inPlace(), "agent old");
  EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));
  const std::string out = t_.out.str();
  EXPECT_TRUE(out.starts_with("Found an interrupted zelk upgrade; checking the release it switched to.\n")) << out;
  EXPECT_NE(out.find("The new zelk release did not connect; putting the previous installation back.\n"),
            std::string::npos)
      << out;

  // Committed: only the removal was left.
  t_.out.str("");
  testsupport::makeDirectory(stagingDir(installDir_), 0700);
  release(stagedTreePath(installDir_), "new");
  {
    auto staging = prepared();
    ASSERT_TRUE(staging.prepareSwitch());
    ASSERT_TRUE(staging.switchReleases());
    SwitchJournal journal = *readSwitchJournal(switchJournalPath(installDir_)).value();
    // Reproduces a power cut inside commit(), after the journal was marked and before the staging
    // directory was removed. The mark must keep recovery from checking the new release, which does
    // not answer here and would be switched back.
    journal.committed = true;
    ASSERT_TRUE(writeSwitchJournal(switchJournalPath(installDir_), journal));
  }
  EXPECT_EQ(recoverInterruptedSwitch(t_.ctx, dirs), std::nullopt);
  EXPECT_EQ(inPlace(), "agent new");
  EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));
  EXPECT_EQ(t_.out.str(), "");
}

TEST_F(DeviceStaging, once_the_way_back_was_taken_a_later_run_finishes_it_whatever_the_new_release_does) {
  const std::vector<std::string> dirs{installDir_};
  const struct {
    const char* name;
    bool inJournal;  // else only in the temporary directory, as when the journal could not be written
  } cases[] = {{"journal", true}, {"temporary directory", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    // Gives each case its own place for the undo mark. Declared after `tmp`, it is destroyed
    // first, so the variable is restored before the directory goes.
    testsupport::ScopedEnv tmpEnv("TMPDIR", tmp.path());
    {
      auto staging = prepared();
      ASSERT_TRUE(staging.prepareSwitch());
      ASSERT_TRUE(staging.switchReleases());
      if (c.inJournal) {
        // The way back fails right after its decision: the previous tree cannot be found where it waits.
        std::filesystem::rename(stagedTreePath(installDir_), t_.dir / "aside");
        // switchBack journals its decision before it moves anything. It then finds the new tree in
        // place but the old one at neither waiting path, and fails with the journal kept and the
        // trees unmoved.
        EXPECT_FALSE(staging.switchBack());
        std::filesystem::rename(t_.dir / "aside", stagedTreePath(installDir_));
      } else {
        // The journal on disk still says nothing of an undo, so recovery has to find the decision
        // through this mark alone.
        markSwitchUndo(installDir_);
      }
    }
    t_.out.str("");
    EXPECT_EQ(recoverInterruptedSwitch(t_.ctx, dirs), std::nullopt);
    // The exact text also proves that the new release was not checked again: the line announcing a
    // check is absent.
    EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                                stagedTreePath(installDir_) + "'.\n");
    EXPECT_EQ(inPlace(), "agent old");
    EXPECT_EQ(testsupport::readFile(t_.ctx.unitFilePath), kOldUnit);
    EXPECT_FALSE(testsupport::exists(stagingDir(installDir_)));
    // restoring() reads this mark as well as the journal, so one left behind could turn the
    // recovery of a later upgrade into an undo.
    EXPECT_FALSE(testsupport::exists(switchUndoPath()));

    testsupport::makeDirectory(stagingDir(installDir_), 0700);
    release(stagedTreePath(installDir_), "new");
  }
}

TEST_F(DeviceStaging, only_an_installed_tree_is_staged_beside) {
  // Needs a temporary file system with room for the small old tree plus the margin of 1 << 20
  // bytes (1 MiB); with less, plan() would answer noRoom.
  EXPECT_EQ(DeviceReleaseStaging(t_.ctx).plan(), InstallPath::staged);
  t_.session.zelkInstalled = false;
  // The old tree is still on disk, but the session's flag is tested first, so the answer is
  // inPlace before free space is looked at.
  EXPECT_EQ(DeviceReleaseStaging(t_.ctx).plan(), InstallPath::inPlace);
}

}  // namespace
}  // namespace zelkctl
