"""Bash completion of zelkctl (packaging/zelkctl.bash-completion), asked the way bash asks it: the file is
sourced into a real bash, the function that `complete -p zelkctl` names is called with COMP_WORDS and
COMP_CWORD set, and COMPREPLY is the answer.

Run by ctest (test `completion`), or by hand: /usr/bin/python3 -m pytest -q tests/packaging
"""

import os
import subprocess
from pathlib import Path

import pytest

COMPLETION = Path(__file__).resolve().parents[2] / "packaging" / "zelkctl.bash-completion"

ASK = r'''
source "$1"
shift
compspec=$(complete -p zelkctl) || exit 3
function=${compspec#*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" zelkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(*words):
    """The completions bash offers for the last word of `words` (which starts with "zelkctl")."""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", ASK, "ask", str(COMPLETION), *words],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return sorted(line for line in done.stdout.splitlines() if line)


INSTALL_OPTIONS = ["-h", "--help", "-b", "--bootstrap", "-s", "--stage", "-I", "--integration", "-t", "--no-start",
                   "-p", "--platform", "-n", "--network-configurer", "-d", "--install-dir", "-i",
                   "--install-version", "-f", "--identifier-filepath", "-c", "--company-id", "-u", "--unique-id",
                   "-P", "--password"]


@pytest.mark.parametrize("words, expected", [
    (["zelkctl", ""], ["--help", "-h", "change-password", "install", "start", "stop", "uninstall", "version"]),
    (["zelkctl", "st"], ["start", "stop"]),
    (["zelkctl", "ch"], ["change-password"]),
    (["zelkctl", "install", "-"], sorted(INSTALL_OPTIONS)),
    (["zelkctl", "install", "--i"], ["--identifier-filepath", "--install-dir", "--install-version", "--integration"]),
    (["zelkctl", "install", "-s", "--no-"], ["--no-start"]),
    (["zelkctl", "change-password", "-"], sorted(["-h", "--help", "-d", "--install-dir", "-t", "--no-start", "-P",
                                                  "--password"])),
    (["zelkctl", "version", "-"], ["--help", "-h"]),
    (["zelkctl", "uninstall", "--"], ["--help"]),
    # Values that are free text get nothing.
    (["zelkctl", "install", "-P", ""], []),
    (["zelkctl", "install", "--company-id", ""], []),
    (["zelkctl", "change-password", "--password", ""], []),
    # An unknown command gets nothing.
    (["zelkctl", "frobnicate", "-"], []),
])
def test_commands_and_options(words, expected):
    assert complete(*words) == expected


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "opt").mkdir()
    (tmp_path / "other").mkdir()
    (tmp_path / "bootstrap.json").write_text("{}")
    (tmp_path / "identifier.json").write_text("{}")
    return tmp_path


@pytest.mark.parametrize("words, expected", [
    # -d completes directories only, for both commands and every spelling.
    (["zelkctl", "install", "-d", "{t}/"], ["{t}/opt", "{t}/other"]),
    (["zelkctl", "install", "--install-dir", "{t}/o"], ["{t}/opt", "{t}/other"]),
    (["zelkctl", "install", "--install-dir", "=", "{t}/op"], ["{t}/opt"]),
    (["zelkctl", "change-password", "-d", "{t}/"], ["{t}/opt", "{t}/other"]),
    # -b and -f complete files (and directories on the way to them).
    (["zelkctl", "install", "-b", "{t}/b"], ["{t}/bootstrap.json"]),
    (["zelkctl", "install", "--bootstrap", "{t}/"],
     ["{t}/bootstrap.json", "{t}/identifier.json", "{t}/opt", "{t}/other"]),
    (["zelkctl", "install", "-f", "{t}/i"], ["{t}/identifier.json"]),
    (["zelkctl", "install", "--identifier-filepath", "=", "{t}/i"], ["{t}/identifier.json"]),
    # change-password has no -b.
    (["zelkctl", "change-password", "-b", "{t}/"], []),
])
def test_paths(tree, words, expected):
    words = [w.format(t=tree) for w in words]
    assert complete(*words) == sorted(e.format(t=tree) for e in expected)


def test_the_installed_file_registers_for_zelkctl_only():
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", 'source "$1"; complete -p', "x", str(COMPLETION)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert [line.split()[-1] for line in done.stdout.splitlines()] == ["zelkctl"]
    assert os.access(COMPLETION, os.R_OK)
