"""The manual page's script that tells a failed install's outcomes apart, run as printed there against real
outcomes of the real tool: an upgrade that works, one that fails and puts the previous agent back, and one
whose restore fails too and keeps the previous installation in a backup."""

import re

import pytest

import manpage
import releases
from faults import (COMPANY, JOURNAL, KEPT_STAGED, NEW, OLD_PASSWORD, STAGED, TMP, UNIQUE_ID, assert_new_connected,
                    assert_previous_back, owned, prepare_device, publish_new)
from sandbox import wait_until

BOOTSTRAP = f"{TMP}/bootstrap.json"


def outcome_script(zelkctl: str) -> str:
    script = manpage.example("For example, in a script:")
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


def _restore_fails(sandbox):
    # By the time the new agent's service is enabled (and fails to be), the installation directory has become
    # read-only: the previous tree cannot be switched back, and stays staged.
    publish_new(sandbox)
    sandbox.systemctl_behaviour(enable={"outcome": "block", "times": 1})

    def spoil():
        sandbox.read_only("/opt")
        sandbox.release("enable")
    return OLD_PASSWORD, ("enable", spoil)


@pytest.mark.parametrize("arrange,told", [
    pytest.param(_works, "upgraded\n", id="upgraded"),
    pytest.param(_never_connects, "failed, previous agent back and running\n", id="restored"),
    pytest.param(_restore_fails, "failed, previous installation kept in a backup\n", id="kept"),
])
def test_the_manual_pages_script_tells_each_outcome(sandbox, zelkctl, arrange, told):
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
    elif "running" in told:
        assert re.search(r"^Restoring previous zelk version\.\.\.$", log, re.M), log
        assert_previous_back(sandbox, device, log)
    else:
        assert KEPT_STAGED in log, log
        assert sandbox.path(f"{STAGED}/zelk").exists() and sandbox.path(JOURNAL).exists(), log
    assert UNIQUE_ID in sandbox.text("/opt/identifier.json")
