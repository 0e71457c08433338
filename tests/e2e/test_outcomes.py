"""The manual page's script that tells a failed install's outcomes apart, run as printed there against real
outcomes of the real tool: an upgrade that works, one that fails and puts the previous agent back, and one
whose restore fails too and keeps the previous installation in a backup."""

import json
import re
import signal
import stat

import pytest

import manpage
import releases
from faults import (COMPANY, JOURNAL, KEPT_STAGED, NEW, OLD, OLD_PASSWORD, STAGED, TMP, UNIQUE_ID,
                    assert_new_connected, assert_previous_back, owned, prepare_device, publish_new)
from sandbox import wait_until

BOOTSTRAP = f"{TMP}/bootstrap.json"
RECORD = "/var/lib/zelkctl/last-run.json"
KEYS = ["command", "outcome", "status", "pid", "started", "ended", "install_dir", "release_before", "release_after",
        "message", "kept"]


def outcome_record(sandbox) -> dict:
    """The outcome record, checked for what every reader relies on: its keys in order, readable by all and
    writable by root only."""
    info = sandbox.path(RECORD).lstat()
    assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o644 and info.st_uid == 0
    record = json.loads(sandbox.text(RECORD))
    assert list(record) == KEYS, record
    return record


def outcome_script(zelkctl: str) -> str:
    script = manpage.example("For example, in a script that reads the outcome record")
    command = 'zelkctl install -b /root/bootstrap.json -P "$password"'
    assert command in script, script
    return script.replace(command, command.replace("zelkctl", zelkctl, 1).replace("/root/bootstrap.json", BOOTSTRAP))


def _works(sandbox):
    publish_new(sandbox)
    return OLD_PASSWORD, None


def _never_connects(sandbox):
    # The broker knows only the old password: the new agent never gets in, and the tool puts the old one back.
    publish_new(sandbox)
    return "not-the-broker's", None


def _cannot_download(sandbox):
    # The new release cannot be downloaded: the staged install fails before it stops the running agent.
    sandbox.publish_release(NEW, program_status=404)
    return OLD_PASSWORD, None


def _restore_fails(sandbox):
    # By the time the new agent's service is enabled (and fails to be), the installation directory has become
    # read-only: the previous tree cannot be switched back, and stays staged.
    publish_new(sandbox)
    sandbox.systemctl_behaviour(enable={"outcome": "block", "times": 1})

    def spoil():
        sandbox.read_only("/opt")
        sandbox.release("enable")
    return OLD_PASSWORD, ("enable", spoil)


@pytest.mark.parametrize("arrange,told,recorded", [
    pytest.param(_works, "upgraded\n", {"outcome": "succeeded", "status": 0, "release_after": NEW, "message": None,
                                        "kept": []}, id="upgraded"),
    pytest.param(_cannot_download, "failed, nothing changed\n",
                 {"outcome": "failed-unchanged", "status": 1, "release_after": OLD, "kept": []}, id="unchanged"),
    pytest.param(_never_connects, "failed, previous agent back and running\n",
                 {"outcome": "failed-restored", "status": 1, "release_after": OLD, "kept": []}, id="restored"),
    pytest.param(_restore_fails, "failed, previous installation kept in a backup\n",
                 {"outcome": "failed-kept", "status": 1, "kept": [STAGED]}, id="kept"),
])
def test_the_manual_pages_script_tells_each_outcome(sandbox, zelkctl, arrange, told, recorded):
    prepare_device(sandbox)
    device = owned(sandbox)
    sandbox.path(BOOTSTRAP).write_text(releases.bootstrap_text("/opt", NEW, company_id=COMPANY,
                                                               identifier_filepath="/opt/identifier.json"))
    password, pause = arrange(sandbox)
    script = sandbox.path(f"{TMP}/outcome.sh")
    script.write_text(outcome_script(zelkctl))

    command = ["/bin/sh", f"{TMP}/outcome.sh"]
    env = {"password": password}
    if pause is None:
        result = sandbox.run(command, env=env, cwd=TMP, timeout=120)
    else:
        verb, spoil = pause
        running = sandbox.launch(command, env=env, cwd=TMP)
        wait_until(lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists(), f"the blocked {verb}",
                   command=running)
        spoil()
        result = running.wait(120)

    log = sandbox.text(f"{TMP}/install.log")
    assert (result.stdout, result.returncode) == (told, 0), log
    if told == "upgraded\n":
        assert log.endswith("Success.\n"), log
        assert_new_connected(sandbox, NEW)
    elif "nothing changed" in told:
        assert "Restoring" not in log and "Starting Zelk" not in log, log
        assert sandbox.service()["ActiveState"] == "active"
    elif "running" in told:
        assert re.search(r"^Restoring previous zelk version\.\.\.$", log, re.M), log
        assert_previous_back(sandbox, device, log)
    else:
        assert KEPT_STAGED in log, log
        assert sandbox.path(f"{STAGED}/zelk").exists() and sandbox.path(JOURNAL).exists(), log
    assert UNIQUE_ID in sandbox.text("/opt/identifier.json")

    # The outcome record says the same to a program.
    record = outcome_record(sandbox)
    assert {key: record[key] for key in recorded} == recorded, record
    assert (record["command"], record["install_dir"], record["release_before"]) == ("install", "/opt", OLD), record
    assert record["started"] <= record["ended"], record
    if record["status"] != 0:
        assert record["message"] and record["message"] in log, (record, log)
    assert "encrypted password" not in log


def test_a_run_refused_before_it_looks_at_the_device_records_nothing_changed(sandbox, zelkctl):
    prepare_device(sandbox)
    result = sandbox.run([zelkctl, "install", "-s", "-I"])
    assert result.returncode == 1, result.stdout
    record = outcome_record(sandbox)
    assert {k: record[k] for k in ("command", "outcome", "status", "release_before", "release_after", "kept")} == {
        "command": "install", "outcome": "failed-unchanged", "status": 1, "release_before": OLD,
        "release_after": OLD, "kept": []}, record
    assert record["message"] == result.stdout.strip()


def test_a_killed_run_leaves_its_record_running_and_a_run_that_finds_the_lock_held_leaves_it_alone(sandbox,
                                                                                                  zelkctl):
    prepare_device(sandbox)
    publish_new(sandbox)
    sandbox.systemctl_behaviour(stop={"outcome": "block", "times": 1})
    sandbox.path(BOOTSTRAP).write_text(releases.bootstrap_text("/opt", NEW, company_id=COMPANY,
                                                               identifier_filepath="/opt/identifier.json"))
    running = sandbox.launch([zelkctl, "install", "-b", BOOTSTRAP, "-P", OLD_PASSWORD], cwd=TMP)
    sandbox.wait_blocked("stop", command=running)
    record = outcome_record(sandbox)
    assert (record["outcome"], record["status"], record["ended"]) == ("running", None, None), record
    assert record["pid"] == running.inside_pid, record

    # Another run is turned away and leaves the record of the run that holds the lock.
    busy = sandbox.run([zelkctl, "stop"])
    assert busy.returncode == 1 and "is changing this device" in busy.stdout, busy.stdout
    assert outcome_record(sandbox) == record

    assert running.send_signal(signal.SIGKILL)
    assert running.wait(30).returncode == -signal.SIGKILL
    assert outcome_record(sandbox) == record
