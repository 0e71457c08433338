"""An interrupt or termination of the real tool while it is busy: the cleanup handlers' three log lines on
standard error (the logging facade's default output), in order, and status 1; further signals change
nothing; a run that ends by itself logs none of them; programs the tool starts get default signal handling."""

import json
import re

import pytest

HANDLER_LINES = [
    "Shutting down report monitor timer...",
    "Disconnecting any cached MQTT clients...",
    "Disconnecting Kelvrane MQTT client...",
]

def script_at_marker(stderr, then):
    """Python source that runs inside the sandbox with [tool_args, marker, text, ...] as JSON in its argument:
    starts the tool with its standard output on a pipe (standard error: subprocess.`stderr`), waits at most
    30 seconds until the file `marker` holds `text` or the tool ends, notes in `still_running` whether the
    tool still runs, and goes on with `then` (the arguments after `text` are in `rest`)."""
    return r"""
import json, os, signal, subprocess, sys, time
tool_args, marker, text, *rest = json.loads(sys.argv[1])
process = subprocess.Popen(tool_args, stdout=subprocess.PIPE, stderr=subprocess.""" + stderr + r""")

def marked():
    try:
        with open(marker) as f:
            return text in f.read()
    except FileNotFoundError:
        return False

deadline = time.monotonic() + 30
while not marked() and process.poll() is None and time.monotonic() < deadline:
    time.sleep(0.01)
still_running = process.poll() is None
""" + then


# Sends the signals back to back once the marker holds the text, and prints what happened as JSON.
INTERRUPT = script_at_marker("PIPE", r"""
for name in rest[0]:
    process.send_signal(getattr(signal, name))
out, err = process.communicate(timeout=30)
print(json.dumps({"running": still_running, "status": process.returncode, "stdout": out.decode(),
                  "stderr": err.decode()}))
""")

# Stands in for `file`, which the start-up detection runs first: notes how its signals were set up, then
# hangs (the tool would give up on it after 5 seconds). The shell reads its own signal masks with builtins
# only: while it waits for a child such as grep, dash blocks every signal for a moment, and a child reading
# /proc/$$/status could catch it doing so.
SLOW_FILE = """
while read -r name value; do
  case $name in SigBlk:|SigIgn:) printf '%s\t%s\n' "$name" "$value" ;; esac
done < /proc/$$/status > /run/sandbox/log/file-signals.tmp
mv /run/sandbox/log/file-signals.tmp /run/sandbox/log/file-signals
exec sleep 60
"""


def interrupt(sandbox, tool_args, marker, text, signals):
    result = sandbox.run(["/usr/bin/python3", "-c", INTERRUPT, json.dumps([tool_args, marker, text, signals])],
                         timeout=90)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["running"], f"the tool ended before it was signalled: {outcome}"
    return outcome


def assert_handler_lines(stderr):
    lines = stderr.splitlines()
    assert len(lines) == len(HANDLER_LINES), stderr
    for line, message in zip(lines, HANDLER_LINES):
        pattern = r'time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg="' + re.escape(message) + '"'
        assert re.fullmatch(pattern, line), line


def interrupt_stalled_install(sandbox, zelkctl, signals):
    """Signals an install that waits on the download of the agent program, which stalls halfway."""
    sandbox.init_system("systemd")
    release = sandbox.publish_release("4.1.40", program_stall=True)
    return interrupt(sandbox, [zelkctl, "install", "-c", "ACME", "-u", "U-7", "-i", "4.1.40", "-t"],
                     "/run/sandbox/log/requests.jsonl", release.program_path, signals)


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_signal_during_a_stalled_download_runs_the_three_handlers_and_ends_with_status_1(sandbox, zelkctl,
                                                                                          signal_name):
    outcome = interrupt_stalled_install(sandbox, zelkctl, [signal_name])

    assert outcome["status"] == 1
    assert_handler_lines(outcome["stderr"])
    # The install was cut short where it stood: nothing after the download was done or printed.
    assert outcome["stdout"].startswith("Using 'prod' env...\nInstalling zelk to '/opt/zelk/'...\n"), outcome
    assert "Success." not in outcome["stdout"]
    assert not sandbox.path("/opt/zelk/conf/bootstrap.json").exists()


def test_further_signals_while_the_handlers_run_neither_repeat_nor_shorten_them(sandbox, zelkctl):
    outcome = interrupt_stalled_install(sandbox, zelkctl, ["SIGINT", "SIGINT", "SIGTERM", "SIGINT"])

    assert outcome["status"] == 1
    assert_handler_lines(outcome["stderr"])


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_signal_while_an_outside_program_runs_ends_the_tool_which_started_it_with_default_signals(
        sandbox, zelkctl, signal_name):
    sandbox.fake_program("file", SLOW_FILE)

    outcome = interrupt(sandbox, [zelkctl, "stop"], "/run/sandbox/log/file-signals", "SigIgn", [signal_name])

    assert (outcome["status"], outcome["stdout"]) == (1, "")
    assert_handler_lines(outcome["stderr"])
    masks = dict(line.split(":\t") for line in (sandbox.directory / "log/file-signals").read_text().splitlines())
    interrupt_and_term = (1 << (2 - 1)) | (1 << (15 - 1))
    assert int(masks["SigBlk"], 16) == 0
    assert int(masks["SigIgn"], 16) & interrupt_and_term == 0


@pytest.mark.parametrize("args,status", [
    pytest.param(["version"], 0, id="success"),
    pytest.param(["--help"], 0, id="help"),
    pytest.param(["start"], 1, id="failure"),
])
def test_a_run_that_ends_by_itself_logs_no_handler_line(sandbox, zelkctl, args, status):
    result = sandbox.run([zelkctl, *args])

    assert result.returncode == status, result.stdout
    assert result.stderr == ""
