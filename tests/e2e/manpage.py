"""The examples of the manual page (doc/zelkctl.8), as a reader sees them, for tests that run them."""

from pathlib import Path

MANPAGE = Path(__file__).resolve().parents[2] / "doc" / "zelkctl.8"


def example(following: str) -> str:
    """The text of the first example (.EX to .EE) after the text `following` in the manual page, with the
    escapes it uses (\\-, \\(aq, \\e) read as the rendered page shows them."""
    text = MANPAGE.read_text()
    start = text.index(".EX\n", text.index(following)) + len(".EX\n")
    body = text[start:text.index(".EE\n", start)]
    return body.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
