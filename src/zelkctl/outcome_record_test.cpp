/*
 * Checks the record's text form, its reading, its replacement on disk, and the outcome drawn from
 * a run's notes. The sample record, with every member set, is the base: it is encoded, compared
 * with the documented text and read back, then damaged piece by piece to show what the reader
 * refuses. File cases run in a temporary directory. Tests that touch the process-wide notes hold a
 * `Notes` object so that nothing carries over to the next one.
 */
#include "zelkctl/outcome_record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::TempDir;

OutcomeRecord sample() {
  OutcomeRecord record;
  record.command = "install";
  record.outcome = Outcome::failedKept;
  record.status = 1;
  record.pid = 4242;
  record.started = "2026-12-18T09:30:00Z";
  record.ended = "2026-12-18T09:31:10Z";
  record.installDir = "/opt";
  record.releaseBefore = "4.1.0";
  record.releaseAfter = "4.2.0";
  record.message = "Issue installing Zelk: write /opt/zelk/zelk: no space left on device";
  record.kept = {"/tmp/zelk_backup.tar", "/tmp/zelk.service.backup"};
  return record;
}

// Clears the process-wide notes on entry and on exit, also when a test returns early. Copying is
// off because a copy's destructor would clear them in mid-test.
struct Notes {
  Notes() { outcome_notes::reset(); }
  ~Notes() { outcome_notes::reset(); }
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;
};

TEST(OutcomeRecord, is_written_with_its_documented_keys_in_order_and_reads_back) {
  const std::string text = encodeOutcomeRecord(sample());
  EXPECT_EQ(text, R"({
  "command": "install",
  "outcome": "failed-kept",
  "status": 1,
  "pid": 4242,
  "started": "2026-12-18T09:30:00Z",
  "ended": "2026-12-18T09:31:10Z",
  "install_dir": "/opt",
  "release_before": "4.1.0",
  "release_after": "4.2.0",
  "message": "Issue installing Zelk: write /opt/zelk/zelk: no space left on device",
  "kept": [
    "/tmp/zelk_backup.tar",
    "/tmp/zelk.service.backup"
  ]
}
)");
  EXPECT_EQ(decodeOutcomeRecord(text), sample());

  // A record as it stands while the run goes on: the members left unset must appear as null or an
  // empty list, and survive the way back.
  OutcomeRecord running;
  running.command = "start";
  running.pid = 7;
  running.started = "2026-12-18T09:30:00Z";
  const std::string runningText = encodeOutcomeRecord(running);
  for (const char* key : {R"("outcome": "running")", R"("status": null)", R"("ended": null)",
                          R"("release_before": null)", R"("message": null)", R"("kept": [])"}) {
    EXPECT_NE(runningText.find(key), std::string::npos) << key << " in " << runningText;
  }
  EXPECT_EQ(decodeOutcomeRecord(runningText), running);
}

TEST(OutcomeRecord, a_text_that_is_no_record_of_ours_reads_as_none) {
  const std::string whole = encodeOutcomeRecord(sample());
  std::vector<std::string> texts{"", "[]", whole.substr(0, whole.size() / 2)};
  // Each pair breaks one rule and leaves the JSON well-formed: an unknown outcome, a status just
  // past 255 or with a fraction, a process number that is no integer or is negative, a number
  // among the kept paths, and a message that is an array. The extra "x" key in the last pair takes
  // up the rest of the original message.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("failed-kept")", R"("lost")"},
           {R"("status": 1)", R"("status": 256)"},
           {R"("status": 1)", R"("status": 1.5)"},
           {R"("pid": 4242)", R"("pid": 1e77)"},
           {R"("pid": 4242)", R"("pid": -1)"},
           {R"("kept": [)", R"("kept": [3, )"},
           {R"("message": "Issue)", R"("message": ["Issue"], "x": "Issue)"},
       }) {
    std::string text = whole;
    // Each `from` must match the encoder's spacing exactly: if it is not found, `replace` throws.
    text.replace(text.find(from), from.size(), to);
    texts.push_back(text);
  }
  for (const std::string& text : texts) EXPECT_EQ(decodeOutcomeRecord(text), std::nullopt) << text;
}

TEST(OutcomeRecord, is_readable_by_all_and_replaces_whatever_was_at_its_name) {
  TempDir dir;
  const std::string path = dir / "state/last-run.json";
  ASSERT_TRUE(writeOutcomeRecord(path, sample()));
  EXPECT_EQ(testsupport::permissionsOf(dir / "state"), 0755);
  EXPECT_EQ(testsupport::permissionsOf(path), 0644);
  EXPECT_EQ(decodeOutcomeRecord(testsupport::readFile(path)), sample());

  std::filesystem::remove(path);
  // The link points at a name that does not exist. Writing through it would create `elsewhere`; a
  // rename puts a regular file in the link's place.
  testsupport::makeSymlink(dir / "elsewhere", path);
  ASSERT_TRUE(writeOutcomeRecord(path, sample()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));

  testsupport::writeFile(dir / "file", "");
  // `file` is a plain file, so `mkdir` reports EEXIST, which is tolerated, and the failure has to
  // come from creating the record below it.
  EXPECT_FALSE(writeOutcomeRecord(dir / "file/last-run.json", sample()));
}

TEST(OutcomeRecord, the_release_is_the_version_of_the_installations_bootstrap_file) {
  TempDir dir;
  EXPECT_EQ(installedRelease(""), std::nullopt);
  EXPECT_EQ(installedRelease(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir / "zelk/conf");
  testsupport::writeFile(dir / "zelk/conf/bootstrap.json", R"({"company_id": "ACME", "version": "4.2.0"})");
  EXPECT_EQ(installedRelease(dir.path()), "4.2.0");
  // Without a version key the answer must be none, not whatever version a fresh `BootstrapFile`
  // starts with.
  testsupport::writeFile(dir / "zelk/conf/bootstrap.json", R"({"company_id": "ACME"})");
  EXPECT_EQ(installedRelease(dir.path()), std::nullopt);
  testsupport::writeFile(dir / "zelk/conf/bootstrap.json", R"({"version": 4})");
  EXPECT_EQ(installedRelease(dir.path()), std::nullopt);
}

TEST(OutcomeRecord, the_time_is_utc_to_the_second) {
  const std::string now = utcNow();
  // A `d` stands for any digit; every other character must match itself.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(now[i]))) << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
}

TEST(OutcomeRecord, the_outcome_follows_from_what_the_run_noted) {
  struct Case {
    const char* name;
    const char* command;
    int status;
    bool hadAgent;
    bool changed;
    bool kept;
    Outcome outcome;
  };
  // Two rows have a kept path but no noted change: they hold only while `outcomeOf` looks at the
  // kept paths before it asks whether the device changed. The `uninstall` row shows that a service
  // command gives plain `failed` even after a change.
  const Case cases[] = {
      {"success", "install", 0, true, true, false, Outcome::succeeded},
      {"refused before any change", "install", 1, true, false, false, Outcome::failedUnchanged},
      {"failed after the agent stopped", "install", 1, true, true, false, Outcome::failedRestored},
      {"password change put back", "change-password", 1, true, true, false, Outcome::failedRestored},
      {"first install failed", "install", 1, false, true, false, Outcome::failedNoPrevious},
      {"restore failed", "install", 1, true, true, true, Outcome::failedKept},
      {"recovery at the start failed", "change-password", 1, true, false, true, Outcome::failedKept},
      {"a service command", "uninstall", 1, true, true, false, Outcome::failed},
      {"start could not restore", "start", 1, true, false, true, Outcome::failedKept},
      {"a service command that succeeded", "stop", 0, true, false, false, Outcome::succeeded},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's notes cannot decide the next row's outcome.
    Notes notes;
    if (c.changed) outcome_notes::deviceChanged();
    if (c.kept) outcome_notes::kept("/tmp/zelk_backup.tar");
    // Compared as texts so that a mismatch prints the outcomes' names.
    EXPECT_EQ(outcomeText(outcomeOf(c.command, c.status, c.hadAgent)), outcomeText(c.outcome)) << c.name;
  }
}

TEST(OutcomeRecord, the_failure_is_the_first_one_noted_after_what_the_run_settled) {
  Notes notes;
  EXPECT_EQ(outcome_notes::firstFailure(), std::nullopt);
  outcome_notes::failure("The new zelk release did not connect");
  // Without this the first message would stay, since a later `failure` does not replace one
  // already noted. The last message below is dropped for that same reason.
  outcome_notes::forgetFailure();
  outcome_notes::failure("Issue installing Zelk: no space");
  outcome_notes::failure("Issue restoring zelk: gone");
  EXPECT_EQ(outcome_notes::firstFailure(), "Issue installing Zelk: no space");
}

}  // namespace
}  // namespace zelkctl
