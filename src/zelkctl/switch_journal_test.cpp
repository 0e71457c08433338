/*
 * Checks the journal's round trip through text and through a file, the texts and files that must
 * be refused, and how a directory is identified. Most cases start from one filled-in sample or
 * from a text that is valid but for a single member, so a refusal points at that member.
 */
#include "zelkctl/switch_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::TempDir;

// Sets both optionals and uses two different directories, so that swapped or dropped members show
// in a comparison. `committed` and `restoring` keep their default false.
SwitchJournal sample() {
  SwitchJournal journal;
  journal.installDir = "/opt";
  journal.previousDir = "/data";
  journal.staged = {2049, 131};
  journal.replaced = TreeId{2049, 12};
  journal.initSystem = "systemd";
  journal.previousUnit = "[Service]\nExecStart=/data/zelk/zelk\n";
  journal.newUnit = "[Service]\nExecStart=/opt/zelk/zelk\n";
  journal.previousUnitEnabled = true;
  return journal;
}

TEST(SwitchJournal, reads_back_what_it_wrote_with_and_without_the_optional_parts) {
  SwitchJournal full = sample();
  SwitchJournal bare = sample();
  // Empties both optionals to send them through their null form.
  bare.replaced.reset();
  bare.previousUnit.reset();
  bare.committed = true;
  for (const SwitchJournal& journal : {full, bare}) {
    EXPECT_EQ(decodeSwitchJournal(encodeSwitchJournal(journal)), journal);
  }
}

TEST(SwitchJournal, a_text_that_is_no_journal_of_ours_reads_as_none) {
  const std::string whole = encodeSwitchJournal(sample());
  // The last text has all required members and fails only because "opt" is relative.
  for (const std::string& text : {
           std::string(),
           std::string("[]"),
           whole.substr(0, whole.size() / 2),
           std::string(R"({"install_dir": "/opt"})"),
           std::string(R"({"install_dir": "opt", "previous_dir": "/opt", "staged": {"device": 1, "inode": 2},
                         "replaced": null, "init_system": "", "previous_unit": null, "new_unit": "",
                         "previous_unit_enabled": false, "committed": false})"),
       }) {
    EXPECT_EQ(decodeSwitchJournal(text), std::nullopt) << text;
  }
  // A tree is named by whole numbers only: no sign, no fraction, nothing beyond 64 bits.
  for (const char* inode : {"-2", "2.5", "1e77", "18446744073709551616", "\"2\""}) {
    // All but the inode is valid here. 18446744073709551616 is 2^64, one more than the largest
    // 64-bit value.
    const std::string text =
        std::string(R"({"install_dir": "/opt", "previous_dir": "/opt", "staged": {"device": 1, "inode": )") + inode +
        R"(}, "replaced": null, "init_system": "", "previous_unit": null, "new_unit": "",
                         "previous_unit_enabled": false, "committed": false})";
    EXPECT_EQ(decodeSwitchJournal(text), std::nullopt) << text;
  }
}

TEST(SwitchJournal, only_a_regular_file_holding_a_journal_is_one) {
  TempDir dir;
  const std::string path = dir / "switch.json";
  // With no file, the outer result succeeds and the inner optional is empty.
  ASSERT_TRUE(readSwitchJournal(path).has_value());
  EXPECT_EQ(*readSwitchJournal(path), std::nullopt);

  ASSERT_TRUE(writeSwitchJournal(path, sample()));
  EXPECT_EQ(testsupport::permissionsOf(path), 0644);
  EXPECT_EQ(readSwitchJournal(path).value(), sample());

  // Valid JSON with a mistyped member is an error, not an absent journal.
  testsupport::writeFile(path, "{\"install_dir\": 3}");
  EXPECT_FALSE(readSwitchJournal(path).has_value());
  std::filesystem::remove(path);
  // The old file had to go first to free the name. The link's target does not exist, yet the read
  // must fail rather than report no journal.
  testsupport::makeSymlink(dir / "elsewhere.json", path);
  EXPECT_FALSE(readSwitchJournal(path).has_value());
}

TEST(SwitchJournal, a_tree_is_known_by_its_directory_only) {
  TempDir dir;
  testsupport::makeDirectory(dir / "tree");
  testsupport::writeFile(dir / "file", "x");
  testsupport::makeSymlink(dir / "tree", dir / "link");
  EXPECT_TRUE(treeIdAt(dir / "tree").has_value());
  EXPECT_EQ(treeIdAt(dir / "file"), std::nullopt);
  // The link leads to a real directory but is itself not one, so it has no identity.
  EXPECT_EQ(treeIdAt(dir / "link"), std::nullopt);
  EXPECT_EQ(treeIdAt(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace zelkctl
