/*
 * Runs the selection list and the text prompt against a scripted terminal and checks the answer,
 * the drawn screens and the state the terminal is left in. The keys are queued before `run` is
 * called, which then reads them until it answers or fails. `screens()[0]` is the drawing before
 * the first key and, where a test uses a higher index, `screens()[n]` is the one after the n-th
 * key. `screen()` is what remains at the end, and `written()` is the raw output.
 */
#include "zelkctl/widgets.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_terminal.hpp"

namespace zelkctl {
namespace {

using testsupport::FakeTerminal;
using testsupport::kBackspace;
using testsupport::kCtrlC;
using testsupport::kCtrlD;
using testsupport::kDown;
using testsupport::kEnter;
using testsupport::kUp;

// Two items more than the default five visible lines, so the window can move down by two at most,
// where it shows c to g.
const std::vector<std::string> kSeven{"a", "b", "c", "d", "e", "f", "g"};

TEST(SelectList, shows_five_items_with_the_cursor_on_the_first_and_enter_chooses_it) {
  FakeTerminal terminal({kEnter});
  const auto chosen = SelectList{.label = "Select version", .items = kSeven}.run(terminal);

  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, (Selection{0, "a"}));
  EXPECT_EQ(terminal.screens().front(), "Select version:\n> a\n  b\n  c\n  d\n  e");
  EXPECT_EQ(terminal.screen(), "Select version: a");
  // The closing newline leaves the cursor on a fresh line for whatever is printed next.
  EXPECT_TRUE(terminal.written().ends_with("\n"));
  EXPECT_FALSE(terminal.inRawMode());
  // One entry for the whole run: raw mode is not left and entered again between keys.
  EXPECT_EQ(terminal.rawModeEntered, 1);
}

TEST(SelectList, the_cursor_scrolls_the_list_past_five_items_and_stops_at_both_ends) {
  // Six Downs reach index 6 and the seventh has no effect. Six Ups get back to index 0 and two
  // more have no effect. The last Down ends on index 1.
  FakeTerminal terminal(
      {kDown, kDown, kDown, kDown, kDown, kDown, kDown, kUp, kUp, kUp, kUp, kUp, kUp, kUp, kUp, kDown, kEnter});
  const auto chosen = SelectList{.label = "Pick", .items = kSeven}.run(terminal);

  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (Selection{1, "b"}));
  const auto& screens = terminal.screens();
  EXPECT_EQ(screens[4], "Pick:\n  a\n  b\n  c\n  d\n> e");  // the fifth item: no scrolling yet
  EXPECT_EQ(screens[5], "Pick:\n  b\n  c\n  d\n  e\n> f");
  EXPECT_EQ(screens[6], "Pick:\n  c\n  d\n  e\n  f\n> g");
  EXPECT_EQ(screens[7], screens[6]);  // Down on the last item
  // Two Ups from g put the cursor on e, yet the window stays on c to g: it moves only when the
  // cursor would leave it.
  EXPECT_EQ(screens[9], "Pick:\n  c\n  d\n> e\n  f\n  g");
  // The fifth Up takes the cursor above c, the top line, so the window moves by one item and
  // begins at b.
  EXPECT_EQ(screens[12], "Pick:\n> b\n  c\n  d\n  e\n  f");
  EXPECT_EQ(screens[13], "Pick:\n> a\n  b\n  c\n  d\n  e");
  EXPECT_EQ(screens[15], screens[13]);  // Up on the first item
  EXPECT_EQ(terminal.screen(), "Pick: b");
}

// Every row ends on index 1, which neither an unmoved cursor (0) nor a step too many (2) would
// give. In the first row j, j, k goes 0, 1, 2, 1. In the fifth, Down is the only key that moves.
// In the last, the j after Escape still counts as a move.
TEST(SelectList, moves_with_vi_keys_emacs_keys_and_both_forms_of_arrow_keys_and_ignores_other_keys) {
  const struct {
    std::vector<std::string> keys;
    std::size_t chosen;
  } cases[] = {
      {{"j", "j", "k", kEnter}, 1},
      {{"\x0e", "\x0e", "\x10", kEnter}, 1},                            // Ctrl-N, Ctrl-P
      {{"\x1bOB", "\x1bOB", "\x1bOA", kEnter}, 1},                      // arrow keys in application mode
      {{"\x1b[1;5B", kEnter}, 1},                                       // Ctrl-Down
      {{"\x1b", "x", "\x1b[C", "\x1b[5~", " ", "\t", kDown, "\n"}, 1},  // Escape, others; Enter as line feed
      {{"\x1bj", kEnter}, 1},                                           // Escape before a key
  };
  for (const auto& c : cases) {
    FakeTerminal terminal(c.keys);
    const auto chosen = SelectList{.label = "Pick", .items = kSeven}.run(terminal);
    ASSERT_TRUE(chosen) << testing::PrintToString(c.keys);
    EXPECT_EQ(chosen->index, c.chosen) << testing::PrintToString(c.keys);
    // Nothing is left over: the widget read up to the final Enter and did not choose early on one
    // of the ignored keys.
    EXPECT_EQ(terminal.keysLeft(), 0U);
  }
}

TEST(SelectList, ctrl_c_and_the_end_of_input_end_it_with_an_error_and_the_terminal_restored) {
  // In the first two rows the Enter would choose item b if the widget read on. The last two have
  // none: input that runs out counts as Ctrl-D, even halfway through an escape sequence.
  const struct {
    std::vector<std::string> keys;
    const char* error;
  } cases[] = {
      {{kDown, kCtrlC, kEnter}, "^C"},
      {{kDown, kCtrlD, kEnter}, "^D"},
      {{kDown}, "^D"},           // the input ends
      {{kDown, "\x1b["}, "^D"},  // inside an arrow key's sequence
  };
  for (const auto& c : cases) {
    FakeTerminal terminal(c.keys);
    const auto chosen = SelectList{.label = "Pick", .items = kSeven}.run(terminal);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), c.error);
    // The items are wiped and the bare label stays, as there is no answer to put after it.
    EXPECT_EQ(terminal.screen(), "Pick:");
    EXPECT_FALSE(terminal.inRawMode());
  }
}

TEST(SelectList, without_a_terminal_fails_at_once_and_draws_nothing) {
  FakeTerminal terminal({kEnter});
  terminal.interactive = false;
  const auto chosen = SelectList{.label = "Pick", .items = kSeven}.run(terminal);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), kNoTerminal);
  EXPECT_EQ(terminal.written(), "");
  // The queued Enter is still unread: the terminal is refused before any input is taken.
  EXPECT_EQ(terminal.keysLeft(), 1U);
}

TEST(SelectList, short_lists_show_all_items_and_control_characters_show_as_question_marks) {
  FakeTerminal terminal({kDown, kEnter});
  // The second item carries a sequence that would clear the screen if it were written out as it
  // is.
  const auto chosen = SelectList{.label = "Pick", .items = {"only", "bad\x1b[2Jname"}}.run(terminal);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text, "bad\x1b[2Jname");  // the text as given
  // Only the escape byte is replaced; the printable rest of the sequence, [2J, is shown.
  EXPECT_EQ(terminal.screens().front(), "Pick:\n> only\n  bad?[2Jname");
  EXPECT_EQ(terminal.screen(), "Pick: bad?[2Jname");
}

TEST(SelectList, long_items_wrap_and_are_redrawn_in_place) {
  FakeTerminal terminal({kDown, kDown, kEnter});
  // With its two-column margin the first item takes 15 columns, so it fills one row and puts five
  // characters on the next. A redraw has to go back over rows, not items, or a stale row would
  // stay above the list.
  terminal.width = 10;
  const auto chosen = SelectList{.label = "Pick", .items = {"0123456789abc", "short", "x"}}.run(terminal);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(terminal.screens()[1], "Pick:\n  01234567\n89abc\n> short\n  x");
  EXPECT_EQ(terminal.screen(), "Pick: x");
}

TEST(TextPrompt, takes_the_typed_line_with_backspace_and_ctrl_u_editing) {
  FakeTerminal terminal;
  terminal.type("old");
  terminal.press("\x15");  // Ctrl-U
  // `type` queues one key per byte, so the é arrives as two keys.
  terminal.type("acmé");
  // Removes the é whole, both of its bytes; the \x08 after it works the same way and removes the
  // m, which leaves "ac".
  terminal.press(kBackspace);
  terminal.press("\x08");
  terminal.type(" é ");
  terminal.press(kEnter);
  const auto answer = TextPrompt{.label = "Company ID"}.run(terminal);

  ASSERT_TRUE(answer);
  // The answer is not trimmed: it keeps its trailing blank, which the screen text compared below
  // does not show.
  EXPECT_EQ(*answer, "ac é ");
  EXPECT_EQ(terminal.screens().front(), "Company ID:");
  EXPECT_EQ(terminal.screens()[3], "Company ID: old");
  EXPECT_EQ(terminal.screen(), "Company ID: ac é");
  EXPECT_FALSE(terminal.inRawMode());
}

TEST(TextPrompt, arrow_keys_and_other_sequences_type_nothing) {
  // Only a and b are text. The lone Escape is a key by itself and must not swallow the b that
  // follows it.
  FakeTerminal terminal({"a", kUp, "\x1b[D", "\x1bOC", "\x1b", "b", kEnter});
  const auto answer = TextPrompt{.label = "Unique ID"}.run(terminal);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ab");
}

TEST(TextPrompt, an_empty_line_is_an_answer_without_a_check) {
  FakeTerminal terminal({kEnter});
  const auto answer = TextPrompt{.label = "Custom platform"}.run(terminal);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(terminal.screen(), "Custom platform:");
}

TEST(TextPrompt, a_refused_line_shows_the_message_and_the_prompt_keeps_asking) {
  FakeTerminal terminal;
  terminal.press(kEnter);
  terminal.type("a");
  terminal.press(kBackspace);
  terminal.press(kEnter);
  terminal.type("x");
  terminal.press(kEnter);
  // Collects the lines in the order the check sees them. The lambda holds it by reference, so it
  // has to outlive the run.
  std::vector<std::string> offered;
  const auto answer = TextPrompt{
      .label = "Company ID", .check = [&](const std::string& line) -> Status {
        offered.push_back(line);
        if (line.empty()) return fail("Company ID required");
        return {};
      }}.run(terminal);

  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "x");
  // One entry per Enter: typing and Backspace do not call the check.
  EXPECT_EQ(offered, (std::vector<std::string>{"", "", "x"}));
  EXPECT_EQ(terminal.screens()[1], "Company ID required\nCompany ID:");
  EXPECT_EQ(terminal.screens()[2], "Company ID required\nCompany ID: a");  // until the next Enter
  EXPECT_EQ(terminal.screen(), "Company ID: x");
}

TEST(TextPrompt, a_masked_prompt_shows_a_star_per_character_and_clears_a_refused_line) {
  FakeTerminal terminal;
  terminal.type("quor416");
  terminal.press(kEnter);
  terminal.type("pässw");
  terminal.press(kBackspace);
  terminal.press(kEnter);
  const auto answer = TextPrompt{.label = "New password",
                                 .check = [](const std::string& line) -> Status {
                                   if (line == "quor416")
                                     return fail("Password cannot be the default unsafe password.");
                                   return {};
                                 },
                                 .mask = '*'}
                          .run(terminal);

  ASSERT_TRUE(answer);
  // Backspace took the w, which leaves four characters in five bytes, and so four stars at the
  // end.
  EXPECT_EQ(*answer, "päss");
  EXPECT_EQ(terminal.screens()[7], "New password: *******");
  // The eighth key, Enter, is refused: the stars go and the next line starts empty.
  EXPECT_EQ(terminal.screens()[8], "Password cannot be the default unsafe password.\nNew password:");
  // "ä" is two keys of one byte each (8 to 13 type "pässw"), and one star.
  EXPECT_EQ(terminal.screens()[14], "Password cannot be the default unsafe password.\nNew password: *****");
  EXPECT_EQ(terminal.screen(), "New password: ****");
  // Searches the raw output, so that text drawn and wiped again would be found too.
  EXPECT_EQ(terminal.written().find("quor"), std::string::npos);
  EXPECT_EQ(terminal.written().find("äss"), std::string::npos);
}

TEST(TextPrompt, ctrl_c_and_the_end_of_input_end_it_with_an_error_and_the_terminal_restored) {
  const struct {
    std::vector<std::string> keys;
    const char* error;
  } cases[] = {
      {{"a", kCtrlC, kEnter}, "^C"},
      {{"a", kCtrlD, kEnter}, "^D"},
      {{"a"}, "^D"},
  };
  for (const auto& c : cases) {
    FakeTerminal terminal(c.keys);
    const auto answer = TextPrompt{.label = "New password", .mask = '*'}.run(terminal);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    // Unlike the list, which wipes its items, the prompt leaves its input line standing, here with
    // one star for the a.
    EXPECT_EQ(terminal.screen(), "New password: *");
    EXPECT_TRUE(terminal.written().ends_with("\n"));
    EXPECT_FALSE(terminal.inRawMode());
  }

  FakeTerminal none({"a", kEnter});
  none.interactive = false;
  const auto answer = TextPrompt{.label = "Company ID"}.run(none);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kNoTerminal);
  EXPECT_EQ(none.written(), "");
}

TEST(TextPrompt, a_line_longer_than_the_screen_wraps_and_is_redrawn_in_place) {
  FakeTerminal terminal;
  terminal.width = 10;
  // Enter on the empty line brings up the 33-character message, which takes four rows of ten
  // columns and stays above the input while the prompt goes on.
  terminal.press(kEnter);
  terminal.type("abcdefghijklmn");
  // Takes the 14 letters down to 7. With the 7 columns of "Label: " the input shrinks from 21
  // columns (three rows) through exactly 20 to 14 (two rows), so a redraw also has to clear rows
  // it no longer uses.
  for (int i = 0; i < 7; ++i) terminal.press(kBackspace);
  terminal.press(kEnter);
  const auto answer = TextPrompt{
      .label = "Label", .check = [](const std::string& line) -> Status {
        if (line.empty()) return fail("a message longer than ten columns");
        return {};
      }}.run(terminal);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "abcdefg");
  EXPECT_EQ(terminal.screens()[15], "a message\nlonger tha\nn ten colu\nmns\nLabel: abc\ndefghijklm\nn");
  // Key 18 is the third Backspace: 7 + 11 columns fit in two rows, and the row that held the n is
  // gone.
  EXPECT_EQ(terminal.screens()[18], "a message\nlonger tha\nn ten colu\nmns\nLabel: abc\ndefghijk");
  EXPECT_EQ(terminal.screen(), "Label: abc\ndefg");
}

}  // namespace
}  // namespace zelkctl
