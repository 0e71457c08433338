"""Runs that must not leave the device without its agent: a second run while one holds the device, a hang-up
(a dropped SSH session) during an upgrade, and an upgrade killed outright and put right by the next run."""

import json

import pytest

from expected import agent_tree
from test_install import OLD_PASSWORD, RESTORING, restored
from test_interrupt import assert_handler_lines, interrupt, script_at_marker

LOCK = "/run/lock/zelkctl.lock"

# Runs inside the sandbox: holds the run lock as another zelkctl run would (its pid written in the file), runs
# each command line while holding it, and prints the outcomes as JSON.
HOLD_LOCK = r"""
import fcntl, json, os, subprocess, sys
lock_path, command_lines = json.loads(sys.argv[1])
with open(lock_path, "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    lock.write(f"{os.getpid()}\n")
    lock.flush()
    outcomes = []
    for args in command_lines:
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        outcomes.append({"status": result.returncode, "stdout": result.stdout, "stderr": result.stderr})
    print(json.dumps({"holder": os.getpid(), "outcomes": outcomes}))
"""


def test_a_second_run_ends_at_once_naming_the_holder_and_touches_nothing(sandbox, zelkctl):
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    before = sandbox.snapshot("/opt", "/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",))
    calls_before = len(sandbox.calls())
    commands = [[zelkctl, "install", "-i", "4.1.40"], [zelkctl, "change-password", "-d", "/opt", "-P", "x"],
                [zelkctl, "uninstall"], [zelkctl, "start"], [zelkctl, "stop"], [zelkctl, "version"]]

    result = sandbox.run(["/usr/bin/python3", "-c", HOLD_LOCK, json.dumps([LOCK, commands])], timeout=120)

    assert result.returncode == 0, result.stderr
    held = json.loads(result.stdout)
    busy = (f"Another zelkctl run (pid {held['holder']}) is changing this device; try again when it has "
            "finished.\n")
    for args, outcome in zip(commands[:-1], held["outcomes"]):
        assert (outcome["status"], outcome["stdout"], outcome["stderr"]) == (1, busy, ""), args
    assert held["outcomes"][-1]["status"] == 0  # version takes no lock
    # Not even the init-system probe ran, except for `version`, which detects as always.
    assert [call["program"] for call in sandbox.calls()[calls_before:]] == ["file"]
    assert sandbox.snapshot("/opt", "/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",)) == before
    assert sandbox.service()["ActiveState"] == "active"


def connected_agent(sandbox):
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)
    sandbox.wait_for_agent(connected=True)


def stalled_upgrade(sandbox, zelkctl, signals):
    """Signals an upgrade of a running agent, connected to the broker, while the new program's download stalls
    halfway."""
    connected_agent(sandbox)
    before = agent_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)
    outcome = interrupt(sandbox, [zelkctl, "install", "-i", "4.1.41", "-t"], "/run/sandbox/log/requests.jsonl",
                        release.program_path, signals)
    return before, outcome


@pytest.mark.parametrize("signal_name", ["SIGHUP", "SIGINT", "SIGTERM"])
def test_a_signal_during_an_upgrade_puts_the_previous_agent_back_running_then_status_1(sandbox, zelkctl,
                                                                                       signal_name):
    before, outcome = stalled_upgrade(sandbox, zelkctl, [signal_name])

    assert outcome["status"] == 1, outcome
    assert_handler_lines(outcome["stderr"])
    assert "Issue installing Zelk: Issue downloading zelk binary: " in outcome["stdout"], outcome
    assert outcome["stdout"].endswith("\n" + RESTORING), outcome["stdout"]
    assert agent_tree(sandbox) == restored(before)
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    assert list(sandbox.path("/tmp").iterdir()) == []  # backups and state gone once restored
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]


def test_an_upgrade_killed_outright_is_put_back_by_the_next_start(sandbox, zelkctl):
    before, outcome = stalled_upgrade(sandbox, zelkctl, ["SIGKILL"])
    assert outcome["status"] == -9
    assert agent_tree(sandbox) != restored(before)  # the new tree, half written
    state = json.loads(sandbox.text("/tmp/zelk.upgrade.state"))
    assert (state["command"], state["step"], state["install_dir"]) == ("install", "installing", "/opt")

    result = sandbox.run([zelkctl, "start"])

    assert result.stdout == ("Found an interrupted zelk upgrade; putting the previous installation back from "
                             "'/tmp/zelk_backup.tar'.\nSuccess.\n"), result.stdout
    assert result.returncode == 0
    assert agent_tree(sandbox) == restored(before)
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    assert list(sandbox.path("/tmp").iterdir()) == []
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]


# Runs inside the sandbox: starts an upgrade whose standard output is a pipe, waits until the download stalls,
# closes the reading end (as a dropped session does), sends SIGHUP and reports how the tool ended.
HANG_UP_ON_A_CLOSED_PIPE = script_at_marker("DEVNULL", r"""
process.stdout.close()
process.send_signal(signal.SIGHUP)
print(json.dumps({"running": still_running, "status": process.wait(timeout=60)}))
""")


def test_a_hang_up_with_standard_output_gone_still_puts_the_previous_agent_back(sandbox, zelkctl):
    connected_agent(sandbox)
    before = agent_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)
    arguments = [[zelkctl, "install", "-i", "4.1.41", "-t"], "/run/sandbox/log/requests.jsonl", release.program_path]

    result = sandbox.run(["/usr/bin/python3", "-c", HANG_UP_ON_A_CLOSED_PIPE, json.dumps(arguments)], timeout=120)

    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome == {"running": True, "status": 1}
    assert agent_tree(sandbox) == restored(before)
    assert sandbox.service()["ActiveState"] == "active"
    assert list(sandbox.path("/tmp").iterdir()) == []
