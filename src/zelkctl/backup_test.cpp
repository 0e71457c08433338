/*
 * Runs the backup and restore functions on real files in scratch directories, while a scripted
 * runner answers the systemctl commands and records them. Most tests lay out an agent tree and
 * perhaps a unit file, call backupZelk, then check what was removed, what landed in TMPDIR and
 * what restoreZelk brings back. The outcome of the enabled check travels from backup to restore in
 * the session, so both calls must use the same context. Other tests cover the configuration
 * backup, failures that must leave the installation alone, and backup names that are already
 * occupied.
 */
#include "zelkctl/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_context.hpp"

namespace zelkctl {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestContext;

// One test's device: a context whose installation directory is <dir>/data, and TMPDIR of its own, where the
// backups go.
class Backup : public ::testing::Test {
 protected:
  // With this directory the agent tree is <dir>/data/zelk. InitSystem is not set here, so tests
  // that need the unit file and the systemctl calls set "systemd" themselves.
  Backup() { t.session.currentBootstrap.InstallDir = t.dir / "data"; }

  TestContext t;
  TempDir tmp;
  // Declared after tmp because its initialiser reads tmp.path(); members are built in declaration
  // order.
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

// The names are computed on each call, so a changed TMPDIR takes effect at once.
TEST(BackupPaths, are_in_the_temporary_directory_of_the_moment) {
  TempDir tmp;
  {
    ScopedEnv set("TMPDIR", tmp.path());
    EXPECT_EQ(getZelkConfigBackupFileName(), tmp.path() + "/zelk.config.backup");
    EXPECT_EQ(archivePath(), tmp.path() + "/zelk_backup.tar");
  }
  // An empty TMPDIR counts like a missing one, and the path falls back to /tmp.
  ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(unitBackupPath(), "/tmp/zelk.service.backup");
}

// Full round trip under systemd: content, file mode, unit file and boot setting all have to
// survive it.
TEST_F(Backup, an_installation_is_archived_removed_and_put_back_where_it_was) {
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent v1");
  t.dir.write("data/zelk/conf/conf.json", "{}");
  ::chmod((t.dir / "data/zelk/zelk").c_str(), 0755);
  t.dir.write("etc/zelk.service", "unit v1");
  // backupZelk compares the output with "enabled" without a line break, so the enable call
  // expected below also depends on the runner trimming it.
  t.runner.succeed("systemctl is-enabled zelk", "enabled\n");

  ASSERT_TRUE(backupZelk(t.ctx));
  EXPECT_FALSE(t.dir.exists("data/zelk"));
  EXPECT_FALSE(t.dir.exists("etc/zelk.service"));
  EXPECT_TRUE(tmp.exists("zelk_backup.tar"));
  EXPECT_EQ(tmp.read("zelk.service.backup"), "unit v1");

  // restoreZelk unpacks at "/" and does not consult InstallDir, so pointing it elsewhere must not
  // move the tree.
  t.session.currentBootstrap.InstallDir = "/elsewhere";  // the archive knows where the tree came from
  ASSERT_TRUE(restoreZelk(t.ctx));
  EXPECT_EQ(t.dir.read("data/zelk/zelk"), "agent v1");
  EXPECT_EQ(t.dir.read("data/zelk/conf/conf.json"), "{}");
  EXPECT_EQ(t.dir.read("etc/zelk.service"), "unit v1");
  struct stat info {};
  ASSERT_EQ(::stat((t.dir / "data/zelk/zelk").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(tmp.exists("zelk_backup.tar"));
  EXPECT_TRUE(tmp.exists("zelk.service.backup"));  // until cleanup
  // The first call is the backup's check, the disable comes from removing the installation, and
  // the enable from the restore. The order matters: asking after the disable would lose the
  // setting.
  EXPECT_EQ(t.runner.callTexts(),
            (std::vector<std::string>{"sh: systemctl is-enabled zelk", "sh: systemctl disable zelk",
                                      "sh: systemctl enable zelk"}));
  cleanup(t.ctx);
  EXPECT_FALSE(tmp.exists("zelk.service.backup"));
}

// A tree as devices leave it: the logs moved to the data partition through a link, and the socket and the
// named pipe of an agent that is no longer running.
TEST_F(Backup, links_come_back_exactly_and_sockets_and_named_pipes_are_left_out_with_a_line) {
  // No init system is set, so this round trip involves the tree alone, without a unit file or
  // systemctl.
  t.dir.write("data/zelk/zelk", "agent v1");
  t.dir.write("data/zelk/conf/conf.json", "{}");
  t.dir.write("logs/zelk/zelk.log", "kept on the data partition");
  // One link has an absolute target outside the tree and the next a relative one inside it; both
  // must come back with the same target text.
  testsupport::makeSymlink(t.dir / "logs/zelk", t.dir / "data/zelk/log");
  testsupport::makeSymlink("conf/conf.json", t.dir / "data/zelk/conf.json");
  ASSERT_EQ(::mkdir((t.dir / "data/zelk/run").c_str(), 0755), 0);
  testsupport::makeSocket(t.dir / "data/zelk/run/zelk.sock");
  ASSERT_EQ(::mkfifo((t.dir / "data/zelk/run/control").c_str(), 0600), 0);

  ASSERT_TRUE(backupZelk(t.ctx));
  const std::string run = t.dir / "data/zelk/run";
  // The lines are expected in name order, "control" before "zelk.sock", although the socket was
  // created first.
  EXPECT_EQ(t.out.str(), "Leaving '" + run +
                             "/control' out of the backup: a named pipe only means something to a running agent.\n"
                             "Leaving '" +
                             run +
                             "/zelk.sock' out of the backup: a socket only means something to a running agent.\n");
  EXPECT_FALSE(t.dir.exists("data/zelk"));
  EXPECT_EQ(t.dir.read("logs/zelk/zelk.log"), "kept on the data partition") << "the link was removed, not followed";

  ASSERT_TRUE(restoreZelk(t.ctx));
  EXPECT_EQ(testsupport::linkTarget(t.dir / "data/zelk/log"), t.dir / "logs/zelk");
  EXPECT_EQ(testsupport::linkTarget(t.dir / "data/zelk/conf.json"), "conf/conf.json");
  EXPECT_EQ(t.dir.read("data/zelk/zelk"), "agent v1");
  // The directory itself is archived even though both of its entries were left out, so it returns
  // empty.
  EXPECT_TRUE(t.dir.exists("data/zelk/run"));
  EXPECT_FALSE(t.dir.exists("data/zelk/run/zelk.sock"));
  EXPECT_FALSE(t.dir.exists("data/zelk/run/control"));
  EXPECT_EQ(t.dir.read("logs/zelk/zelk.log"), "kept on the data partition");
  EXPECT_FALSE(tmp.exists("zelk_backup.tar"));
}

// Enabling is the last step and its failure is reported in notEnabled, while the restore itself
// still succeeds.
TEST_F(Backup, a_service_that_cannot_be_enabled_again_fails_no_restore) {
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent v1");
  t.dir.write("etc/zelk.service", "unit v1");
  t.runner.succeed("systemctl is-enabled zelk", "enabled\n");
  t.runner.failWith("systemctl enable zelk", "exit status 1", "Failed to enable unit\n");
  ASSERT_TRUE(backupZelk(t.ctx));

  const Result<Restored> restored = restoreZelk(t.ctx);

  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(restored->notEnabled);
  // The text joins the command's output, which ends in its own line break, to the exit status with
  // one more break, hence the empty line between them.
  EXPECT_EQ(restored->notEnabled->text(), "Issue enabling zelk.service: Failed to enable unit\n\nexit status 1");
  EXPECT_EQ(t.dir.read("data/zelk/zelk"), "agent v1");
  EXPECT_EQ(t.dir.read("etc/zelk.service"), "unit v1");
  // The archive goes even though enabling failed, because the tree and unit file are back and
  // unpacking again would not help.
  EXPECT_FALSE(tmp.exists("zelk_backup.tar"));
}

// A non-zero exit from is-enabled leaves zelkWasEnabled false, so the restore skips the enable
// step.
TEST_F(Backup, a_service_that_was_disabled_stays_disabled_after_a_restore) {
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent");
  t.dir.write("etc/zelk.service", "unit");
  t.runner.failWith("systemctl is-enabled zelk", "exit status 1", "disabled\n");
  ASSERT_TRUE(backupZelk(t.ctx));
  const Result<Restored> restored = restoreZelk(t.ctx);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->notEnabled);
  // The last recorded command is still the backup's disable, which shows that the restore ran
  // none; the empty notEnabled alone would not tell this from a successful enable.
  EXPECT_EQ(t.runner.callTexts().back(), "sh: systemctl disable zelk");
}

// Each failure is provoked at a different step, and the message prefix must identify that step.
TEST_F(Backup, failures_keep_the_installation_and_name_the_step) {
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent");

  // The unit file was never written, so the backup stops at its first step, before archiving or
  // removing anything.
  const Status noUnit = backupZelk(t.ctx);
  EXPECT_EQ(noUnit.error().text(), "Issue backing up zelk.service systemd init file '" + t.ctx.unitFilePath +
                                       "': open " + t.ctx.unitFilePath + ": no such file or directory");
  EXPECT_TRUE(t.dir.exists("data/zelk/zelk"));

  // Without systemd the unit step is skipped, so the next backup gets as far as the tree.
  t.session.currentBootstrap.InitSystem = "";
  // A device in the tree stops the backup: what it stands for is the system's, not the agent's.
  const std::string device = t.dir / "data/zelk/console";
  // Creating a device node needs root or the matching capability; without it the test stops here.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(5, 1)), 0);
  testsupport::makeSocket(t.dir / "data/zelk/zelk.sock");
  const Status refused = backupZelk(t.ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Issue backing up current Zelk: cannot archive " + device +
                                        ": it is a device; only directories, regular files and symbolic links "
                                        "are archived");
  EXPECT_TRUE(t.dir.exists("data/zelk/zelk"));
  EXPECT_FALSE(tmp.exists("zelk_backup.tar"));
  // Left-out lines are collected during archiving and printed only once it succeeds, so the socket
  // planted above must go unmentioned.
  EXPECT_EQ(t.out.str(), "") << "nothing is said to be left out of a backup that was not taken";

  // The refused backup left no archive, so the restore fails at unpacking.
  EXPECT_TRUE(restoreZelk(t.ctx).error().text().starts_with("Issue restoring backup Zelk: "));
}

TEST_F(Backup, the_configuration_is_copied_aside_and_back) {
  const std::string conf = t.dir / "data/zelk/conf/conf.json";

  // Neither file exists yet. The restore reads the backup first, so its error names the backup
  // file, whereas the backup's error below names the configuration.
  const Status noBackup = restoreZelkConfig(t.ctx);
  EXPECT_EQ(noBackup.error().text(), "Issue restoring zelk config file '" + conf + "': open " + tmp.path() +
                                         "/zelk.config.backup: no such file or directory");
  EXPECT_EQ(backupZelkConfig(t.ctx).error().text(),
            "Issue backing up zelk config file '" + conf + "': open " + conf + ": no such file or directory");

  t.dir.write("data/zelk/conf/conf.json", "old");
  ::chmod(conf.c_str(), 0600);
  ASSERT_TRUE(backupZelkConfig(t.ctx));
  // The new text is longer than "old", so leftover bytes would show if the restore failed to
  // shorten the file.
  t.dir.write("data/zelk/conf/conf.json", "new and longer");
  ASSERT_TRUE(restoreZelkConfig(t.ctx));
  EXPECT_EQ(t.dir.read("data/zelk/conf/conf.json"), "old");
  struct stat info {};
  ASSERT_EQ(::stat(conf.c_str(), &info), 0);
  // restoreZelkConfig passes 0644, yet 0600 is expected: the mode of the file being replaced wins
  // over the argument.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(tmp.exists("zelk.config.backup"));
}

TEST_F(Backup, a_configuration_that_was_never_replaced_is_not_written_again) {
  const std::string conf = t.dir / "data/zelk/conf/conf.json";
  t.dir.write("data/zelk/conf/conf.json", "unchanged");
  ASSERT_TRUE(backupZelkConfig(t.ctx));
  struct stat before {};
  ASSERT_EQ(::stat(conf.c_str(), &before), 0);

  // A failed change leaves the file as it was; putting it back must not need room on the disk.
  ASSERT_TRUE(restoreZelkConfig(t.ctx));

  struct stat after {};
  ASSERT_EQ(::stat(conf.c_str(), &after), 0);
  // An atomic write puts a new file at the name, so an unchanged inode number shows that the
  // restore returned early on equal bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(t.dir.read("data/zelk/conf/conf.json"), "unchanged");
}

// The callback runs after the archive is complete and before removal. Its error must come back
// unchanged, without a prefix, and stop the removal.
TEST_F(Backup, a_backup_whose_completion_cannot_be_recorded_leaves_the_installation_in_place) {
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent");
  t.dir.write("etc/zelk.service", "unit");
  const Status failed = backupZelk(t.ctx, [] { return Status(fail("Issue saving upgrade state 'x': full")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Issue saving upgrade state 'x': full");
  EXPECT_EQ(t.dir.read("data/zelk/zelk"), "agent");
  EXPECT_EQ(t.dir.read("etc/zelk.service"), "unit");
  EXPECT_EQ(t.runner.callTexts(), std::vector<std::string>{"sh: systemctl is-enabled zelk"});  // no disable
}

// The temporary directory is everyone's: a local user may have put anything at the backups' names.
TEST_F(Backup, whatever_was_planted_at_a_backup_name_is_replaced_never_written_through) {
  t.session.currentBootstrap.InitSystem = "systemd";
  // The tree and unit file are written anew for each kind, because every round's backup removes
  // them.
  for (const testsupport::Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    t.dir.write("data/zelk/zelk", "agent");
    t.dir.write("data/zelk/conf/conf.json", "{\"password\":\"secret\"}");
    t.dir.write("etc/zelk.service", "unit");
    const TempDir box;
    const testsupport::Victims victims(box);
    // World-writable with the sticky bit, as a shared temporary directory usually is.
    testsupport::makeDirectory(box / "tmp", 01777);
    const ScopedEnv inBox("TMPDIR", box / "tmp");
    bool planted = true;
    for (const char* name : {"zelk_backup.tar", "zelk.service.backup", "zelk.config.backup"}) {
      // plant stands left of &&, so the remaining names are still tried after one could not be
      // planted.
      planted = testsupport::plant(kind, box / (std::string("tmp/") + name), victims) && planted;
    }
    // A kind that could not be planted at all three names is skipped rather than failed.
    if (!planted) continue;

    // The configuration must be saved first, since backupZelk removes the tree that holds it.
    ASSERT_TRUE(backupZelkConfig(t.ctx));
    ASSERT_TRUE(backupZelk(t.ctx));

    EXPECT_EQ(victims.changes(), "");
    const struct {
      const char* name;
      mode_t mode;
    } written[] = {{"zelk_backup.tar", 0600}, {"zelk.service.backup", 0644}, {"zelk.config.backup", 0600}};
    for (const auto& w : written) {
      // lstat looks at the name itself; stat would follow a surviving link and report its target.
      struct stat st {};
      ASSERT_EQ(::lstat((box / (std::string("tmp/") + w.name)).c_str(), &st), 0) << w.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << w.name;
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
      EXPECT_EQ(st.st_uid, ::geteuid()) << w.name;
      // A count of one means the backup shares its inode with no other name, which rules out a
      // planted hard link still in place.
      EXPECT_EQ(st.st_nlink, 1u) << w.name;
    }
    EXPECT_EQ(box.read("tmp/zelk.service.backup"), "unit");
    EXPECT_EQ(box.read("tmp/zelk.config.backup"), "{\"password\":\"secret\"}");
    ASSERT_TRUE(restoreZelk(t.ctx));
    EXPECT_EQ(t.dir.read("data/zelk/zelk"), "agent");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(box / "tmp")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    // The restore consumed the archive, and an exact listing also catches temporary files left by
    // the replacing writes.
    EXPECT_EQ(left, (std::vector<std::string>{"zelk.config.backup", "zelk.service.backup"}));
  }
}

// A narrower case with symbolic links only, all three aimed at one file whose content must stay as
// it was.
TEST(Backups, fixed_names_are_replaced_never_written_through_a_planted_link_and_private) {
  TestContext t;
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  t.session.currentBootstrap.InstallDir = t.dir / "data";
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent");
  t.dir.write("data/zelk/conf/conf.json", "{\"password\":\"secret\"}");
  t.dir.write("etc/zelk.service", "unit");
  t.dir.write("victim", "untouched");
  for (const char* name : {"zelk_backup.tar", "zelk.service.backup", "zelk.config.backup"}) {
    ASSERT_EQ(::symlink((t.dir / "victim").c_str(), (tmp / name).c_str()), 0);
  }
  ASSERT_TRUE(backupZelkConfig(t.ctx));
  ASSERT_TRUE(backupZelk(t.ctx));
  EXPECT_EQ(t.dir.read("victim"), "untouched");
  const struct {
    const char* name;
    mode_t mode;
  } expected[] = {{"zelk_backup.tar", 0600}, {"zelk.service.backup", 0644}, {"zelk.config.backup", 0600}};
  for (const auto& e : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / e.name).c_str(), &st), 0) << e.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.name;
    EXPECT_EQ(st.st_mode & 0777, e.mode) << e.name;
  }
}

}  // namespace
}  // namespace zelkctl
