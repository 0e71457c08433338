#pragma once

// The two terminal widgets of the interactive questions: a selection list and a one-line text prompt. Each
// holds the terminal in raw mode only while it runs and gives it back as it found it on every path. A user's
// interrupt (Ctrl-C) ends a widget with the error "^C", the end of input (Ctrl-D) with "^D".
//
// What a widget draws: its label line and its lines below, redrawn in place while keys arrive; once
// answered, they give way to one line "<label>: <answer>".

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "zelkctl/terminal.hpp"

namespace zelkctl {

inline constexpr const char* kInterrupted = "^C";
inline constexpr const char* kEndOfInput = "^D";

// The chosen item of a selection list: its position (from 0) and its text.
struct Selection {
  std::size_t index = 0;
  std::string text;

  bool operator==(const Selection&) const = default;
};

// A list of items under a label, `visible` at a time (scrolling), the cursor on the first item. The arrow
// keys, j/k and Ctrl-N/Ctrl-P move the cursor; Enter chooses.
struct SelectList {
  std::string label = {};
  std::vector<std::string> items = {};
  std::size_t visible = 5;

  Result<Selection> run(Terminal& terminal) const;
};

// Refuses an answer with an error whose text is shown, or accepts it.
using AnswerCheck = std::function<Status(const std::string& answer)>;

// A label and one line of input, edited at its end: Backspace removes the last character, Ctrl-U the whole
// line. Enter offers the line to `check` (every line is taken without one); a refused line is not taken:
// the check's message is shown above the input while the prompt keeps asking. With `mask`, every typed
// character is shown as that character, and a refused line is cleared, since it cannot be edited unseen.
struct TextPrompt {
  std::string label = {};
  AnswerCheck check = {};
  std::optional<char> mask = std::nullopt;

  Result<std::string> run(Terminal& terminal) const;
};

}  // namespace zelkctl
