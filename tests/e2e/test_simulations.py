"""The simulations of the sandbox, checked on their own: the service manager, the agent, the releases, the
outside programs. The tool's tests rely on them behaving like the real things."""

import gzip
import io
import json
import tarfile
import time

import pytest

import releases
import sandbox as sandboxes

SLEEPER_UNIT = """[Unit]
Description=test unit

[Service]
ExecStart=
ExecStart=/usr/bin/sleep 300
TimeoutStopSec=2

[Install]
WantedBy=multi-user.target
"""


def systemctl(sandbox, *args):
    return sandbox.run(["systemctl", *args])


def test_systemctl_enables_starts_stops_and_disables_a_unit_like_systemd(sandbox):
    unit = "/etc/systemd/system/zelk.service"
    wants = "/etc/systemd/system/multi-user.target.wants/zelk.service"

    for verb, status, message in (
        ("start", 5, "Failed to start zelk.service: Unit zelk.service not found.\n"),
        ("stop", 5, "Failed to stop zelk.service: Unit zelk.service not loaded.\n"),
        ("enable", 1, "Failed to enable unit: Unit file zelk.service does not exist.\n"),
        ("disable", 1, "Failed to disable unit: Unit file zelk.service does not exist.\n"),
    ):
        result = systemctl(sandbox, verb, "zelk")
        assert (result.returncode, result.stdout, result.stderr) == (status, "", message), verb

    sandbox.path(unit).write_text(SLEEPER_UNIT)
    enabled = systemctl(sandbox, "enable", "zelk")
    assert (enabled.returncode, enabled.stderr) == (0, f"Created symlink {wants} \u2192 {unit}.\n")
    assert sandbox.path(wants).is_symlink() and str(sandbox.path(wants).readlink()) == unit
    assert systemctl(sandbox, "stop", "zelk").returncode == 0  # loaded, not running: nothing to do

    assert systemctl(sandbox, "start", "zelk").returncode == 0
    state = sandbox.service()
    assert (state["ActiveState"], state["UnitFileState"]) == ("active", "enabled")
    sleeper = [p for p in sandbox.processes() if p["argv"] == ["/usr/bin/sleep", "300"]]
    assert len(sleeper) == 1
    assert systemctl(sandbox, "start", "zelk").returncode == 0  # already running: the same process
    assert sandbox.service()["MainPID"] == state["MainPID"]

    assert systemctl(sandbox, "stop", "zelk").returncode == 0
    assert sandbox.service()["ActiveState"] == "inactive"
    assert [p for p in sandbox.processes() if p["argv"] == ["/usr/bin/sleep", "300"]] == []

    disabled = systemctl(sandbox, "disable", "zelk")
    assert (disabled.returncode, disabled.stderr) == (0, f'Removed "{wants}".\n')
    assert sandbox.service()["UnitFileState"] == "disabled"
    assert [c[0] for c in sandbox.systemctl_calls()] == ["start", "stop", "enable", "disable", "enable", "stop",
                                                         "start", "start", "stop", "disable"]


def test_systemctl_runs_the_agent_with_its_output_where_the_unit_says(sandbox):
    sandbox.agent_behaviour("crash")
    release = sandbox.publish_release("4.1.40")
    sandbox.preinstall(release, install_dir="/data/apps")

    # Type=simple: the start succeeds, the program fails afterwards.
    state = sandbox.service()
    assert state["FragmentPath"] == "/etc/systemd/system/zelk.service"
    sandbox.wait_for(lambda: "panic: zelk" in sandbox.text("/data/apps/zelk/log/stderr.log"), "the agent's panic")
    sandbox.wait_for(lambda: sandbox.service()["ActiveState"] != "active", "the agent to end")
    assert "zelk 4.1.40 started\n" in (sandbox.directory / "log/journal-zelk.service.log").read_text()


@pytest.mark.parametrize("outcome,status,stderr", [
    pytest.param({"outcome": "fail"}, 1, 'Job for zelk.service failed because the control process exited with error '
                 'code.\nSee "systemctl status zelk.service" and "journalctl -xeu zelk.service" for details.\n',
                 id="fail"),
    pytest.param({"outcome": "fail", "status": 4, "message": "Access denied"}, 4, "Access denied\n", id="message"),
    pytest.param({"outcome": "hang", "seconds": 0.5}, 1, "Job for zelk.service canceled.\n", id="hang"),
])
def test_systemctl_verbs_misbehave_as_often_as_told(sandbox, outcome, status, stderr):
    sandbox.path("/etc/systemd/system/zelk.service").write_text(SLEEPER_UNIT)
    sandbox.systemctl_behaviour(start={**outcome, "times": 1})

    first = systemctl(sandbox, "start", "zelk")
    assert (first.returncode, first.stderr) == (status, stderr)
    assert sandbox.service()["ActiveState"] == "inactive"
    assert systemctl(sandbox, "start", "zelk").returncode == 0
    assert sandbox.service()["ActiveState"] == "active"


@pytest.mark.parametrize("then,status,stderr,state", [
    pytest.param("fail", 1, "Job for zelk.service canceled.\n", "inactive", id="canceled"),
    pytest.param("ok", 0, "", "active", id="done"),
])
def test_a_blocked_systemctl_call_waits_for_its_release(sandbox, then, status, stderr, state):
    sandbox.path("/etc/systemd/system/zelk.service").write_text(SLEEPER_UNIT)
    sandbox.systemctl_behaviour(start={"outcome": "block", "then": then, "times": 1})

    call = sandbox.launch(["systemctl", "start", "zelk"])
    sandbox.wait_blocked("start", command=call)
    time.sleep(0.3)
    assert call.running()
    sandbox.release("start")
    result = call.wait(10)

    assert (result.returncode, result.stderr) == (status, stderr)
    assert sandbox.service()["ActiveState"] == state


def test_systemctl_fails_as_systemd_does_when_the_unit_directory_is_full(sandbox):
    unit_dir = "/etc/systemd/system"
    sandbox.path(f"{unit_dir}/zelk.service").write_text(SLEEPER_UNIT)
    sandbox.limit(unit_dir, inodes=sandbox.usage(unit_dir)[1])

    result = systemctl(sandbox, "enable", "zelk")

    assert (result.returncode, result.stderr) == (1, "Failed to enable unit: No space left on device\n")
    assert sandbox.service()["UnitFileState"] == "disabled"


def test_file_answers_for_sbin_init_as_told_and_runs_the_real_program_otherwise(sandbox):
    for kind, systemd in (("sysvinit", False), ("systemd", True), ("missing", False)):
        sandbox.init_system(kind)
        result = sandbox.run(["file", "/sbin/init"])
        assert result.returncode == 0
        assert ("systemd" in result.stdout) == systemd, result.stdout
    assert sandbox.run(["file", "/bin/sh"]).stdout.startswith("/bin/sh: symbolic link to ")
    assert [c["args"] for c in sandbox.calls("file")] == [["/sbin/init"]] * 3 + [["/bin/sh"]]


def test_interfaces_and_simulated_programs_give_the_device_its_identity(sandbox):
    sandbox.add_interface("eth0", "aa:bb:cc:dd:ee:01")
    sandbox.simulate("rdb", [{"args": ["get", "wwan.0.imei"], "stdout": "356938035643809\n"}])

    ifconfig = sandbox.run(["ifconfig", "eth0"])
    assert "ether aa:bb:cc:dd:ee:01 " in ifconfig.stdout
    assert sandbox.run(["rdb", "get", "wwan.0.imei"]).stdout == "356938035643809\n"
    other = sandbox.run(["rdb", "get", "other"])
    assert other.returncode == 2
    assert [c["args"] for c in sandbox.calls("rdb")] == [["get", "wwan.0.imei"], ["get", "other"]]


def test_a_published_release_is_a_real_bundle_and_the_catalogue_lists_it(sandbox):
    release = sandbox.publish_release("4.1.40", extra_files={"zelk/share/readme.txt": "hello"}, log_dir=True)
    sandbox.catalogue(platforms=["generic", "rpi"])
    base = sandbox.platform_url()

    fetched = sandbox.run(["sh", "-c", f"curl -sSf {base}/releases/4.1.40/zelk-assets-4.1.40.tar.gz | tar tzvf -"])
    names = [line.split()[-1] for line in fetched.stdout.splitlines()]
    assert names == ["zelk/", "zelk/conf/", "zelk/init/", "zelk/init/systemd/", "zelk/log/", "zelk/conf/conf.json",
                     "zelk/init/systemd/zelk.service", "zelk/share/", "zelk/share/readme.txt"]
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(release.bundle))) as archive:
        conf = json.loads(archive.extractfile("zelk/conf/conf.json").read())
    assert releases.decrypt_password(conf["mqtt"]["broker"]["password"]) == releases.BUNDLED_PASSWORD

    program = sandbox.run(["curl", "-sSf", f"{base}/releases/4.1.40/zelk-linux-{sandboxes.arch_name()}-4.1.40"])
    assert program.stdout.encode() == release.program and b'AGENT_VERSION = "4.1.40"' in release.program
    assert json.loads(sandbox.run(["curl", "-sSf", f"{base}/zelk/releases"]).stdout) == ["4.1.40"]
    assert json.loads(sandbox.run(["curl", "-sSf", f"{base}/zelk/platforms"]).stdout) == ["generic", "rpi"]
    assert sandbox.run(["curl", "-sf", f"{base}/zelk/network_configurers"]).returncode == 22  # 404


def test_the_agent_logs_in_with_the_decrypted_password_and_reports_its_connection(sandbox):
    sandbox.broker("right-Pa55")
    release = sandbox.publish_release("4.1.40")

    sandbox.preinstall(release, password="right-Pa55")
    status = sandbox.wait_for_agent(connected=True)
    assert status["nimbry"]["credentials"]["broker_url"] == f"ssl://{sandbox.environments['prod'].broker_host}:443"
    assert "u'zelk'" in sandbox.broker_log()

    sandbox.broker("another-Pa55")
    assert sandbox.run(["systemctl", "restart", "zelk"]).returncode == 0
    mqtt_log = sandbox.path("/opt/zelk/log/zelk-mqtt.log")
    sandbox.wait_for(lambda: "refused: return code 5" in mqtt_log.read_text(), "the broker to refuse the agent")
    status = sandbox.wait_for_agent(connected=False)
    assert status["nimbry"]["is_connection_open"] is False
    mqtt_log = mqtt_log.read_text()
    assert "Pa55" not in mqtt_log + sandbox.path("/opt/zelk/log/zelk.log").read_text()


@pytest.mark.parametrize("mode", ["silent", "slow"])
def test_an_agent_can_be_told_not_to_answer_in_time(sandbox, mode):
    sandbox.agent_behaviour(mode, delay=4)
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    sandbox.wait_for(lambda: "monitor API" in sandbox.text("/opt/zelk/log/zelk.log"), "the agent")

    result = sandbox.run(["curl", "-sS", "-m", "2", f"http://localhost:{releases.API_PORT}/api/v1/monitor/mqttDebug"])
    assert result.returncode == 28, result  # operation timed out


# ----- the device's power, and harder conditions for a program under test -----

# Runs inside: renames with renameat2 (flags as given) A to B, for each pair of names after the flags, and
# prints the outcome of each ("ok" or the error's name).
RENAMES = r"""
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
flags = int(sys.argv[1])
names = sys.argv[2:]
for old, new in zip(names[::2], names[1::2]):
    done = libc.renameat2(-100, old.encode(), -100, new.encode(), flags)
    print("ok" if done == 0 else errno.errorcode[ctypes.get_errno()], flush=True)
"""


def test_a_power_cut_kills_the_device_empties_its_ram_and_a_boot_starts_what_is_enabled(sandbox):
    sandbox.broker("Pa55")
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password="Pa55")
    sandbox.wait_for_agent(connected=True)
    # A second unit, installed but not enabled, runs too; a systemctl call is held; a command runs.
    sandbox.path("/etc/systemd/system/other.service").write_text(SLEEPER_UNIT.replace("WantedBy=multi-user.target",
                                                                                      ""))
    assert systemctl(sandbox, "start", "other").returncode == 0
    sandbox.systemctl_behaviour(stop={"outcome": "block", "times": 1})
    held = sandbox.launch(["systemctl", "stop", "zelk"])
    sandbox.wait_blocked("stop", command=held)
    # The shell waits on a long sleep, so that both are there at any instant of the cut (a short sleep leaves
    # the shell alone between two of them).
    command = sandbox.launch(["sh", "-c", "trap '' TERM INT HUP; echo busy; while :; do sleep 1000; done"])
    sandboxes.wait_until(lambda: command.stdout_so_far() == "busy\n", "the command to run", 10, command)
    for name in ("/tmp/zelk_backup.tar", "/run/lock/zelkctl.lock", "/var/tmp/kept", "/opt/kept", "/data/kept"):
        sandbox.path(name).write_text("x")
    sandbox.path("/tmp/sub").mkdir()
    disks = sandbox.snapshot("/opt", "/data", "/var/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",))
    calls = sandbox.calls()
    old_pid = sandbox.agent_status()["nimbry"]["credentials"]["client_id"]

    killed = sandbox.power_cut()

    assert killed >= 5  # agent, sleeper, held systemctl, shell and its sleep
    assert held.wait(10).returncode == -9 and command.wait(10).returncode == -9
    assert [p["argv"][:1] for p in sandbox.processes() if "mosquitto" not in p["comm"]
            and not any("release_server.py" in a or "sandbox_init.py" in a for a in p["argv"])] == []
    assert sandbox.agent_status() is None
    assert [list(sandbox.path(d).iterdir()) for d in ("/tmp", "/run/lock", "/dev/shm")] == [[], [], []]
    assert sandbox.snapshot("/opt", "/data", "/var/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",)) == disks
    assert sorted(p.name for p in (sandbox.directory / "systemd").iterdir()) == ["behaviour.json"]
    assert (sandbox.service()["ActiveState"], sandbox.service("other")["ActiveState"]) == ("inactive", "inactive")
    assert sandbox.calls() == calls

    assert sandbox.boot() == {"zelk.service": 0}

    status = sandbox.wait_for_agent(connected=True)  # the broker ran on through the cut
    assert status["version"] == "4.1.40" and status["nimbry"]["credentials"]["client_id"] != old_pid
    assert (sandbox.service()["ActiveState"], sandbox.service("other")["ActiveState"]) == ("active", "inactive")
    assert sandbox.calls() == calls
    assert sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                        f"{sandbox.platform_url()}/zelk/releases"]).stdout == "200"


def test_a_program_can_be_run_as_on_a_file_system_that_cannot_exchange_names(sandbox):
    for name in ("/opt/a", "/opt/b", "/opt/c"):
        sandbox.path(name).write_text(name)
    exchange = ["/usr/bin/python3", "-c", RENAMES, "2", "/opt/a", "/opt/b"]

    refused = sandbox.run(sandbox.without_rename_exchange(exchange))
    plain = sandbox.run(sandbox.without_rename_exchange(["/usr/bin/python3", "-c", RENAMES, "0", "/opt/c", "/opt/d"]))
    assert (refused.stdout, plain.stdout) == ("EINVAL\n", "ok\n")
    assert [sandbox.text(n) for n in ("/opt/a", "/opt/b", "/opt/d")] == ["/opt/a", "/opt/b", "/opt/c"]

    assert sandbox.run(exchange).stdout == "ok\n"  # tmpfs can
    assert [sandbox.text(n) for n in ("/opt/a", "/opt/b")] == ["/opt/b", "/opt/a"]


def test_a_program_can_be_held_right_after_a_system_call_and_the_power_cut_there(sandbox):
    for name in ("/opt/a", "/opt/c"):
        sandbox.path(name).write_text(name)
    renames = ["/usr/bin/python3", "-c", RENAMES, "1", "/opt/a", "/opt/b", "/opt/c", "/opt/d"]

    # Held after the first rename that names /opt/c: the second one.
    command = sandbox.launch(sandbox.held_after(renames, "renameat2", path="/opt/c"))
    call = sandbox.wait_held(command=command)

    assert call.startswith('renameat2(AT_FDCWD, "/opt/c", AT_FDCWD, "/opt/d", RENAME_NOREPLACE) = 0'), call
    time.sleep(0.3)
    assert command.running() and command.stdout_so_far() == "ok\n"
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["b", "d"]
    sandbox.power_cut()
    assert command.wait(10).returncode == -9
    assert command.result.stdout == "ok\n"
