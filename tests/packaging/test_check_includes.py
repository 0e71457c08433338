"""scripts/check-includes.py, run by scripts/lint.sh, fails when the tool's modules include each other: a
module is a file stem, and it depends on the modules whose headers its files include; a unit test sits above
what it tests. A tree without a cycle passes and is printed in layers; a cycle of two or three modules fails, named
with the includes that make it."""

import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"

# A small tool: a bottom layer (layout), what uses it (session, with a test that includes run.hpp, the
# top), and the top. Includes of other directories and of a module's own header do not count.
CLEAN = {
    "layout.hpp": '#pragma once\n#include "common/text.hpp"\n',
    "layout.cpp": '#include "zelkctl/layout.hpp"\n#include <string>\n',
    "session.hpp": '#pragma once\n#include "zelkctl/layout.hpp"\n',
    "session.cpp": '#include "zelkctl/session.hpp"\n// #include "zelkctl/run.hpp" in a comment\n',
    "run.hpp": '#pragma once\n',
    "run.cpp": '#include "zelkctl/run.hpp"\n#include "session.hpp"\n',
    "run_test.cpp": '#include "zelkctl/run.hpp"\n#include "zelkctl/session.hpp"\n#include "tests/support/x.hpp"\n',
}


def tree(tmp_path, files):
    directory = tmp_path / "src" / "zelkctl"
    directory.mkdir(parents=True)
    for name, text in files.items():
        (directory / name).write_text(text)
    return directory


def check(directory, *flags):
    return subprocess.run(["/usr/bin/python3", str(SCRIPT), *flags, str(directory)], capture_output=True, text=True,
                          timeout=60)


def test_a_tree_without_cycles_passes_and_is_printed_in_layers(tmp_path):
    done = check(tree(tmp_path, CLEAN))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == ["  0: layout", "  1: session", "  2: run"]


def test_layers_prints_one_module_a_line_from_the_top_and_still_fails_on_a_cycle(tmp_path):
    # The form ARCHITECTURE.md's layer picture is compared with: "<layer> <module>", top layer first, by
    # name within a layer.
    done = check(tree(tmp_path / "clean", {**CLEAN, "options.hpp": "#pragma once\n"}), "--layers")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["2 run", "1 session", "0 layout", "0 options"]

    done = check(tree(tmp_path / "cycle", {**CLEAN, "layout.hpp": '#include "zelkctl/session.hpp"\n'}), "--layers")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines()[0] == "check-includes: modules including each other: layout -> session -> layout"


@pytest.mark.parametrize("added, cycle, because", [
    # A header of the bottom layer includes one above it.
    ({"layout.hpp": '#pragma once\n#include "zelkctl/session.hpp"\n'}, "layout -> session -> layout",
     ["layout.hpp includes session.hpp", "session.hpp includes layout.hpp"]),
    # Three modules round, one include written beside the file.
    ({"layout.cpp": '#include "zelkctl/layout.hpp"\n#include "run.hpp"\n'}, "layout -> run -> session -> layout",
     ["layout.cpp includes run.hpp", "run.cpp includes session.hpp", "session.hpp includes layout.hpp"]),
])
def test_a_cycle_fails_named_with_the_includes_that_make_it(tmp_path, added, cycle, because):
    done = check(tree(tmp_path, {**CLEAN, **added}))
    assert done.returncode == 1
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[0] == f"check-includes: modules including each other: {cycle}"
    assert sorted(line.strip() for line in lines[1:-1]) == because
    assert lines[-1].startswith("check-includes: 1 include cycle(s) among the modules of ")


def test_a_unit_test_may_use_modules_above_its_own(tmp_path):
    # session_test.cpp drives session through run, which includes session: no cycle, tests are on top.
    done = check(tree(tmp_path, {**CLEAN, "session_test.cpp": '#include "zelkctl/run.hpp"\n'}))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == ["  0: layout", "  1: session", "  2: run"]


def test_every_cycle_is_named(tmp_path):
    done = check(tree(tmp_path, {**CLEAN, "layout.hpp": '#include "zelkctl/session.hpp"\n',
                                 "a.hpp": '#include "zelkctl/b.hpp"\n', "b.hpp": '',
                                 "b.cpp": '#include "zelkctl/a.hpp"\n'}))
    assert done.returncode == 1
    named = [line for line in done.stderr.splitlines() if "including each other" in line]
    assert named == ["check-includes: modules including each other: a -> b -> a",
                     "check-includes: modules including each other: layout -> session -> layout"]
