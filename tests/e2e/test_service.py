"""uninstall, start and stop of the real tool against installations found on the device: the agent unit
under /etc/systemd/system names where the agent lives, the simulated service manager really runs it."""

import pytest

from expected import SUCCESS, UNIT_FILE, WANTS_LINK

JOB_FAILED = ('Job for zelk.service failed because the control process exited with error code.\n'
              'See "systemctl status zelk.service" and "journalctl -xeu zelk.service" for details.\n')


def agents(sandbox):
    return [p for p in sandbox.processes() if p["comm"] == "zelk"]


def test_uninstall_removes_the_agent_that_its_unit_places_under_data(sandbox, zelkctl):
    # No systemd to be seen on this device, but the agent's unit decides.
    sandbox.preinstall(sandbox.publish_release("4.1.40"), install_dir="/data")
    assert sandbox.service()["ActiveState"] == "active"

    result = sandbox.run([zelkctl, "uninstall"])

    assert (result.stdout, result.returncode) == (SUCCESS, 0)
    assert not sandbox.path("/data/zelk").exists()
    assert sandbox.path("/data/identifier.json").exists()  # not the agent's: it stays
    assert not sandbox.path(UNIT_FILE).exists() and not sandbox.path(WANTS_LINK).is_symlink()
    assert agents(sandbox) == []
    assert sandbox.systemctl_calls() == [["stop", "zelk"], ["disable", "zelk"]]
    assert list(sandbox.path("/opt").iterdir()) == []


def test_start_and_stop_run_and_end_the_installed_agent(sandbox, zelkctl):
    sandbox.init_system("systemd")
    sandbox.preinstall(sandbox.publish_release("4.1.40"), start=False)

    started = sandbox.run([zelkctl, "start"])

    assert (started.stdout, started.returncode) == (SUCCESS, 0)
    assert sandbox.service()["ActiveState"] == "active"
    assert [p["argv"] for p in agents(sandbox)] == [["/usr/bin/python3", "/opt/zelk/zelk"]]

    stopped = sandbox.run([zelkctl, "stop"])

    assert (stopped.stdout, stopped.returncode) == (SUCCESS, 0)
    assert sandbox.service()["ActiveState"] == "inactive"
    assert agents(sandbox) == []
    assert sandbox.systemctl_calls() == [["start", "zelk"], ["stop", "zelk"]]


@pytest.mark.parametrize("init_system,command,systemctl_calls", [
    pytest.param("sysvinit", "stop", [], id="stop_without_systemd"),
    pytest.param("sysvinit", "uninstall", [], id="uninstall_without_systemd"),
    # systemd knows no zelk unit: its stop fails ("not loaded"), so the agent is stopped by force.
    pytest.param("systemd", "stop", [["stop", "zelk"]], id="stop_with_systemd"),
    pytest.param("systemd", "uninstall", [["stop", "zelk"], ["disable", "zelk"]], id="uninstall_with_systemd"),
])
def test_stop_and_uninstall_without_an_installed_agent_succeed_and_end_stray_agents(sandbox, zelkctl, init_system,
                                                                                   command, systemctl_calls):
    sandbox.init_system(init_system)
    # Processes named exactly "zelk" are agents; "zelk-helper", and "sleep" started under the name zelk, are not.
    sandbox.run(["sh", "-c", "mkdir /tmp/stray && cp /usr/bin/sleep /tmp/stray/zelk && "
                             "cp /usr/bin/sleep /tmp/stray/zelk-helper"])
    for command_line in ("/tmp/stray/zelk 301", "/tmp/stray/zelk-helper 302", "bash -c 'exec -a zelk sleep 303'"):
        sandbox.run(["sh", "-c", f"setsid -f {command_line} </dev/null >/dev/null 2>&1"])
    sandbox.wait_for(lambda: len([p for p in sandbox.processes() if p["argv"][-1:] in (["301"], ["302"], ["303"])])
                     == 3, "the stray processes")

    result = sandbox.run([zelkctl, command])

    assert (result.stdout, result.returncode) == (SUCCESS, 0)
    left = sorted(p["argv"][-1] for p in sandbox.processes() if p["argv"][-1:] in (["301"], ["302"], ["303"]))
    assert left == ["302", "303"]
    assert sandbox.systemctl_calls() == systemctl_calls


@pytest.mark.parametrize("behaviour,output", [
    pytest.param("fail", f"Issue starting Zelk: Issue starting zelk.service: {JOB_FAILED}\nexit status 1\n\n",
                 id="start_fails"),
    # systemctl does not answer within the 5 seconds granted: the shell running it is killed.
    pytest.param({"outcome": "hang", "seconds": 30},
                 "Issue starting Zelk: Issue starting zelk.service: \nTimeout executing command: sh\n\n",
                 id="start_hangs"),
])
def test_start_reports_a_failing_or_hanging_service_manager(sandbox, zelkctl, behaviour, output):
    sandbox.preinstall(sandbox.publish_release("4.1.40"), start=False)
    sandbox.systemctl_behaviour(start=behaviour)

    result = sandbox.run([zelkctl, "start"])

    assert (result.stdout, result.returncode) == (output, 1)
    assert sandbox.service()["ActiveState"] == "inactive"
    assert sandbox.systemctl_calls() == [["start", "zelk"]]


def test_start_without_systemd_is_refused(sandbox, zelkctl):
    # An agent tree without a unit: nothing tells the tool that systemd runs it.
    sandbox.preinstall(sandbox.publish_release("4.1.40"), start=False)
    sandbox.path(UNIT_FILE).unlink()

    result = sandbox.run([zelkctl, "start"])

    assert (result.stdout, result.returncode) == ("Issue starting Zelk: Unsupported init system\n", 1)
    assert sandbox.systemctl_calls() == []
    assert agents(sandbox) == []
