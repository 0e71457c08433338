"""Runs that must not leave the device without its agent: a second run while one holds the device, a hang-up
(a dropped SSH session) during an upgrade, and an upgrade killed outright and put right by the next run; what a
local user leaves at the fixed names in the temporary directory, a lock that cannot be taken, and a state file
that cannot be written. An upgrade is staged beside the running agent, which a failure before the switch leaves
alone; where there is too little room for that (`in_place`), it goes the way that uses the temporary
directory: the old tree archived there and removed, the state of the run kept there."""

import json
import stat

import pytest

from expected import SUCCESS, agent_tree
from test_install import OLD_PASSWORD, RESTORING, restored
from test_interrupt import assert_handler_lines, interrupt, script_at_marker

LOCK = "/run/lock/zelkctl.lock"
TMP_LOCK = "/tmp/zelkctl.lock"
IN_PLACE = "Not enough room in '/opt' for the new release beside the running one; upgrading in place.\n"


def in_place(sandbox):
    """Too little room in /opt beside the installed release: an upgrade goes in place."""
    used, _ = sandbox.usage("/opt")
    sandbox.limit("/opt", size=used + 512 * 1024)


def another_run(pid):
    return f"Another zelkctl run (pid {pid}) is changing this device; try again when it has finished.\n"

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
    busy = another_run(held["holder"])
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


def stalled_upgrade(sandbox, zelkctl, signals, staged=True):
    """Signals an upgrade of a running agent, connected to the broker, while the new program's download stalls
    halfway; staged, or in place."""
    connected_agent(sandbox)
    if not staged:
        in_place(sandbox)
    before = agent_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)
    outcome = interrupt(sandbox, [zelkctl, "install", "-i", "4.1.41", "-t"], "/run/sandbox/log/requests.jsonl",
                        release.program_path, signals)
    return before, outcome


@pytest.mark.parametrize("staged", [pytest.param(True, id="staged"), pytest.param(False, id="in_place")])
@pytest.mark.parametrize("signal_name", ["SIGHUP", "SIGINT", "SIGTERM"])
def test_a_signal_during_an_upgrade_puts_the_previous_agent_back_running_then_status_1(sandbox, zelkctl,
                                                                                       signal_name, staged):
    before, outcome = stalled_upgrade(sandbox, zelkctl, [signal_name], staged)

    assert outcome["status"] == 1, outcome
    assert_handler_lines(outcome["stderr"])
    assert "Issue installing Zelk: Issue downloading zelk binary: " in outcome["stdout"], outcome
    # Staged, the old agent never stopped: nothing to put back, the tree as it was.
    assert outcome["stdout"].endswith("\n" + RESTORING) != staged, outcome["stdout"]
    assert agent_tree(sandbox) == (before if staged else restored(before))
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    assert list(sandbox.path("/tmp").iterdir()) == []  # backups and state gone once restored
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]


def test_an_upgrade_killed_outright_is_put_back_by_the_next_start(sandbox, zelkctl):
    before, outcome = stalled_upgrade(sandbox, zelkctl, ["SIGKILL"], staged=False)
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


@pytest.mark.parametrize("staged", [pytest.param(True, id="staged"), pytest.param(False, id="in_place")])
def test_a_hang_up_with_standard_output_gone_still_puts_the_previous_agent_back(sandbox, zelkctl, staged):
    connected_agent(sandbox)
    if not staged:
        in_place(sandbox)
    before = agent_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)
    arguments = [[zelkctl, "install", "-i", "4.1.41", "-t"], "/run/sandbox/log/requests.jsonl", release.program_path]

    result = sandbox.run(["/usr/bin/python3", "-c", HANG_UP_ON_A_CLOSED_PIPE, json.dumps(arguments)], timeout=120)

    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome == {"running": True, "status": 1}
    assert agent_tree(sandbox) == (before if staged else restored(before))
    assert sandbox.service()["ActiveState"] == "active"
    assert list(sandbox.path("/tmp").iterdir()) == []
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]


# ----- the temporary directory is everyone's -----

FIXED_NAMES = ("zelk_backup.tar", "zelk.service.backup", "zelk.config.backup", "zelk.upgrade.state", "zelkctl.lock")
# What a local user may leave at a name, made as that user (nobody) in the sticky /tmp. VICTIM and VICTIM_DATA are
# root's, out of that user's reach; the links point at them.
VICTIM_DIR = "/tmp/private"
VICTIM = f"{VICTIM_DIR}/shadow"
VICTIM_DATA = f"{VICTIM_DIR}/data"
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
PLANTS = {
    "empty_directory": "mkdir {name}",
    "directory_with_links": (f"mkdir -p {{name}}/sub/deeper && echo junk > {{name}}/sub/deeper/junk && "
                             f"ln -s {VICTIM} {{name}}/shadow && ln -s {VICTIM_DATA} {{name}}/sub/data"),
    "fifo": "mkfifo {name}",
    "symlink": f"ln -s {VICTIM} {{name}}",
    # The kernel's fs.protected_hardlinks stops the local user from linking a file that is not theirs here;
    # where it is 0 (older kernels, many embedded builds) they can. Root makes the link in their place.
    "hard_link": None,
    "other_users_file": "echo theirs > {name}",
}


def make_victims(sandbox):
    """Root's file and directory, which the planted links point at; returns their state."""
    private = sandbox.path(VICTIM_DIR)
    private.mkdir(mode=0o700)
    sandbox.path(VICTIM).write_text("root:secret:19000:0:99999:7:::\n")
    sandbox.path(VICTIM).chmod(0o640)
    sandbox.path(VICTIM_DATA).mkdir(mode=0o700)
    sandbox.path(f"{VICTIM_DATA}/kept").write_text("kept\n")
    return victims(sandbox)


def victims(sandbox):
    """The victims' kinds, modes and bytes (links planted to the file may still give it more names)."""
    return sandbox.snapshot(VICTIM_DIR)


def names_of_victim(sandbox):
    return sandbox.path(VICTIM).lstat().st_nlink


def plant(sandbox, kind, names):
    """Puts `kind` at each of `names` in /tmp, as the local user would: whatever a run left there goes first."""
    for name in names:
        path = f"/tmp/{name}"
        sandbox.run(["rm", "-rf", path])
        if PLANTS[kind] is None:
            result = sandbox.run(["ln", VICTIM, path])
        else:
            result = sandbox.run([*AS_NOBODY, "sh", "-c", PLANTS[kind].format(name=path)])
        assert result.returncode == 0, result.stderr
        assert sandbox.path(path).lstat().st_uid == (0 if PLANTS[kind] is None else 65534)


def assert_root_file(sandbox, path, mode):
    info = sandbox.path(path).lstat()
    assert (stat.S_ISREG(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_nlink) == (
        True, mode, 0, 1), path


@pytest.mark.parametrize("kind", list(PLANTS))
def test_nothing_a_local_user_puts_at_the_fixed_names_blocks_a_run_or_is_written_through(sandbox, zelkctl, kind):
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    in_place(sandbox)  # the upgrade that writes at the fixed names
    release = sandbox.publish_release("4.1.41")
    before = make_victims(sandbox)
    sandbox.run(["rmdir", "/run/lock"])  # the lock, too, is taken in /tmp
    plant(sandbox, kind, FIXED_NAMES)

    installed = sandbox.run([zelkctl, "install", "-i", "4.1.41", "-t"])

    assert (installed.returncode, installed.stderr) == (0, ""), installed.stdout
    assert installed.stdout.startswith("Using 'prod' env...\n" + IN_PLACE + "Backing up previous zelk version...\n"
                                       "Installing"), installed.stdout
    assert installed.stdout.endswith(SUCCESS), installed.stdout
    assert sandbox.path("/opt/zelk/zelk").read_bytes() == release.program
    assert victims(sandbox) == before
    assert_root_file(sandbox, "/tmp/zelkctl.lock", 0o600)

    # The names the password change writes, planted again where the install took them.
    plant(sandbox, kind, ("zelk.upgrade.state", "zelkctl.lock"))
    changed = sandbox.run([zelkctl, "change-password", "-d", "/opt", "-P", "n3w-Pa55", "-t"])

    assert (changed.returncode, changed.stderr) == (0, ""), changed.stdout
    assert changed.stdout.endswith("Changed zelk password.\n" + SUCCESS), changed.stdout
    assert victims(sandbox) == before
    assert names_of_victim(sandbox) == 1
    assert sorted(p.name for p in sandbox.path("/tmp").iterdir()) == ["private", "zelk.config.backup",
                                                                      "zelkctl.lock"]
    assert_root_file(sandbox, "/tmp/zelk.config.backup", 0o600)
    assert_root_file(sandbox, "/tmp/zelkctl.lock", 0o600)


def test_a_directory_planted_at_the_state_name_does_not_keep_a_killed_upgrade_from_being_put_back(sandbox,
                                                                                                  zelkctl):
    planted = make_victims(sandbox)
    plant(sandbox, "directory_with_links", ["zelk.upgrade.state"])
    before, outcome = stalled_upgrade(sandbox, zelkctl, ["SIGKILL"], staged=False)
    assert outcome["status"] == -9
    state = json.loads(sandbox.text("/tmp/zelk.upgrade.state"))
    assert (state["command"], state["step"]) == ("install", "installing")

    result = sandbox.run([zelkctl, "start"])

    assert result.stdout == ("Found an interrupted zelk upgrade; putting the previous installation back from "
                             "'/tmp/zelk_backup.tar'.\nSuccess.\n"), result.stdout
    assert result.returncode == 0
    assert agent_tree(sandbox) == restored(before)
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    assert victims(sandbox) == planted
    assert [p.name for p in sandbox.path("/tmp").iterdir()] == ["private"]
    assert names_of_victim(sandbox) == 1


# ----- the lock -----

NO_LOCK = ("Cannot take the zelkctl run lock ('/run/lock/zelkctl.lock', '/tmp/zelkctl.lock'): open "
           "/run/lock/zelkctl.lock: read-only file system; open /tmp/zelkctl.lock: read-only file system; nothing "
           "was changed.\n")
DEVICE_COMMANDS = (["install", "-i", "4.1.40"], ["change-password", "-d", "/opt", "-P", "x"], ["uninstall"],
                   ["start"], ["stop"])


def read_only_run_lock(sandbox):
    """/run/lock read-only, as on a device whose /run is (a read-only bind mount over it)."""
    sandbox.run(["mount", "--bind", "/run/lock", "/run/lock"])
    sandbox.remount("/run/lock", "bind", "ro")


def test_a_read_only_run_lock_passes_the_lock_to_the_temporary_directory(sandbox, zelkctl):
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    read_only_run_lock(sandbox)

    held = sandbox.run(["/usr/bin/python3", "-c", HOLD_LOCK, json.dumps([TMP_LOCK, [[zelkctl, "stop"]]])])

    assert held.returncode == 0, held.stderr
    held = json.loads(held.stdout)
    assert held["outcomes"][0]["stdout"] == another_run(held["holder"])
    assert held["outcomes"][0]["status"] == 1
    assert sandbox.service()["ActiveState"] == "active"

    sandbox.path(TMP_LOCK).unlink()
    result = sandbox.run([zelkctl, "stop"])

    assert (result.returncode, result.stdout) == (0, SUCCESS)
    assert sandbox.service()["ActiveState"] == "inactive"
    assert_root_file(sandbox, TMP_LOCK, 0o600)
    assert not sandbox.path(LOCK).exists()


def test_a_run_that_can_take_no_lock_ends_at_once_and_changes_nothing(sandbox, zelkctl):
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    read_only_run_lock(sandbox)
    sandbox.read_only("/tmp")
    before = sandbox.snapshot("/opt", "/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",))
    calls_before = len(sandbox.calls())

    for args in DEVICE_COMMANDS:
        result = sandbox.run([zelkctl, *args])
        assert (result.returncode, result.stdout, result.stderr) == (1, NO_LOCK, ""), args
    assert sandbox.run([zelkctl, "version"]).returncode == 0  # takes no lock

    # Not even the init-system probe ran, except for `version`, which detects as always.
    assert [call["program"] for call in sandbox.calls()[calls_before:]] == ["file"]
    assert sandbox.snapshot("/opt", "/tmp", "/etc/systemd/system", skip=("/opt/zelk/log/",)) == before
    assert sandbox.service()["ActiveState"] == "active"


# ----- the state file -----

SAVE_FAILED = "Issue saving upgrade state '/tmp/zelk.upgrade.state': open /tmp/zelk.upgrade.state: {}\n\n"


def _tmp_read_only(sandbox, command):
    sandbox.read_only("/tmp")
    head = "Using 'prod' env...\n" + IN_PLACE if command == "install" else ""
    return head + SAVE_FAILED.format("read-only file system"), []


def _tmp_full_after_the_backups(sandbox, command):
    # Room for the files of the run (its state and its backups, one inode each, the root's besides) and no
    # more: the state that records the backup finds the disk full.
    if command == "install":
        sandbox.limit("/tmp", inodes=4)
        return ("Using 'prod' env...\n" + IN_PLACE + "Backing up previous zelk version...\n"
                + SAVE_FAILED.format("no space left on device")), []
    sandbox.limit("/tmp", inodes=3)
    return "Backing up zelk config...\n" + SAVE_FAILED.format("no space left on device"), ["zelk.config.backup"]


@pytest.mark.parametrize("command", ["install", "change-password"])
@pytest.mark.parametrize("fault", [_tmp_read_only, _tmp_full_after_the_backups], ids=["read_only", "full"])
def test_a_state_file_that_cannot_be_written_stops_the_run_before_it_changes_anything(sandbox, zelkctl, command,
                                                                                      fault):
    connected_agent(sandbox)
    sandbox.publish_release("4.1.41")
    if command == "install":
        in_place(sandbox)  # a staged upgrade writes nothing there
    before = agent_tree(sandbox)
    old_pid = sandbox.service()["MainPID"]
    expected, left_in_tmp = fault(sandbox, command)
    args = ["install", "-i", "4.1.41"] if command == "install" else ["change-password", "-d", "/opt", "-P", "x"]

    result = sandbox.run([zelkctl, *args])

    assert (result.returncode, result.stdout, result.stderr) == (1, expected, "")
    assert agent_tree(sandbox) == before
    # The agent the run stopped runs again.
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert service["MainPID"] != old_pid
    assert sorted(p.name for p in sandbox.path("/tmp").iterdir()) == left_in_tmp
