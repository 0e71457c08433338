"""What a user sees on a terminal: a small screen that applies what a program wrote to its pseudo-terminal.

It knows the part of a VT100 that terminal prompts use: printable text with line wrap at the screen's width
(a full line waits for the next character before it wraps), carriage return, line feed, backspace, bell,
cursor up ("ESC [ n A") and clear to the end of the screen or of the line ("ESC [ J", "ESC [ K"). Anything
else raises, so a test never passes on a screen it misread. The screen has no height: nothing scrolls away.
"""

import re

_SEQUENCE = re.compile(r"\x1b\[([0-9]*)([AJK])")


class UnknownSequence(AssertionError):
    pass


class Screen:
    def __init__(self, columns: int = 80):
        self.columns = columns
        self._rows = [[]]
        self._row = 0
        self._column = 0  # `columns` while a full line waits to wrap

    def feed(self, text: str) -> "Screen":
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                match = _SEQUENCE.match(text, i)
                if not match:
                    raise UnknownSequence(f"unknown control sequence {text[i:i + 12]!r}")
                self._control(match.group(1), match.group(2))
                i = match.end()
                continue
            if c == "\r":
                self._column = 0
            elif c == "\n":
                self._row += 1
            elif c == "\b":
                self._column = max(0, min(self._column, self.columns - 1) - 1)
            elif c == "\a":
                pass
            elif ord(c) < 0x20 or c == "\x7f":
                raise UnknownSequence(f"unexpected control character {c!r}")
            else:
                self._put(c)
            i += 1
        return self

    def _control(self, parameter: str, final: str) -> None:
        count = int(parameter or "0")
        if final == "A":
            self._row = max(0, self._row - max(count, 1))
            self._column = min(self._column, self.columns - 1)
        elif final == "J" and count == 0:
            self._line()[self._column:] = []
            del self._rows[self._row + 1:]
        elif final == "K" and count == 0:
            self._line()[self._column:] = []
        else:
            raise UnknownSequence(f"unsupported control sequence ESC [{parameter}{final}")

    def _line(self) -> list:
        while len(self._rows) <= self._row:
            self._rows.append([])
        return self._rows[self._row]

    def _put(self, c: str) -> None:
        if self._column >= self.columns:
            self._row += 1
            self._column = 0
        line = self._line()
        line.extend(" " * (self._column + 1 - len(line)))
        line[self._column] = c
        self._column += 1

    def text(self) -> str:
        """The screen's lines without trailing blanks, empty lines at the end left out."""
        lines = ["".join(row).rstrip(" ") for row in self._rows]
        while lines and not lines[-1]:
            lines.pop()
        return "\n".join(lines)


def seen(output: str, columns: int = 80) -> str:
    """The screen text after `output` was written to a fresh terminal."""
    return Screen(columns).feed(output).text()
