/*
 * Plays scripted keys into the prompts and checks the returned values, the session, the terminal's
 * screen and the run's output. The keys are queued before the prompt is called, so a script must
 * follow the order of the questions exactly. A script that runs out acts as end of input and is
 * reported as "^D". The end of a run arrives as an ExitRequest exception, which exitStatusOf turns
 * into a status the tests can compare. The install questions share a fixture with a filled
 * catalogue and a unique ID to detect, while cases that need other surroundings build their own
 * context.
 */
#include "zelkctl/prompts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_context.hpp"
#include "zelkctl/exit.hpp"

namespace zelkctl {
namespace {

using testsupport::kBackspace;
using testsupport::kCtrlC;
using testsupport::kCtrlD;
using testsupport::kDown;
using testsupport::kEnter;
using testsupport::TestContext;
using Keys = std::vector<std::string>;

// The key under which the scripted runner stores its answer, so it has to match the command that
// the unique ID search runs, character by character.
constexpr const char* kIfconfigEth0 = "sh -c ifconfig eth0 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";

// Scripts the answer `text` followed by Enter.
void answer(TestContext& t, const std::string& text) {
  // Each character counts as one key and Enter as one more. The tests that index into screens()
  // rely on this count.
  t.terminal.type(text);
  t.terminal.press(kEnter);
}

void press(TestContext& t, const Keys& keys) {
  for (const auto& key : keys) t.terminal.press(key);
}

// The status the run was ended with, or -1 when `call` returned.
int exitStatusOf(const std::function<void()>& call) {
  // The prompts end a run with 1, so -1 cannot be confused with it. Other exceptions are not
  // caught here and fail the test.
  try {
    call();
  } catch (const ExitRequest& request) {
    return request.status;
  }
  return -1;
}

// In the second row the blank is refused, "s3cret" is taken, "s3creT" is refused as a repetition
// and "s3cret" then matches. A refused password line starts again empty, so the next one needs no
// deleting first. Spaces are part of the password: " p w " shows five stars, and " p w" does not
// match it.
TEST(PasswordPrompt, asks_twice_masked_refusing_the_default_and_an_empty_password_and_a_different_repetition) {
  const struct {
    BlankPassword blank;
    Keys typed;  // lines
    std::string password;
    std::string screen;
  } cases[] = {
      {BlankPassword::allowed,
       {"", ""},
       "",
       "New password (leave blank to reuse existing password):\n"
       "Repeat password (leave blank to reuse existing password):"},
      {BlankPassword::refused,
       {"", "s3cret", "s3creT", "s3cret"},
       "s3cret",
       "New password: ******\nRepeat password: ******"},
      {BlankPassword::allowed,
       {"quor416", "Quor416", "Quor416"},
       "Quor416",
       "New password (leave blank to reuse existing password): *******\n"
       "Repeat password (leave blank to reuse existing password): *******"},
      {BlankPassword::refused,
       {"quor416", "", " p w ", " p w", " p w "},
       " p w ",
       "New password: *****\nRepeat password: *****"},
      {BlankPassword::allowed,
       {"x", "", "x"},
       "x",
       "New password (leave blank to reuse existing password): *\n"
       "Repeat password (leave blank to reuse existing password): *"},
  };
  for (const auto& c : cases) {
    TestContext t;
    for (const auto& line : c.typed) answer(t, line);

    EXPECT_EQ(promptForPassword(t.ctx, c.blank), c.password) << c.typed.front();
    EXPECT_EQ(t.terminal.screen(), c.screen);
    // Shows that the whole script was used: a prompt that accepted a line it should refuse would
    // leave keys behind.
    EXPECT_EQ(t.terminal.keysLeft(), 0U);
    // Refusals are shown on the terminal by the widget; the run's own output stays empty.
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(PasswordPrompt, shows_why_an_answer_was_refused) {
  TestContext t;
  for (const char* line : {"quor416", "", "pw", "pW", "pw"}) answer(t, line);
  EXPECT_EQ(promptForPassword(t.ctx, BlankPassword::refused), "pw");

  // screens()[n] is what was displayed when key n was about to be read. The first line takes seven
  // characters and Enter, keys 0 to 7, so its refusal is visible in screen 8. The blank line is
  // key 8 alone, which puts its refusal in screen 9.
  const auto& screens = t.terminal.screens();
  // The lines' first keys are keys 0, 8, 9, 12 and 15.
  EXPECT_EQ(screens[8], "Password cannot be the default unsafe password.\nNew password:");
  EXPECT_EQ(screens[9], "Password cannot be empty.\nNew password:");
  // The first "pw" was accepted with key 11, so the repetition is being asked here, with the
  // message of the earlier refusal gone.
  EXPECT_EQ(screens[12], "New password: **\nRepeat password:");
  EXPECT_EQ(screens[15], "New password: **\nPasswords do not match.\nRepeat password:");
  // Searches everything sent to the terminal, including what was later overwritten, so a password
  // echoed for a moment would be found too.
  EXPECT_EQ(t.terminal.written().find("quor"), std::string::npos);
}

// A refused line stays in place to be edited: in the third row "opt" is refused, three backspaces
// clear it and "/" is accepted. In the last row a leading space makes the path relative and Ctrl-U
// empties the line. Accepted paths are not tidied: "/srv/" keeps its slash and "/x " its trailing
// space, although the expected screen does not show that space.
TEST(InstallLocationPrompt, offers_the_detected_or_default_directory_and_takes_only_absolute_paths) {
  const struct {
    std::string detected;
    Keys keys;
    std::string dir;
    std::string screen;
  } cases[] = {
      {"", {kEnter}, "/opt", "Install location (/opt):"},
      {"/data", {kEnter}, "/data", "Install location (detected: /data):"},
      {"", {"o", "p", "t", kEnter, kBackspace, kBackspace, kBackspace, "/", kEnter}, "/", "Install location (/opt): /"},
      {"/data", {"/", "s", "r", "v", "/", kEnter}, "/srv/", "Install location (detected: /data): /srv/"},
      {"", {" ", "/", "x", kEnter, "\x15", "/", "x", " ", kEnter}, "/x ", "Install location (/opt): /x"},
  };
  for (const auto& c : cases) {
    TestContext t;
    // Set before the call, because the prompt reads the detected directory from the session when
    // it builds its label and fallback.
    t.session.detectedInstallDir = c.detected;
    press(t, c.keys);
    EXPECT_EQ(promptForInstallDir(t.ctx), c.dir);
    EXPECT_EQ(t.terminal.screen(), c.screen);
    EXPECT_EQ(t.terminal.keysLeft(), 0U);
  }

  TestContext refused;
  answer(refused, "opt");
  refused.terminal.press("\x15");  // Ctrl-U: the refused line stays to be edited
  answer(refused, "/opt");
  EXPECT_EQ(promptForInstallDir(refused.ctx), "/opt");
  // "opt" and Enter are keys 0 to 3, so screen 4 is the one displayed just after the refusal,
  // before Ctrl-U is read.
  EXPECT_EQ(refused.terminal.screens()[4], "Must enter an absolute path\nInstall location (/opt): opt");
}

// The blank second line is refused, so "n3w" is taken as the first password and the next "n3w" as
// its repetition. The final screen holds no trace of the refusal.
TEST(ChangePasswordPrompts, ask_the_location_first_then_a_password_that_cannot_be_blank) {
  TestContext t;
  answer(t, "/data");
  answer(t, "");
  answer(t, "n3w");
  answer(t, "n3w");
  // The password comes first in the pair although it is asked last.
  const auto [password, dir] = changePasswordPrompts(t.ctx);
  EXPECT_EQ(password, "n3w");
  EXPECT_EQ(dir, "/data");
  EXPECT_EQ(t.terminal.screen(), "Install location (/opt): /data\nNew password: ***\nRepeat password: ***");
}

// Covers the first question, the repetition and the second of two prompts, since an abort must end
// the run from any of them. The last row has no abort key: its script stops after "a", which
// counts as end of input.
TEST(PromptExits, an_aborted_or_unanswerable_question_prints_invalid_input_and_ends_the_run_with_one) {
  const struct {
    const char* what;
    Keys keys;
    std::function<void(Context&)> call;
    std::string output;
  } cases[] = {
      {"location", {"/", kCtrlC}, [](Context& ctx) { promptForInstallDir(ctx); }, "Invalid input: ^C\n"},
      {"password",
       {kCtrlD},
       [](Context& ctx) { promptForPassword(ctx, BlankPassword::allowed); },
       "Invalid input: ^D\n"},
      {"repetition",
       {"a", kEnter, kCtrlC},
       [](Context& ctx) { promptForPassword(ctx, BlankPassword::refused); },
       "Invalid input: ^C\n"},
      {"change-password location", {kCtrlC}, [](Context& ctx) { changePasswordPrompts(ctx); }, "Invalid input: ^C\n"},
      {"change-password password",
       {kEnter, "a"},
       [](Context& ctx) { changePasswordPrompts(ctx); },
       "Invalid input: ^D\n"},
  };
  for (const auto& c : cases) {
    TestContext t;
    press(t, c.keys);
    EXPECT_EQ(exitStatusOf([&] { c.call(t.ctx); }), 1) << c.what;
    EXPECT_EQ(t.out.str(), c.output) << c.what;
    // The run ends by an exception thrown through the prompt, and the terminal must be out of raw
    // mode by then, or the user's shell would be left in it.
    EXPECT_FALSE(t.terminal.inRawMode()) << c.what;
  }

  // Without a terminal the question fails before a key is read, yet it is reported in the same
  // form as an abort.
  TestContext none;
  none.terminal.interactive = false;
  EXPECT_EQ(exitStatusOf([&] { changePasswordPrompts(none.ctx); }), 1);
  EXPECT_EQ(none.out.str(), std::string("Invalid input: ") + kNoTerminal + "\n");
}

// Prepares a device on which the install questions have something to offer: three platforms, two
// versions, two configurers and a unique ID that can be found. Tests queue their keys on t_, call
// ask() and then look at the session through settings_ and identifier_.
class BootstrapPrompts : public testing::Test {
 protected:
  BootstrapPrompts() {
    t_.catalogue.versions = {"4.1.38", "4.1.37"};
    t_.catalogue.platforms = {"generic", "rpi", "moxa"};
    t_.catalogue.configurers = {"netplan", "nmcli"};
    // Given in upper case while the tests expect "aa:bb:cc:00:11:22", so they also cover the
    // conversion to lower case.
    t_.runner.succeed(kIfconfigEth0, "AA:BB:CC:00:11:22");
    // A value that differs from what the tests choose, to show that the question replaces it.
    t_.session.currentBootstrap.NetworkConfigurer = "netplan";  // detected at start-up
    t_.terminal.width = 400;                                    // answers hold temp dir paths
  }

  // Runs the questions; the run's exit status, or -1 when they were all answered.
  int ask() {
    return exitStatusOf([this] { bootstrapPrompts(t_.ctx); });
  }

  TestContext t_;
  // References into t_, so they show the state after the prompts ran. They must be declared after
  // t_, because members are initialised in the order of their declaration.
  const bootstrap::BootstrapFile& settings_ = t_.session.currentBootstrap;
  const bootstrap::Identifier& identifier_ = t_.session.currentIdentifier;
};

// The cursor starts on the first item, so the number of Down keys is the chosen index. One Down
// passes "latest" and reaches 4.1.38, one reaches rpi in the platform list, and two pass "none"
// and netplan to reach nmcli.
TEST_F(BootstrapPrompts, the_auto_method_takes_the_detected_unique_id_and_a_company_id_without_a_file) {
  press(t_, {kDown, kEnter});         // version
  answer(t_, t_.dir.path());          // location
  press(t_, {kDown, kEnter});         // platform
  press(t_, {kDown, kDown, kEnter});  // network configurer
  press(t_, {kEnter});                // identifier method
  answer(t_, " ACME ");               // company ID

  EXPECT_EQ(ask(), -1);
  EXPECT_EQ(settings_.Version, "4.1.38");
  EXPECT_EQ(settings_.InstallDir, t_.dir.path());
  EXPECT_EQ(settings_.Platform, "rpi");
  EXPECT_EQ(settings_.NetworkConfigurer, "nmcli");
  EXPECT_EQ(identifier_, (bootstrap::Identifier{" ACME ", "aa:bb:cc:00:11:22"}));
  EXPECT_EQ(settings_.CompanyID, " ACME ");
  // The auto method keeps the IDs in the session alone: no path is set and no file appears in the
  // installation directory.
  EXPECT_EQ(settings_.IdentifierFilepath, "");
  EXPECT_FALSE(t_.dir.exists("identifier.json"));
  EXPECT_EQ(t_.out.str(), "");
  // Fixes both the order of the requests and that the catalogue is asked once for each list.
  EXPECT_EQ(t_.catalogue.asked, (std::vector<std::string>{"versions", "platforms", "configurers"}));

  const auto& screens = t_.terminal.screens();
  EXPECT_EQ(screens.front(), "Select version:\n> latest\n  4.1.38\n  4.1.37");
  // An answered list shrinks to one line with the chosen item, so the final screen reads as a
  // summary of the answers.
  EXPECT_EQ(t_.terminal.screen(),
            "Select version: 4.1.38\n"
            "Install location (/opt): " +
                t_.dir.path() +
                "\n"
                "Select platform: rpi\n"
                "Select network configurer: nmcli\n"
                "Select identifier method: auto (aa:bb:cc:00:11:22)\n"
                "Company ID:  ACME");
}

TEST_F(BootstrapPrompts, lists_hold_their_fixed_items_around_the_catalogue_and_the_cursor_starts_on_the_first) {
  // Four Enters answer version, location, platform and configurer with their defaults, and Ctrl-C
  // aborts at the identifier method. That makes five keys and so five screens, one per question.
  press(t_, {kEnter, kEnter, kEnter, kEnter, kCtrlC});
  EXPECT_EQ(ask(), 1);

  const auto& screens = t_.terminal.screens();
  ASSERT_EQ(screens.size(), 5U);
  EXPECT_EQ(screens[0], "Select version:\n> latest\n  4.1.38\n  4.1.37");
  // A location taken from the fallback is shown as a blank answer; the label already names the
  // directory.
  EXPECT_EQ(screens[2],
            "Select version: latest\nInstall location (/opt):\nSelect platform:\n> generic\n  rpi\n"
            "  moxa\n  custom");
  EXPECT_EQ(screens[3],
            "Select version: latest\nInstall location (/opt):\nSelect platform: generic\n"
            "Select network configurer:\n> none\n  netplan\n  nmcli");
  EXPECT_TRUE(
      screens[4].ends_with("Select identifier method:\n> auto (aa:bb:cc:00:11:22)\n  identifier file\n  custom"));
  // The fixture starts with "netplan", which is also in the list. The cursor still begins on
  // "none", so Enter does not keep the earlier value.
  EXPECT_EQ(settings_.NetworkConfigurer, "none");
}

// With an empty catalogue each list is reduced to its fixed item, and the questions can still be
// answered to the end. The fixture's own context is left unused, since it would offer more.
TEST_F(BootstrapPrompts, without_a_catalogue_only_fixed_items_and_custom_answers_write_the_identifier_file) {
  TestContext t;  // no catalogue, no source of a unique ID
  t.terminal.width = 400;
  // Makes commands without a scripted answer fail, so the search finds no unique ID and the auto
  // item has nothing between its parentheses.
  t.runner.setDefaultAnswer({"", Error("exit status 1")});
  // Does not exist yet, so saving the identifier file has to create two levels of directories.
  const std::string dir = t.dir / "new/dir";
  // Down has nowhere to go in a list of one item, and Enter still chooses "latest".
  press(t, {kDown, kEnter});         // version: the only item
  answer(t, dir);                    // location
  press(t, {kEnter});                // platform: custom
  answer(t, "");                     // custom platform
  press(t, {kEnter});                // network configurer
  press(t, {kDown, kDown, kEnter});  // identifier method: custom
  // The refused line is empty, so "A&B" can be typed directly after it without clearing anything.
  answer(t, "");                     // company ID, refused
  answer(t, "A&B");
  answer(t, "");  // unique ID
  const bootstrap::BootstrapFile& settings = t.session.currentBootstrap;

  EXPECT_EQ(exitStatusOf([&] { bootstrapPrompts(t.ctx); }), -1);
  const auto& screens = t.terminal.screens();
  EXPECT_EQ(screens[0], "Select version:\n> latest");
  // Down and Enter are two keys, the directory takes dir.size() more and its Enter another one: 3
  // + dir.size() keys precede the platform list.
  EXPECT_TRUE(screens[3 + dir.size()].ends_with("Select platform:\n> custom"));
  EXPECT_EQ(settings.Version, "latest");
  // The typed name replaces the item "custom", even when it is blank.
  EXPECT_EQ(settings.Platform, "");
  EXPECT_EQ(settings.NetworkConfigurer, "none");
  EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"A&B", ""}));
  EXPECT_EQ(settings.CompanyID, "A&B");
  EXPECT_EQ(settings.IdentifierFilepath, dir + "/identifier.json");
  // The ampersand is escaped in the file, while the session and the screen keep it as typed. An
  // empty unique ID is written as an empty string and not left out.
  EXPECT_EQ(t.dir.read("new/dir/identifier.json"), "{\n  \"company_id\": \"A\\u0026B\",\n  \"unique_id\": \"\"\n}");
  EXPECT_EQ(t.out.str(), "Creating install dir: " + dir + "\n");
  EXPECT_EQ(t.terminal.screen(),
            "Select version: latest\n"
            "Install location (/opt): " +
                dir +
                "\n"
                "Select platform: custom\n"
                "Custom platform:\n"
                "Select network configurer: none\n"
                "Select identifier method: custom\n"
                "Company ID: A&B\n"
                "Unique ID:");
  // These two are looked up in all that was written, because the final screen no longer contains
  // the open method list or the refusal.
  EXPECT_NE(t.terminal.written().find("auto ()"), std::string::npos);
  EXPECT_NE(t.terminal.written().find("Company ID required"), std::string::npos);
}

// The file has no unique ID, so the one detected earlier must give way to an empty value instead
// of being mixed with the file's company ID.
TEST_F(BootstrapPrompts, the_identifier_file_method_takes_both_ids_from_the_file) {
  t_.dir.write("id.json", R"({"company_id": "FILECO"})");
  // Shows that the company ID in the settings is replaced by the file's, not just filled in when
  // empty.
  t_.session.currentBootstrap.CompanyID = "before";
  press(t_, {kEnter, kEnter, kEnter, kEnter});
  press(t_, {kDown, kEnter});
  answer(t_, t_.dir / "id.json");

  EXPECT_EQ(ask(), -1);
  EXPECT_EQ(settings_.IdentifierFilepath, t_.dir / "id.json");
  EXPECT_EQ(identifier_, (bootstrap::Identifier{"FILECO", ""}));
  EXPECT_EQ(settings_.CompanyID, "FILECO");
  EXPECT_TRUE(t_.terminal.screen().ends_with("Select identifier method: identifier file\nIdentifier file location: " +
                                             (t_.dir / "id.json")));
}

// Both failures end with status 1 and one line that names the step. The read fails on a file that
// does not exist, the write on a path that is taken by a directory.
TEST_F(BootstrapPrompts, an_identifier_file_that_cannot_be_read_or_written_ends_the_run) {
  press(t_, {kEnter, kEnter, kEnter, kEnter, kDown, kEnter});
  answer(t_, t_.dir / "none.json");
  EXPECT_EQ(ask(), 1);
  EXPECT_EQ(t_.out.str(),
            "Issue reading identifier file: open " + (t_.dir / "none.json") + ": no such file or directory\n");

  TestContext unwritable;
  unwritable.catalogue.platforms = {"generic"};
  unwritable.dir.write("identifier.json/keep", "");  // a directory where the file belongs
  press(unwritable, {kEnter});
  answer(unwritable, unwritable.dir.path());
  // Platform and network configurer take their first items, then two Downs choose the custom
  // method, which is the one that writes the file.
  press(unwritable, {kEnter, kEnter, kDown, kDown, kEnter});
  answer(unwritable, "ACME");
  answer(unwritable, "U");
  EXPECT_EQ(exitStatusOf([&] { bootstrapPrompts(unwritable.ctx); }), 1);
  EXPECT_TRUE(unwritable.out.str().starts_with("Issue saving identifier file: ")) << unwritable.out.str();
  EXPECT_TRUE(unwritable.out.str().ends_with("\n"));
}

// The settings are stored as the questions are answered and are not rolled back. In the second row
// 4.1.38 is chosen and the run ends at the location, with that version still in the session. The
// catalogue has one platform, so a single Down in the fourth row reaches "custom" and the abort
// falls on the question for its name.
TEST_F(BootstrapPrompts, an_aborted_question_prints_invalid_input_and_keeps_the_answers_given) {
  const struct {
    Keys keys;
    const char* output;
    std::string version;
  } cases[] = {
      {{kCtrlC}, "Invalid input: ^C\n", "latest"},
      {{kDown, kEnter, kCtrlD}, "Invalid input: ^D\n", "4.1.38"},
      {{kEnter, kEnter, kCtrlC}, "Invalid input: ^C\n", "latest"},
      {{kEnter, kEnter, kDown, kEnter, kCtrlC}, "Invalid input: ^C\n", "latest"},  // custom platform
      {{kEnter, kEnter, kEnter, kCtrlD}, "Invalid input: ^D\n", "latest"},
      {{kEnter, kEnter, kEnter, kEnter, kEnter, kCtrlC}, "Invalid input: ^C\n", "latest"},  // company ID
      {{kEnter, kEnter, kEnter, kEnter, kDown, kEnter, "x"}, "Invalid input: ^D\n", "latest"},
      {{kEnter, kEnter, kEnter, kEnter, kDown, kDown, kEnter, "A", kEnter, kCtrlC}, "Invalid input: ^C\n", "latest"},
  };
  for (const auto& c : cases) {
    TestContext t;
    t.catalogue.versions = {"4.1.38"};
    t.catalogue.platforms = {"generic"};
    press(t, c.keys);
    EXPECT_EQ(exitStatusOf([&] { bootstrapPrompts(t.ctx); }), 1) << testing::PrintToString(c.keys);
    EXPECT_EQ(t.out.str(), c.output) << testing::PrintToString(c.keys);
    EXPECT_EQ(t.session.currentBootstrap.Version, c.version);
    // Zero keys left shows that the run ended at the intended question and not at an earlier one.
    EXPECT_EQ(t.terminal.keysLeft(), 0U);
    EXPECT_FALSE(t.terminal.inRawMode());
  }
}

TEST_F(BootstrapPrompts, without_a_terminal_end_before_asking_the_catalogue) {
  t_.terminal.interactive = false;
  EXPECT_EQ(ask(), 1);
  EXPECT_EQ(t_.out.str(), std::string("Invalid input: ") + kNoTerminal + "\n");
  // The check for a terminal has to come before the first list is built, as building it already
  // asks the catalogue for the versions.
  EXPECT_TRUE(t_.catalogue.asked.empty());
  // No command was run either, so the search for a unique ID did not start.
  EXPECT_TRUE(t_.runner.calls().empty());
}

}  // namespace
}  // namespace zelkctl
