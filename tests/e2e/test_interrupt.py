"""An interrupt or termination of the real tool while it waits on an outside program: the cleanup handlers'
three log lines on standard error, in order, and status 1; the program it was waiting on started with
default signal handling."""

import json
import re

import pytest

# Stands in for `file`, which the start-up detection runs first: notes that it started and how its
# signals were set up, then hangs (the tool would give up on it after 5 seconds).
SLOW_FILE = """
grep -E '^Sig(Blk|Ign):' /proc/$$/status > /run/sandbox/log/file-signals.tmp
mv /run/sandbox/log/file-signals.tmp /run/sandbox/log/file-signals
exec sleep 60
"""

# Runs inside the sandbox: starts the tool, waits until the slow `file` runs, sends the signal, and prints
# what happened as JSON.
INTERRUPT = r"""
import json, os, signal, subprocess, sys, time
tool, name = sys.argv[1], sys.argv[2]
marker = "/run/sandbox/log/file-signals"
process = subprocess.Popen([tool, "stop"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
deadline = time.monotonic() + 30
while not os.path.exists(marker) and process.poll() is None and time.monotonic() < deadline:
    time.sleep(0.01)
process.send_signal(getattr(signal, name))
out, err = process.communicate(timeout=30)
print(json.dumps({"status": process.returncode, "stdout": out.decode(), "stderr": err.decode()}))
"""

HANDLER_LINES = [
    "Shutting down report monitor timer...",
    "Disconnecting any cached MQTT clients...",
    "Disconnecting Kelvrane MQTT client...",
]


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_signal_runs_the_cleanup_handlers_and_ends_with_status_1(sandbox, zelkctl, signal_name):
    sandbox.fake_program("file", SLOW_FILE)

    result = sandbox.run(["/usr/bin/python3", "-c", INTERRUPT, zelkctl, signal_name], timeout=60)

    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["status"] == 1
    assert outcome["stdout"] == ""
    lines = outcome["stderr"].splitlines()
    assert len(lines) == 3, outcome["stderr"]
    for line, message in zip(lines, HANDLER_LINES):
        assert re.fullmatch(r'time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg="' + re.escape(message) + '"',
                            line), line


def test_outside_programs_start_with_no_signal_blocked_or_ignored(sandbox, zelkctl):
    sandbox.fake_program("file", SLOW_FILE)

    result = sandbox.run(["/usr/bin/python3", "-c", INTERRUPT, zelkctl, "SIGTERM"], timeout=60)

    assert json.loads(result.stdout)["status"] == 1
    masks = dict(line.split(":\t") for line in (sandbox.directory / "log/file-signals").read_text().splitlines())
    interrupt_and_term = (1 << (2 - 1)) | (1 << (15 - 1))
    assert int(masks["SigBlk"], 16) == 0
    assert int(masks["SigIgn"], 16) & interrupt_and_term == 0
