"""The fault matrix: install and change-password with the real tool on a device whose agent runs, each failure
point (faults.POINTS) met by each kind of fault, and what every run must leave behind: the previous
installation back byte for byte, enabled and running, or the new one connected; never neither while the
backup is gone. An install is staged: until the trees are switched, a failure leaves the old agent running
untouched (no restore, the same process); a disk that fills up before or while staging sends the run the way
it went before staging, in place.

Kinds of fault: the failure itself; a disk that fills up there; SIGINT, SIGTERM or SIGHUP there; the run's
terminal hanging up there (a dropped SSH session: SIGHUP, and writes that fail); SIGKILL there followed by a
second run, `start` or the same command again. Beside the matrix: a full TMPDIR during the backup, two runs
at once, a hang-up of a run under nohup, a restore that fails itself or cannot enable the service, and the
permissions of the backups.
"""

import json
import signal
import time

import pytest

import releases
from faults import (CONF, CONFIG_BACKUP, FOUND_PASSWORD_CHANGE, FOUND_SWITCHED, FOUND_SWITCHING_BACK,
                    FOUND_UNSWITCHED, FOUND_UPGRADE, IN_PLACE, JOURNAL, KEPT_CONFIG, KEPT_STAGED, KEPT_TREE, KEPT_UNIT, NEW, NEW_CONNECTED,
                    NEW_NOT_CONNECTED, NEW_PASSWORD, OLD, OLD_PASSWORD, POINTS, PUT_BACK, RESTORING, RETRY, STAGED,
                    TMP, TREE_BACKUP, UNIT_BACKUP, UNIT_DIR, OnTerminal, agent_pid, another_run, assert_handler_lines,
                    assert_new_connected, assert_previous_back, change_password_args, install_args, mode, owned,
                    prepare_device, publish_new, read_only_conf, run_to, tmp_entries, tree_difference,
                    upgrade_in_place)
from sandbox import wait_until

RETRY_PASSWORD = "r3try-Pa55"
SUCCESS = "Success.\n"
# A run that was told to stop puts the previous installation back and ends well within this.
SIGNAL_EXIT_LIMIT = 45

SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}
KINDS = ["error", "disk_full", *SIGNALS, "hangup", "SIGKILL_then_start", "SIGKILL_then_again"]


def _cells():
    cells = []
    for point in POINTS:
        for kind in KINDS:
            if kind == "disk_full" and point.disk_full is None:
                continue
            if kind == "hangup" and not point.held:
                continue  # a hang-up is checked where the run waits
            slow = f"{point.name}-{kind}" == "program_stall-error"
            cells.append(pytest.param(point, kind, id=f"{point.name}-{kind}", marks=[pytest.mark.slow] if slow else []))
    # The longest cells first, so that parallel workers are not left waiting for them at the end.
    slow = ("program_stall-error", "never_connects-error", "never_connects-disk_full")
    return sorted(cells, key=lambda c: c.id not in slow and "never_connects" not in c.id)


@pytest.fixture
def device(sandbox):
    """The device before the run: the old release installed and running; returns what the tool owns."""
    prepare_device(sandbox)
    return owned(sandbox)


def _previous_safe(sandbox, point, before):
    """Never neither: the previous installation (configuration) is in place or its backup is kept (after the
    switch of a staged upgrade: in the staging directory)."""
    if point.command == "install":
        def holds_previous(tree):
            program = sandbox.path(f"{tree}/zelk")
            return program.exists() and program.read_bytes() == before["/opt/zelk/zelk"][2]
        assert holds_previous("/opt/zelk") or sandbox.path(TREE_BACKUP).exists() or (
            holds_previous(STAGED) and sandbox.path(JOURNAL).exists()), tmp_entries(sandbox)
    else:
        assert sandbox.text(CONF).encode() == before[CONF][2] or sandbox.path(CONFIG_BACKUP).exists()


def _check_backup_modes(sandbox):
    for name in (TREE_BACKUP, CONFIG_BACKUP):
        if sandbox.path(name).exists():
            assert oct(mode(sandbox, name)) == oct(0o600), name


def _error(sandbox, zelkctl, point):
    point.arrange(sandbox)
    result = sandbox.run(point.args(zelkctl), timeout=point.limit)
    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    assert point.marker in result.stdout and SUCCESS not in result.stdout, result.stdout
    return result


def _disk_full(sandbox, zelkctl, point):
    reached, at_point = point.disk_full(sandbox)
    if at_point is None:
        result = sandbox.run(point.args(zelkctl), timeout=150)
    else:
        command = run_to(sandbox, point.args(zelkctl), reached)
        assert command.running(), command.wait().stdout
        at_point(sandbox)
        result = command.wait(150)
    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    assert point.disk_marker in result.stdout and SUCCESS not in result.stdout, result.stdout
    if point.command == "install":
        assert result.stdout.count(IN_PLACE) == point.disk_in_place, result.stdout
    if point.disk_write:
        failure = result.stdout[result.stdout.index(point.disk_marker):]
        assert "no space left on device" in "".join(failure.lower().splitlines(keepends=True)[:2]), result.stdout
    return result


def _signalled(sandbox, zelkctl, point, number):
    reached = point.arrange(sandbox, pause=True)
    command = run_to(sandbox, point.args(zelkctl), reached)
    sent = command.send_signal(number)
    started = time.monotonic()
    point.go_on(sandbox)
    result = command.wait(SIGNAL_EXIT_LIMIT)
    took = time.monotonic() - started
    assert sent or not point.held, f"the run ended before it was signalled: {result}"
    # A hang-up that meets a quick step's run on its way out, once nothing is being changed any more, ends the
    # process by the signal, as outside an upgrade.
    late_hangup = (sent and not point.held and number == signal.SIGHUP and result.returncode == -number
                   and point.marker in result.stdout)
    assert (result.returncode == 1 or late_hangup) and SUCCESS not in result.stdout, result
    if sent and point.held:
        assert_handler_lines(result.stderr)
    elif sent:
        # A quick step: the signal met the run there or on its way out after the failure.
        if result.stderr:
            assert_handler_lines(result.stderr)
    else:
        assert point.marker in result.stdout and result.stderr == "", result
    return result, took


def _hung_up(sandbox, zelkctl, point):
    """The run's terminal goes away there (a dropped SSH session): SIGHUP, then every write fails."""
    reached = point.arrange(sandbox, pause=True)
    command = OnTerminal(sandbox, point.args(zelkctl))
    wait_until(reached, "the failure point", 90)
    assert command.running()
    command.hang_up()
    point.go_on(sandbox)
    command.wait(SIGNAL_EXIT_LIMIT)


def _killed(sandbox, zelkctl, point, before, then):
    reached = point.arrange(sandbox, pause=True)
    command = run_to(sandbox, point.args(zelkctl), reached)
    sent = command.send_signal(signal.SIGKILL)
    first = command.wait(30)
    assert sent or not point.held, f"the run ended before it was killed: {first}"
    point.go_on(sandbox)
    _previous_safe(sandbox, point, before)
    point.clear(sandbox)

    if then == "start":
        result = sandbox.run([zelkctl, "start"], timeout=90)
    elif point.command == "install":
        publish_new(sandbox, RETRY)
        result = sandbox.run(install_args(zelkctl, RETRY), timeout=90)
    else:
        sandbox.broker(RETRY_PASSWORD)
        result = sandbox.run(change_password_args(zelkctl, RETRY_PASSWORD), timeout=90)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    found = point.found_lines
    if sent and point.held:
        for line in RECOVERY_LINES:
            assert result.stdout.count(line) == (line in found), result.stdout
        if then == "start":
            assert result.stdout.startswith(found), result.stdout
    elif not sent:
        # A run that ended by itself left nothing to mistake for an interrupted one.
        assert not any(line in result.stdout for line in RECOVERY_LINES), result.stdout
    assert result.stdout.endswith(SUCCESS), result.stdout
    return result


# What a run says when it finds that an earlier one was killed.
RECOVERY_LINES = (FOUND_UPGRADE, FOUND_PASSWORD_CHANGE, FOUND_UNSWITCHED, FOUND_SWITCHED, NEW_CONNECTED,
                  NEW_NOT_CONNECTED)


@pytest.mark.parametrize("point,kind", _cells())
def test_every_fault_leaves_the_previous_installation_running_or_the_new_one_connected(sandbox, zelkctl, device,
                                                                                      point, kind):
    before = device
    context = kind
    old_pid = agent_pid(sandbox.agent_status())
    result = None
    if kind == "error":
        result = _error(sandbox, zelkctl, point)
        context = f"{kind}\n{result.stdout}"
    elif kind == "disk_full":
        result = _disk_full(sandbox, zelkctl, point)
        context = f"{kind}\n{result.stdout}"
    elif kind in SIGNALS:
        result, took = _signalled(sandbox, zelkctl, point, SIGNALS[kind])
        context = f"{kind}: exit {took:.2f} s after the signal\n{result.stdout}"
    elif kind == "hangup":
        _hung_up(sandbox, zelkctl, point)
    else:
        then = kind.rsplit("_", 1)[1]
        result = _killed(sandbox, zelkctl, point, before, then)
        if then == "again":
            if point.command == "install":
                assert_new_connected(sandbox, RETRY, result.stdout)
            else:
                status = sandbox.wait_for_agent(connected=True, timeout=15)
                assert status["nimbry"]["credentials"]["password"] == RETRY_PASSWORD
                assert status["version"] == OLD
                _check_backup_modes(sandbox)
            point.check(sandbox)
            return
        if point.kept_by_start == NEW:
            # The killed run had switched to the new release, which the start found connected.
            assert_new_connected(sandbox, NEW, result.stdout)
            point.check(sandbox)
            return
    assert_previous_back(sandbox, before, context)
    _check_backup_modes(sandbox)
    point.check(sandbox)
    if point.switched is False and kind in ("error", *SIGNALS, "hangup"):
        # Met while staging: the old agent ran on, never stopped, and there was nothing to restore.
        assert agent_pid(sandbox.agent_status()) == old_pid, context
        assert result is None or RESTORING not in result.stdout, context


# ----- a full TMPDIR during the backup -----

def _fill_tmp(sandbox, room):
    """TMPDIR on a small file system that other data fills up to `room` bytes."""
    size = 64 * 1024
    sandbox.limit(TMP, size=size)
    sandbox.path(f"{TMP}/other-data").write_bytes(b"\0" * (size - sandbox.usage(TMP)[0] - room))


# With no room at all, the run's first record of its progress fails, before the backup; with room for small
# files, the archive of the tree does. An install upgrades in place here: a staged one writes nothing in TMPDIR.
SAVING_STATE = f"Issue saving upgrade state '{TMP}/zelk.upgrade.state': "


@pytest.mark.parametrize("command,room,marker", [
    pytest.param("install", 0, SAVING_STATE, id="install-no_room"),
    pytest.param("install", 8192, "Issue backing up current Zelk: ", id="install-room_for_small_files"),
    pytest.param("change-password", 0, SAVING_STATE, id="change_password-no_room"),
])
def test_a_full_tmpdir_ends_the_run_before_anything_is_removed(sandbox, zelkctl, device, command, room, marker):
    publish_new(sandbox)
    _fill_tmp(sandbox, room)
    leftovers = tmp_entries(sandbox)
    if command == "install":
        upgrade_in_place(sandbox)

    args = install_args(zelkctl) if command == "install" else change_password_args(zelkctl)
    result = sandbox.run(args, timeout=60)

    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    assert marker in result.stdout and SUCCESS not in result.stdout, result.stdout
    assert result.stdout.count(IN_PLACE) == (command == "install"), result.stdout
    assert_previous_back(sandbox, device, result.stdout)
    assert tmp_entries(sandbox) == leftovers


# ----- two runs at once -----

def _first_install(sandbox, zelkctl):
    publish_new(sandbox)
    sandbox.systemctl_behaviour(enable={"outcome": "block", "then": "ok", "times": 1})
    return install_args(zelkctl), "enable", lambda: assert_new_connected(sandbox, NEW)


def _first_password_change(sandbox, zelkctl):
    sandbox.broker(NEW_PASSWORD)
    sandbox.systemctl_behaviour(start={"outcome": "block", "then": "ok", "times": 1})

    def connected():
        status = sandbox.wait_for_agent(connected=True, timeout=15)
        assert status["nimbry"]["credentials"]["password"] == NEW_PASSWORD
    return change_password_args(zelkctl), "start", connected


@pytest.mark.parametrize("first,second", [
    pytest.param(_first_install, lambda z: install_args(z, RETRY), id="install-install"),
    pytest.param(_first_install, lambda z: change_password_args(z, RETRY_PASSWORD), id="install-change_password"),
    pytest.param(_first_install, lambda z: [z, "start"], id="install-start"),
    pytest.param(_first_install, lambda z: [z, "stop"], id="install-stop"),
    pytest.param(_first_install, lambda z: [z, "uninstall"], id="install-uninstall"),
    pytest.param(_first_password_change, lambda z: install_args(z, RETRY), id="change_password-install"),
    pytest.param(_first_password_change, lambda z: [z, "start"], id="change_password-start"),
])
def test_a_second_run_while_one_changes_the_device_ends_at_once_and_touches_nothing(sandbox, zelkctl, device,
                                                                                    first, second):
    publish_new(sandbox, RETRY)
    args, verb, succeeded = first(sandbox, zelkctl)
    running = run_to(sandbox, args, lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists())
    assert running.running(), running.wait()
    pid = running.inside_pid
    files = sandbox.snapshot("/opt", UNIT_DIR, TMP)
    calls = sandbox.systemctl_calls()

    # A second run that waited for the first would run into the time limit: the first one waits too.
    result = sandbox.run(second(zelkctl), timeout=30)

    assert (result.returncode, result.stdout, result.stderr) == (1, another_run(pid), ""), result
    assert sandbox.snapshot("/opt", UNIT_DIR, TMP) == files
    assert sandbox.systemctl_calls() == calls
    # The first run goes on undisturbed.
    sandbox.release(verb)
    done = running.wait(60)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    assert done.stdout.endswith(SUCCESS), done.stdout
    succeeded()


@pytest.mark.parametrize("args", [["version"], ["--help"]])
def test_version_and_help_answer_while_another_run_changes_the_device(sandbox, zelkctl, device, args):
    first_args, verb, _ = _first_install(sandbox, zelkctl)
    first = run_to(sandbox, first_args, lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists())

    result = sandbox.run([zelkctl, *args])

    assert (result.returncode, result.stderr) == (0, "")
    assert "Another zelkctl run" not in result.stdout
    sandbox.release("enable")
    assert first.wait(60).returncode == 0


# ----- a hang-up of a run under nohup -----

# Where nohup writes the run's output (nohup.out, in the working directory): writable, and not TMPDIR. The
# shell changes to it inside the sandbox: nsenter would resolve a working directory on the host.
NOHUP_DIR = "/var/tmp"
# Under nohup, a shell (SIGHUP ignored, as for the tool) runs the tool and adds its exit status to nohup.out.
UNDER_NOHUP = f'cd {NOHUP_DIR} && exec /usr/bin/nohup /bin/sh -c \'"$@"; echo "exit status $?"\' sh "$@"'


@pytest.mark.parametrize("nohup", [pytest.param(True, id="nohup"), pytest.param(False, id="plain")])
def test_a_hang_up_mid_upgrade_rolls_it_back_unless_the_run_is_under_nohup(sandbox, zelkctl, device, nohup):
    publish_new(sandbox)
    # The run is held in systemctl enable, the old tree archived and the new one written; released, the
    # enabling works: only the hang-up can make the upgrade fail.
    sandbox.systemctl_behaviour(enable={"outcome": "block", "then": "ok", "times": 1})
    args = install_args(zelkctl)
    if nohup:
        args = ["/bin/sh", "-c", UNDER_NOHUP, "sh", *args]
    command = OnTerminal(sandbox, args)
    sandbox.wait_blocked("enable", timeout=90)
    assert command.running()

    command.hang_up()
    sandbox.release("enable")
    command.wait(SIGNAL_EXIT_LIMIT)

    if nohup:
        output = sandbox.text(f"{NOHUP_DIR}/nohup.out")
        assert output.endswith(SUCCESS + "exit status 0\n"), output
        assert "Restoring" not in output, output
        assert_new_connected(sandbox, NEW, output)
        assert tmp_entries(sandbox) == []
    else:
        assert_previous_back(sandbox, device, "plain")


# ----- a restore that cannot enable the service -----

JOB_FAILED = ('Job for zelk.service failed because the control process exited with error code.\n'
              'See "systemctl status zelk.service" and "journalctl -xeu zelk.service" for details.\n')
NOT_ENABLED = ("The previous zelk service is back but not enabled: it will not start at boot until "
               "'systemctl enable zelk' succeeds.\n")


def _previous_back_not_enabled(sandbox, before, context):
    """The previous installation is back byte for byte, running and connected, its unit file in place but not
    enabled; its backups and the state file are gone."""
    status = sandbox.wait_for_agent(connected=True, timeout=15)
    assert status["version"] == OLD, context
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "disabled"), context
    after = owned(sandbox)
    changed = [path for path in set(before) | set(after) if before.get(path) != after.get(path)]
    assert all(".wants" in path for path in changed), f"{context}\n{tree_difference(before, after)}"
    assert tmp_entries(sandbox) == [], context


def _start_restores_nothing(sandbox, zelkctl):
    calls = len(sandbox.systemctl_calls())
    again = sandbox.run([zelkctl, "start"], timeout=60)
    assert (again.returncode, again.stdout, again.stderr) == (0, SUCCESS, ""), again.stdout
    assert sandbox.systemctl_calls()[calls:] == [["start", "zelk"]]
    assert sandbox.wait_for_agent(connected=True, timeout=15)["version"] == OLD


@pytest.mark.parametrize("in_place", [pytest.param(False, id="staged"), pytest.param(True, id="in_place")])
def test_a_failed_install_whose_restore_cannot_enable_the_service_still_runs_the_previous_agent(sandbox, zelkctl,
                                                                                               device, in_place):
    if in_place:
        upgrade_in_place(sandbox)
    publish_new(sandbox)
    # Neither the new unit nor, once it is back, the previous one can be enabled (were it not enabled still).
    sandbox.systemctl_behaviour(enable={"outcome": "fail", "times": 2})

    result = sandbox.run(install_args(zelkctl), timeout=90)

    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    failure, restore = result.stdout.split(RESTORING, 1)
    assert KEPT_TREE not in result.stdout and "kept in" not in result.stdout, result.stdout
    if in_place:
        assert "Issue installing Zelk: Issue enabling zelk.service: " in failure, result.stdout
        assert restore.startswith("Issue enabling zelk.service: "), result.stdout
        assert restore.endswith("exit status 1\n\n" + NOT_ENABLED), result.stdout
        _previous_back_not_enabled(sandbox, device, result.stdout)
    else:
        # Enabled at the switch, after "Starting Zelk...". Both releases have the same unit file, which the way
        # back leaves alone: its links were never removed, it is back as it was, enabled, and the run does not
        # say otherwise.
        assert failure.endswith("Starting Zelk...\nIssue enabling zelk.service: " + JOB_FAILED
                                + "\nexit status 1\n\n"), result.stdout
        assert_previous_back(sandbox, device, result.stdout)
        assert NOT_ENABLED not in result.stdout, result.stdout
    _start_restores_nothing(sandbox, zelkctl)


def test_a_killed_upgrade_whose_recovery_cannot_enable_the_service_is_put_back_once(sandbox, zelkctl, device):
    # In place: a staged upgrade killed there has switched, and its recovery keeps the new release.
    upgrade_in_place(sandbox)
    publish_new(sandbox)
    sandbox.systemctl_behaviour(enable={"outcome": "block", "times": 1})
    killed = run_to(sandbox, install_args(zelkctl), lambda: (sandbox.directory / "systemd/blocked-enable").exists())
    assert killed.send_signal(signal.SIGKILL), killed.wait()
    killed.wait(30)
    sandbox.release("enable")  # the killed run's systemctl call gives up
    sandbox.systemctl_behaviour(enable={"outcome": "fail", "times": 1})

    result = sandbox.run([zelkctl, "start"], timeout=90)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert result.stdout.startswith(FOUND_UPGRADE + "Issue enabling zelk.service: "), result.stdout
    assert result.stdout.endswith("exit status 1\n\n" + NOT_ENABLED + SUCCESS), result.stdout
    _previous_back_not_enabled(sandbox, device, result.stdout)
    _start_restores_nothing(sandbox, zelkctl)


# ----- a restore that fails itself -----

def _opt_read_only(sandbox):
    sandbox.read_only("/opt")
    return lambda: sandbox.read_only("/opt", False)


def _archive_unreadable(sandbox):
    archive = sandbox.path(TREE_BACKUP)
    good = archive.read_bytes()
    archive.write_bytes(good[: len(good) // 3])
    return lambda: archive.write_bytes(good)


def _unit_dir_read_only(sandbox):
    sandbox.read_only(UNIT_DIR)
    return lambda: sandbox.read_only(UNIT_DIR, False)


def _conf_dir_read_only(sandbox):
    read_only_conf(sandbox)
    return lambda: read_only_conf(sandbox, False)


UPGRADE_KEPT = (KEPT_TREE + PUT_BACK, KEPT_TREE + KEPT_UNIT + PUT_BACK)


@pytest.mark.parametrize("command,spoil,kept", [
    pytest.param("install", _opt_read_only, UPGRADE_KEPT, id="install_dir_read_only"),
    pytest.param("install", _archive_unreadable, UPGRADE_KEPT, id="archive_unreadable"),
    pytest.param("install", _unit_dir_read_only, (KEPT_TREE + KEPT_UNIT + PUT_BACK,), id="unit_dir_read_only"),
    # Staged: the previous tree cannot be exchanged back; it stays in the staging directory.
    pytest.param("staged", _opt_read_only, (KEPT_STAGED + PUT_BACK,), id="staged_install_dir_read_only"),
    pytest.param("change-password", _conf_dir_read_only, (KEPT_CONFIG + PUT_BACK,), id="conf_dir_read_only"),
])
def test_a_restore_that_fails_keeps_the_backup_and_start_puts_it_back_later(sandbox, zelkctl, device, command,
                                                                            spoil, kept):
    # The run fails at a blocked systemctl call; by then the previous installation cannot be written back.
    if command == "install":
        upgrade_in_place(sandbox)
        publish_new(sandbox)
        verb, args, backups, found = "enable", install_args(zelkctl), [TREE_BACKUP], FOUND_UPGRADE
    elif command == "staged":
        publish_new(sandbox)
        verb, args, backups, found = "enable", install_args(zelkctl), [STAGED, JOURNAL], FOUND_SWITCHING_BACK
    else:
        verb, args, backups, found = "start", change_password_args(zelkctl), [CONFIG_BACKUP], FOUND_PASSWORD_CHANGE
    sandbox.systemctl_behaviour(**{verb: {"outcome": "block", "times": 1}})
    running = run_to(sandbox, args, lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists())
    assert running.running(), running.wait()
    mend = spoil(sandbox)
    sandbox.release(verb)

    result = running.wait(60)

    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    assert result.stdout.endswith(kept), result.stdout
    if KEPT_UNIT in result.stdout:
        backups.append(UNIT_BACKUP)
    assert [b for b in backups if not sandbox.path(b).exists()] == []

    mend()
    again = sandbox.run([zelkctl, "start"], timeout=60)

    assert (again.returncode, again.stderr) == (0, ""), again.stdout
    assert again.stdout.startswith(found) and again.stdout.endswith(SUCCESS), again.stdout
    # As the failed run said: the start puts the previous installation back.
    assert_previous_back(sandbox, device, again.stdout)


# ----- the backups -----

def test_the_backups_are_private_and_the_tree_backup_goes_with_a_successful_install(sandbox, zelkctl, device):
    upgrade_in_place(sandbox)  # a staged install makes no backup
    publish_new(sandbox)
    sandbox.systemctl_behaviour(enable={"outcome": "block", "then": "ok", "times": 1})
    command = run_to(sandbox, install_args(zelkctl), lambda: (sandbox.directory / "systemd/blocked-enable").exists())

    assert oct(mode(sandbox, TREE_BACKUP)) == oct(0o600)
    sandbox.release("enable")
    result = command.wait(60)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert not sandbox.path(TREE_BACKUP).exists()
    assert_new_connected(sandbox, NEW)

    sandbox.broker(RETRY_PASSWORD)
    changed = sandbox.run(change_password_args(zelkctl, RETRY_PASSWORD), timeout=60)
    assert (changed.returncode, changed.stderr) == (0, ""), changed.stdout
    assert oct(mode(sandbox, CONFIG_BACKUP)) == oct(0o600)
    # The backup holds the configuration as it was before the change.
    assert releases.decrypt_password(stored_password(sandbox.text(CONFIG_BACKUP))) == OLD_PASSWORD
    assert releases.decrypt_password(stored_password(sandbox.text(CONF))) == RETRY_PASSWORD


def stored_password(conf_text):
    return json.loads(conf_text)["mqtt"]["broker"]["password"]
