"""The manual page (doc/zelkctl.8) renders without groff warnings and names every command and option that
the program's own usage texts list. ZELKCTL is the program (ctest sets it); without it the option check
fails rather than skips."""

import os
import re
import subprocess
from pathlib import Path

import pytest

MANPAGE = Path(__file__).resolve().parents[2] / "doc" / "zelkctl.8"


def rendered():
    done = subprocess.run(["man", "--warnings", "-l", str(MANPAGE)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MANPAGER": "cat"})
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


def usage(*args):
    program = os.environ.get("ZELKCTL")
    if not program:
        pytest.fail("ZELKCTL is not set: run through ctest or set it to the built program", pytrace=False)
    done = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_renders_without_warnings():
    text, warnings = rendered()
    assert warnings == ""
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT",
                    "EXAMPLES"]:
        assert re.search(rf"^{section}$", text, re.M), section


@pytest.mark.parametrize("command", [[], ["install"], ["change-password"], ["uninstall"], ["start"], ["stop"],
                                     ["version"]])
def test_every_command_and_option_of_the_usage_texts(command):
    text, _ = rendered()
    listed = usage(*command)
    commands = re.findall(r"^  ([a-z][a-z-]+)\s", listed.split("Commands:")[1], re.M) if "Commands:" in listed else []
    options = re.findall(r"^  (?:-(\w)\s+)?--([a-z-]+)", listed, re.M)
    assert options, listed
    for name in commands:
        assert re.search(rf"^\s+{re.escape(name)}\b", text, re.M), f"command {name} is not described"
    for short, long in options:
        assert f"--{long}" in text, f"option --{long} is missing"
        if short:
            assert re.search(rf"-{short}, --{long}", text), f"-{short}, --{long} is missing"


def test_files_and_environment():
    text, _ = rendered()
    for name in ["conf.json", "bootstrap.json", "identifier.json", "/etc/systemd/system/zelk.service",
                 "zelk_backup.tar", "zelk.service.backup", "zelk.config.backup", "zelkctl.lock", "TMPDIR",
                 "ZELK_CONFIG_ENCRYPTION_KEY"]:
        assert name in text, name
