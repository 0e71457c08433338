/*
 * Checks that the state file survives a round trip and that unusable content is refused. Two cases
 * go through the disk: they point TMPDIR at a directory of their own first, because the state path
 * follows it, then write, read and remove the file there. The others work on JSON text alone and
 * pin the format with literal strings, so that a changed key, command name or step name shows up
 * here before it makes another run's file unreadable.
 */
#include "zelkctl/upgrade_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A local user may have put anything at the state file's name.
TEST(UpgradeState, whatever_was_planted_at_its_name_gives_way_to_the_state) {
  for (const testsupport::Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    const TempDir box;
    const testsupport::Victims victims(box);
    // Mode 01777 is that of the usual /tmp: everyone may create entries, and the sticky bit keeps
    // users from removing each other's.
    testsupport::makeDirectory(box / "tmp", 01777);
    const ScopedEnv inBox("TMPDIR", box / "tmp");
    // The path is computed after TMPDIR is set, so the entry lands in the box. A kind for which
    // `plant` returns false is skipped.
    if (!testsupport::plant(kind, upgradeStatePath(), victims)) continue;
    // Read before the run writes its own: not a state file of this tool.
    EXPECT_EQ(readUpgradeState(), std::nullopt);

    const UpgradeRecord record{UpgradeCommand::install, 7, "/data", "systemd", true, UpgradeStep::stopped};
    ASSERT_TRUE(writeUpgradeState(record));

    EXPECT_EQ(readUpgradeState(), record);
    // Neither the removal during the first read nor the write may reach through a planted entry,
    // such as a link, to what lies behind it.
    EXPECT_EQ(victims.changes(), "");
  }
}

TEST(UpgradeState, round_trips_and_is_private) {
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  const UpgradeRecord record{UpgradeCommand::changePassword, 7, "/data", "systemd", true, UpgradeStep::configWritten};
  ASSERT_TRUE(writeUpgradeState(record));
  struct stat st {};
  ASSERT_EQ(::stat(upgradeStatePath().c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving the permissions to
  // compare with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readUpgradeState(), record);
  // This text is a valid JSON object, but reading "pid" throws before the command is looked up;
  // the decoder turns that exception into no record.
  EXPECT_EQ(decodeUpgradeRecord("{\"command\":\"rm -rf\"}"), std::nullopt);
  removeUpgradeState();
  EXPECT_EQ(readUpgradeState(), std::nullopt);
}

TEST(UpgradeState, the_file_names_commands_and_steps_as_it_always_has) {
  // The keys come out in alphabetical order, not in the order the encoder lists them, because
  // nlohmann::json keeps objects sorted by default. `dump(2)` gives the indentation, and the
  // encoder adds the last newline.
  EXPECT_EQ(encodeUpgradeRecord({UpgradeCommand::install, 4242, "/opt", "systemd", true, UpgradeStep::treeRemoved}),
            "{\n"
            "  \"command\": \"install\",\n"
            "  \"init_system\": \"systemd\",\n"
            "  \"install_dir\": \"/opt\",\n"
            "  \"pid\": 4242,\n"
            "  \"step\": \"tree-removed\",\n"
            "  \"unit_enabled\": true,\n"
            "  \"unpacked_tar\": \"\"\n"
            "}\n");
  // The inflated bundle that versions before the streamed install named there is read past.
  EXPECT_EQ(decodeUpgradeRecord("{\"command\": \"install\", \"pid\": 1, \"install_dir\": \"/opt\", \"init_system\": "
                                "\"\", \"unit_enabled\": false, \"step\": \"installing\", \"unpacked_tar\": "
                                "\"/opt/zelk-assets.tar\"}"),
            (UpgradeRecord{UpgradeCommand::install, 1, "/opt", "", false, UpgradeStep::installing}));
  // The names a state file holds: a file written by an earlier run reads back the same.
  const struct {
    UpgradeCommand command;
    const char* commandText;
    UpgradeStep step;
    const char* stepText;
  } cases[] = {
      {UpgradeCommand::install, "install", UpgradeStep::stopped, "stopped"},
      {UpgradeCommand::install, "install", UpgradeStep::backupTaken, "backup-taken"},
      {UpgradeCommand::install, "install", UpgradeStep::treeRemoved, "tree-removed"},
      {UpgradeCommand::install, "install", UpgradeStep::installing, "installing"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::stopped, "stopped"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::configBackupTaken, "config-backup-taken"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::configWritten, "config-written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stepText);
    const UpgradeRecord record{c.command, 1, "/data", "", false, c.step};
    const std::string text = encodeUpgradeRecord(record);
    // The key and both quotes are part of the search, so neither the other field nor a longer name
    // can satisfy it.
    EXPECT_NE(text.find(std::string("\"command\": \"") + c.commandText + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"step\": \"") + c.stepText + "\""), std::string::npos) << text;
    EXPECT_EQ(decodeUpgradeRecord(text), record);
  }
}

TEST(UpgradeState, an_unknown_command_is_no_run_and_an_unknown_step_one_that_changed_nothing) {
  // Keeps the other fields valid, so that the command or the step alone decides the result. The
  // decoder never asks for "unpacked_tar", so it can be left out.
  const auto stateText = [](const char* command, const char* step) {
    return std::string("{\"command\": \"") + command + "\", \"pid\": 1, \"install_dir\": \"/data\", " +
           "\"init_system\": \"systemd\", \"unit_enabled\": true, \"step\": \"" + step + "\"}";
  };
  EXPECT_EQ(decodeUpgradeRecord(stateText("upgrade", "tree-removed")), std::nullopt);
  // The failed lookup of "unpacking" leaves `step` empty and the rest of the record intact,
  // whereas an unknown command discards the whole record.
  EXPECT_EQ(decodeUpgradeRecord(stateText("install", "unpacking")),
            (UpgradeRecord{UpgradeCommand::install, 1, "/data", "systemd", true, std::nullopt}));
  // A step of the other command is known, and changed nothing of this one.
  EXPECT_EQ(decodeUpgradeRecord(stateText("install", "config-written")),
            (UpgradeRecord{UpgradeCommand::install, 1, "/data", "systemd", true, UpgradeStep::configWritten}));
}

TEST(UpgradeState, a_process_number_that_is_no_whole_number_in_range_is_no_run) {
  // 1.5 and the two 1e77 values parse as floating point, and so does 18446744073709551616, which
  // is 2^64 and one too many for an unsigned 64-bit integer. The string and null are no numbers,
  // and -1 is an integer but fails the lower bound.
  for (const char* pid : {"-1", "1.5", "1e77", "-1e77", "18446744073709551616", "\"1\"", "null"}) {
    // The unknown step is accepted by the decoder, so a refusal here can come only from the
    // process number.
    const std::string text = std::string("{\"command\": \"install\", \"pid\": ") + pid +
                             ", \"install_dir\": \"/data\", \"init_system\": \"systemd\", \"unit_enabled\": true, " +
                             "\"step\": \"unpacking\"}";
    EXPECT_EQ(decodeUpgradeRecord(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zelkctl
