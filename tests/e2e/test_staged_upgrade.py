"""Staged upgrades with the real tool: the new release is made ready beside the running agent (under
/opt/.zelk.staging), and the old agent is stopped only to switch the two trees; whatever happens before the
switch leaves the old agent running untouched, whatever happens after it puts the previous release back, and
a power cut at any instant leaves a complete agent that boots, and a journal from which the next run finishes
or undoes the upgrade.

A device starts as in the fault matrix (faults.prepare_device): release OLD under /opt, enabled, running and
connected. The new releases carry a unit file of their own (their version in its description), so that the
unit in place tells which release it belongs to.
"""

from __future__ import annotations

import dataclasses
import json
import random
import signal
import tempfile
from pathlib import Path
from typing import Callable

import pytest

import releases
from expected import SUCCESS, UNIT_FILE, connection_error, installed, installed_conf_text, installing
from faults import (COMPANY, FOUND_SWITCHED, FOUND_UNSWITCHED, IN_PLACE, JOURNAL, NEW, NEW_CONNECTED,
                    NEW_NOT_CONNECTED, NEW_PASSWORD, OLD, OLD_PASSWORD, RESTORING, RETRY, STAGED, STAGING,
                    STREAMED_BLOB, TRICKLE, UNIQUE_ID, after, agent_asked, agent_pid, assert_handler_lines,
                    assert_previous_back, complete, exists, install_args, mode, owned, prepare_device, publish_new,
                    requested, run_to, tmp_entries, tree_difference)
from sandbox import SandboxError, wait_until

HEAD = "Using 'prod' env...\nBacking up previous zelk version...\n"
STARTING = "Starting Zelk...\nChecking Zelk connection status...\n"
# What a staged run leaves nowhere: the in-place path's archive, unit backup and state file.
BACKUPS = ("zelk_backup.tar", "zelk.service.backup", "zelk.upgrade.state")
SWITCH_CALLS = [["stop", "zelk"], ["daemon-reload"], ["enable", "zelk"], ["start", "zelk"]]
QUERIES = ("is-enabled", "is-active", "is-failed", "show", "status")


def changing_calls(sandbox, since: int) -> list[list[str]]:
    """The systemctl calls since the `since`th that change something (queries left out)."""
    return [call for call in sandbox.systemctl_calls()[since:] if call[0] not in QUERIES]
MIB = 1 << 20


def unit_of(version: str) -> str:
    """The unit file of release `version`: OLD's is the default one, the others name their version."""
    if version == OLD:
        return releases.DEFAULT_UNIT_TEMPLATE
    return releases.DEFAULT_UNIT_TEMPLATE.replace("Description=Zelk device agent\n",
                                                  f"Description=Zelk device agent {version}\n")


def publish(sandbox, version: str = NEW, **options):
    return publish_new(sandbox, version, unit_template=unit_of(version), **options)


def bootstrap(version: str) -> str:
    return releases.bootstrap_text("/opt", version, company_id=COMPANY, identifier_filepath="/opt/identifier.json")


def upgraded(sandbox, release) -> str:
    """The output of a successful upgrade to `release` from the line after the backup line on."""
    return installing(sandbox, release) + installed(bootstrap(release.version)) + STARTING + SUCCESS


def success(sandbox, release) -> str:
    return HEAD + upgraded(sandbox, release)


def no_backups(sandbox) -> list[str]:
    return [name for name in tmp_entries(sandbox) if name in BACKUPS]


def opt_entries(sandbox) -> list[str]:
    return sorted(p.name for p in sandbox.path("/opt").iterdir())


def live(tree: dict) -> dict:
    """`tree` (owned) without the staging directory."""
    return {path: entry for path, entry in tree.items() if not path.startswith(STAGING)}


# ----- whole trees -----

def contents(sandbox, root: str = "/opt/zelk") -> dict:
    """The tree under `root` as {path relative to it: "dir" | bytes}, the agent's log files left out."""
    tree = {}
    for path, entry in sandbox.snapshot(root).items():
        relative = path[len(root) + 1:]
        if relative.startswith("log/"):
            continue
        tree[relative] = entry[2] if entry[0] == "file" else entry[0]
    return tree


def release_contents(sandbox, release) -> dict:
    """What `release` installed under /opt by the tool is, as `contents` gives it."""
    with tempfile.TemporaryDirectory() as directory:
        releases.unpack_bundle(release.bundle, Path(directory))
        root = Path(directory) / "zelk"
        tree = {str(p.relative_to(root)): ("dir" if p.is_dir() else p.read_bytes()) for p in root.rglob("*")}
    tree.update({"zelk": release.program, "log": "dir", "conf/bootstrap.json": bootstrap(release.version).encode(),
                 "conf/conf.json": installed_conf_text(sandbox, release).encode()})
    return tree


def assert_whole(sandbox, version: str, published: dict, before: dict, context: str = "") -> None:
    """/opt/zelk is release `version` whole: the device's OLD byte for byte as it was (`before`), a new one as
    the tool installs it (`published`: version -> release)."""
    if version == OLD:
        now = {p: e for p, e in owned(sandbox).items() if p.startswith("/opt/zelk")}
        was = {p: e for p, e in before.items() if p.startswith("/opt/zelk")}
        assert now == was, f"{context}\n{tree_difference(was, now)}"
    else:
        assert contents(sandbox) == release_contents(sandbox, published[version]), context


def running_agent(sandbox, context: str = "") -> dict:
    """Waits for the agent to answer; checks that the service manager runs it from the program its unit file
    names and returns its answer."""
    try:
        wait_until(lambda: sandbox.agent_status() is not None, "the agent to answer", 20, interval=0.1)
    except SandboxError:
        raise AssertionError(f"{context}\nno agent answers: {sandbox.service()}") from None
    status = sandbox.agent_status()
    service = sandbox.service()
    assert service["ActiveState"] == "active" and int(service["MainPID"]) == agent_pid(status), context
    program = next(line.split("=", 1)[1].split()[0] for line in sandbox.text(UNIT_FILE).splitlines()
                   if line.startswith("ExecStart=/"))
    argv = next(p["argv"] for p in sandbox.processes() if p["comm"] == "zelk")
    assert argv[1:] == [program] == ["/opt/zelk/zelk"], (context, argv, program)
    return status


def assert_device_ends_with(sandbox, version: str, published: dict, before: dict, context: str = "") -> None:
    """The device ends with release `version` whole, connected and enabled, its own unit file in place, nothing
    staged and no backup; the previous release's files are gone, the device's own kept."""
    status = sandbox.wait_for_agent(connected=True, timeout=20)
    assert status["version"] == version, context
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled"), context
    assert_whole(sandbox, version, published, before, context)
    assert sandbox.text(UNIT_FILE) == unit_of(version), context
    assert opt_entries(sandbox) == ["identifier.json", "zelk"], context
    assert sandbox.text("/opt/identifier.json").encode() == before["/opt/identifier.json"][2], context
    assert no_backups(sandbox) == [], context
    if version == OLD:
        assert owned(sandbox) == before, f"{context}\n{tree_difference(before, owned(sandbox))}"


@pytest.fixture
def device(sandbox):
    """The device before the run: the old release installed, running and connected; returns what the tool
    owns."""
    prepare_device(sandbox)
    return owned(sandbox)


# ----- a successful upgrade -----

def test_the_old_agent_runs_on_through_the_download_and_stops_only_to_switch(sandbox, zelkctl, device):
    release = publish(sandbox, extra_files={"zelk/share/blob.bin": STREAMED_BLOB})
    # The bundle takes seconds to arrive; the run is held again when it stops the old agent.
    sandbox.serve(release.bundle_path, release.bundle, trickle=4 * TRICKLE)
    sandbox.systemctl_behaviour(stop={"outcome": "block", "then": "ok", "times": 1})
    old_pid = agent_pid(sandbox.agent_status())
    calls = len(sandbox.systemctl_calls())

    command = sandbox.launch(install_args(zelkctl))
    answers = set()
    while not (sandbox.directory / "systemd/blocked-stop").exists():
        assert command.running(), command.wait()
        status = sandbox.agent_status()
        assert status is not None and status["nimbry"]["is_connected"], status
        answers.add((agent_pid(status), requested(sandbox, release.bundle_path)(),
                     requested(sandbox, release.program_path)()))
    # The old agent answered, the same process, before, during and after the download.
    assert {pid for pid, _, _ in answers} == {old_pid}
    assert (True, False) in {(bundle, program) for _, bundle, program in answers}, answers

    # Stopping it is the first thing that touches it: the new release is ready beside it, the journal written.
    assert agent_pid(sandbox.agent_status()) == old_pid
    assert contents(sandbox, STAGED) == release_contents(sandbox, release)
    assert (oct(mode(sandbox, STAGING)), oct(mode(sandbox, JOURNAL))) == (oct(0o700), oct(0o644))
    assert live(owned(sandbox)) == device
    assert no_backups(sandbox) == []
    assert command.stdout_so_far() == HEAD + installing(sandbox, release) + installed(bootstrap(NEW)) \
        + "Starting Zelk...\n"
    sandbox.release("stop")
    result = command.wait(90)

    assert (result.returncode, result.stdout, result.stderr) == (0, success(sandbox, release), "")
    assert changing_calls(sandbox, calls) == SWITCH_CALLS
    assert agent_pid(sandbox.agent_status()) != old_pid
    assert_device_ends_with(sandbox, NEW, {NEW: release}, device)
    assert tmp_entries(sandbox) in ([], ["zelkctl.lock"])


# ----- failures before the switch -----

def _bundle_not_found(sandbox):
    release = publish(sandbox)
    sandbox.serve(release.bundle_path, b"Not Found\n", status=404)
    return "Issue installing Zelk: Issue downloading zelk assets: "


def _program_not_found(sandbox):
    publish(sandbox, program_status=404)
    return ("Issue installing Zelk: Issue downloading zelk binary: download error (http response): 404: 404 Not "
            "Found\n\n")


def _bundle_cut(sandbox):
    # Every transfer breaks off halfway: more often than the tool tries.
    release = publish(sandbox, extra_files={"zelk/share/blob.bin": STREAMED_BLOB})
    sandbox.serve(release.bundle_path, release.bundle, cut_short=True)
    return "Issue installing Zelk: Issue downloading zelk assets: "


def _bundle_corrupt(sandbox):
    publish(sandbox, broken="corrupt", extra_files={"zelk/share/blob.bin": random.Random(12).randbytes(4 * MIB)})
    return "Issue installing Zelk: Issue unpacking zelk assets: "


def _bundle_hostile(sandbox):
    publish(sandbox, broken="dotdot")
    return "Issue installing Zelk: Issue unpacking zelk assets: "


def _conf_missing(sandbox):
    publish(sandbox, broken="no_conf")
    return "Issue installing Zelk: Issue reading conf file '"


def _password_cannot_be_set(sandbox):
    # The release's conf.json has no object where the broker's password goes; the run sets a password (-P).
    conf = json.loads(releases.default_conf_text(OLD_PASSWORD))
    conf["mqtt"]["broker"] = "mqtt://broker"
    publish(sandbox, conf=conf)
    return "Changing password in zelk config...\n", "Issue changing zelk password: "


@pytest.mark.parametrize("failure", [
    pytest.param(_bundle_not_found, id="bundle_404"),
    pytest.param(_program_not_found, id="program_404"),
    pytest.param(_bundle_cut, id="bundle_cut_every_time"),
    pytest.param(_bundle_corrupt, id="bundle_corrupt"),
    pytest.param(_bundle_hostile, id="bundle_hostile"),
    pytest.param(_conf_missing, id="conf_missing"),
    pytest.param(_password_cannot_be_set, id="password_cannot_be_set"),
])
def test_a_failure_while_staging_leaves_the_old_agent_running_untouched(sandbox, zelkctl, device, failure):
    markers = failure(sandbox)
    markers = [markers] if isinstance(markers, str) else list(markers)
    old_pid = agent_pid(sandbox.agent_status())
    calls = len(sandbox.systemctl_calls())
    password = ["-P", NEW_PASSWORD] if failure is _password_cannot_be_set else []

    result = sandbox.run(install_args(zelkctl) + password, timeout=150)

    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    assert result.stdout.startswith(HEAD + "Installing zelk to '/opt/zelk/'...\n"), result.stdout
    position = 0
    for marker in markers:
        assert marker in result.stdout[position:], result.stdout
        position = result.stdout.index(marker, position) + len(marker)
    assert RESTORING not in result.stdout and "Starting Zelk" not in result.stdout, result.stdout
    assert agent_pid(sandbox.wait_for_agent(connected=True)) == old_pid
    assert changing_calls(sandbox, calls) == []
    assert owned(sandbox) == device, tree_difference(device, owned(sandbox))
    assert no_backups(sandbox) == []
    assert list(sandbox.path("/data").iterdir()) == []  # nothing planted


def _held_at_the_program(sandbox):
    """A new release whose bundle arrives and whose program's download waits half a minute: the run is held
    with the bundle unpacked in the staging directory."""
    release = publish(sandbox)
    sandbox.serve(release.program_path, release.program, delay=30)
    return release, after(requested(sandbox, release.program_path), exists(sandbox, f"{STAGED}/conf/conf.json"))


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
def test_a_signal_while_staging_ends_the_run_and_leaves_the_old_agent_untouched(sandbox, zelkctl, device, number):
    _, reached = _held_at_the_program(sandbox)
    old_pid = agent_pid(sandbox.agent_status())
    calls = len(sandbox.systemctl_calls())
    command = run_to(sandbox, install_args(zelkctl), reached)

    assert command.send_signal(number)
    result = command.wait(45)

    assert result.returncode == 1, result
    assert_handler_lines(result.stderr)
    assert result.stdout.startswith(HEAD + "Installing zelk to '/opt/zelk/'...\n"), result.stdout
    assert RESTORING not in result.stdout and SUCCESS not in result.stdout, result.stdout
    assert agent_pid(sandbox.wait_for_agent(connected=True)) == old_pid
    assert changing_calls(sandbox, calls) == []
    assert owned(sandbox) == device, tree_difference(device, owned(sandbox))
    assert no_backups(sandbox) == []


def test_a_run_killed_while_staging_leaves_its_staging_to_the_next_install(sandbox, zelkctl, device):
    release, reached = _held_at_the_program(sandbox)
    old_pid = agent_pid(sandbox.agent_status())
    command = run_to(sandbox, install_args(zelkctl), reached)

    assert command.send_signal(signal.SIGKILL)
    assert command.wait(30).returncode == -9
    assert agent_pid(sandbox.wait_for_agent(connected=True)) == old_pid
    assert sandbox.path(STAGED).is_dir() and not sandbox.path(JOURNAL).exists()
    assert live(owned(sandbox)) == device
    sandbox.serve(release.program_path, release.program)

    result = sandbox.run(install_args(zelkctl), timeout=90)

    # A staging directory without a journal goes without a word.
    assert (result.returncode, result.stdout, result.stderr) == (0, success(sandbox, release), "")
    assert_device_ends_with(sandbox, NEW, {NEW: release}, device)


def _killed_while_staging(sandbox, zelkctl):
    _, reached = _held_at_the_program(sandbox)
    return run_to(sandbox, install_args(zelkctl), reached), False


def _killed_at_the_switch(sandbox, zelkctl):
    publish(sandbox)
    sandbox.systemctl_behaviour(stop={"outcome": "block", "times": 1})
    return run_to(sandbox, install_args(zelkctl), lambda: (sandbox.directory / "systemd/blocked-stop").exists()), True


@pytest.mark.parametrize("killed", [pytest.param(_killed_while_staging, id="staging"),
                                    pytest.param(_killed_at_the_switch, id="journal")])
def test_uninstall_after_an_interrupted_staged_run_removes_the_staging_with_the_agent(sandbox, zelkctl, device,
                                                                                      killed):
    command, journal = killed(sandbox, zelkctl)
    assert command.send_signal(signal.SIGKILL)
    command.wait(30)
    sandbox.release("stop")
    assert sandbox.path(STAGED).is_dir() and sandbox.path(JOURNAL).exists() == journal

    result = sandbox.run([zelkctl, "uninstall"], timeout=60)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert result.stdout.endswith(SUCCESS), result.stdout
    assert opt_entries(sandbox) == ["identifier.json"]
    assert not sandbox.path(UNIT_FILE).exists()
    assert sandbox.agent_status() is None


def test_a_staged_upgrade_needs_nothing_from_a_full_temporary_directory(sandbox, zelkctl, device):
    release = publish(sandbox)
    sandbox.fill_up("/tmp")

    result = sandbox.run(install_args(zelkctl), timeout=90)

    assert (result.returncode, result.stdout, result.stderr) == (0, success(sandbox, release), "")
    assert_device_ends_with(sandbox, NEW, {NEW: release}, device)


# ----- no room beside the running release -----

def test_a_full_disk_met_while_staging_falls_back_to_the_upgrade_in_place(sandbox, zelkctl, device):
    # The installed tree holds a megabyte more; the new release unpacks to three. /opt has room for the new
    # tree alone, and seemingly beside the old one (more than the old tree and a megabyte free), but not in
    # truth: the staging meets a full disk.
    sandbox.path("/opt/zelk/share").mkdir(exist_ok=True)
    sandbox.path("/opt/zelk/share/old.bin").write_bytes(random.Random(14).randbytes(MIB))
    before = owned(sandbox)
    release = publish(sandbox, extra_files={"zelk/share/blob.bin": bytes(3 * MIB)})
    used, _ = sandbox.usage("/opt")
    sandbox.limit("/opt", size=used + 5 * MIB // 2)

    result = sandbox.run(install_args(zelkctl), timeout=150)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    staged, _, in_place = result.stdout.partition(IN_PLACE)
    assert staged.startswith(HEAD + "Installing zelk to '/opt/zelk/'...\nDownloading assets from "), result.stdout
    assert in_place == HEAD[len("Using 'prod' env...\n"):] + upgraded(sandbox, release), result.stdout
    assert RESTORING not in result.stdout and "Issue" not in result.stdout, result.stdout
    assert_device_ends_with(sandbox, NEW, {NEW: release}, before, result.stdout)


def test_no_room_beside_the_running_release_upgrades_in_place_from_the_start(sandbox, zelkctl, device):
    release = publish(sandbox)
    used, _ = sandbox.usage("/opt")
    sandbox.limit("/opt", size=used + MIB // 2)
    old_pid = agent_pid(sandbox.agent_status())
    sandbox.systemctl_behaviour(stop={"outcome": "block", "then": "ok", "times": 1})

    command = run_to(sandbox, install_args(zelkctl), lambda: (sandbox.directory / "systemd/blocked-stop").exists())
    # In place: the old agent is stopped before the download, and nothing is staged.
    assert not sandbox.path(STAGING).exists() and agent_pid(sandbox.agent_status()) == old_pid
    assert not requested(sandbox, release.bundle_path)()
    sandbox.release("stop")
    result = command.wait(90)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert result.stdout == "Using 'prod' env...\n" + IN_PLACE + HEAD[len("Using 'prod' env...\n"):] \
        + upgraded(sandbox, release)
    assert_device_ends_with(sandbox, NEW, {NEW: release}, device)


# ----- failures after the switch -----

JOB_FAILED = ('Job for zelk.service failed because the control process exited with error code.\n'
              'See "systemctl status zelk.service" and "journalctl -xeu zelk.service" for details.\n')


def _start_fails(sandbox):
    release = publish(sandbox)
    sandbox.systemctl_behaviour(start={"outcome": "fail", "times": 1})
    return release, f"Starting Zelk...\nIssue starting zelk.service: {JOB_FAILED}\nexit status 1\n\n"


def _never_connects(sandbox):
    # The new release's own conf.json holds a password that the broker does not know.
    release = publish(sandbox, password=releases.BUNDLED_PASSWORD)
    return release, STARTING + connection_error(COMPANY, UNIQUE_ID)


@pytest.mark.parametrize("failure", [pytest.param(_start_fails, id="start_fails"),
                                     pytest.param(_never_connects, id="never_connects")])
def test_a_failure_after_the_switch_switches_back_to_the_previous_release(sandbox, zelkctl, device, failure):
    release, failed = failure(sandbox)

    result = sandbox.run(install_args(zelkctl), timeout=150)

    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    head = HEAD + installing(sandbox, release) + installed(bootstrap(NEW)) + failed
    assert result.stdout.startswith(head), result.stdout
    assert result.stdout.endswith(RESTORING), result.stdout
    assert "kept in" not in result.stdout, result.stdout
    assert_previous_back(sandbox, device, result.stdout)
    assert no_backups(sandbox) == []


# ----- a power cut at any instant -----

@dataclasses.dataclass(frozen=True)
class Instant:
    """Where the power is cut in a staged upgrade to NEW. `arrange(sandbox, args)` publishes NEW, holds the run
    there and returns the release, the command line to run and the condition that holds once it is there.
    `booted`: the release the device boots into; `found`: what the next run says it found; `kept`: the release
    that `zelkctl start` keeps."""

    name: str
    arrange: Callable
    booted: str
    found: str
    kept: str


def _streaming(sandbox, args):
    release = publish(sandbox, extra_files={"zelk/share/blob.bin": STREAMED_BLOB})
    sandbox.serve(release.bundle_path, release.bundle, trickle=TRICKLE)
    return release, args, after(requested(sandbox, release.bundle_path),
                       complete(sandbox, f"{STAGED}/share/blob.bin", len(STREAMED_BLOB) // 4))


def _downloading_the_program(sandbox, args):
    release, reached = _held_at_the_program(sandbox)
    return release, args, reached


def _blocked(verb):
    def arrange(sandbox, args):
        release = publish(sandbox)
        sandbox.systemctl_behaviour(**{verb: {"outcome": "block", "times": 1}})
        return release, args, lambda: (sandbox.directory / f"systemd/blocked-{verb.replace('_', '-')}").exists()
    return arrange


def _exchanged(sandbox, args):
    # Held right after the exchange of the two trees (files are replaced with rename).
    return publish(sandbox), sandbox.held_after(args, "renameat2", path="/opt/zelk"), sandbox.held


def _committed(sandbox, args):
    # Held right after the journal was marked committed (a file renamed over it), the previous tree still in
    # the staging directory: where the run then opens the staging directory to sync it, first since it started
    # the new agent, when strace attaches (the staging directory there to be named).
    sandbox.systemctl_behaviour(start={"outcome": "block", "then": "ok", "times": 1})
    attached = []

    def reached():
        if not attached:
            if not (sandbox.directory / "systemd/blocked-start").exists():
                return False
            tool = next(p for p in sandbox.processes() if p["comm"] == "zelkctl")
            inside = int(next(line for line in Path(f"/proc/{tool['pid']}/status").read_text().splitlines()
                              if line.startswith("NSpid:")).split()[-1])
            attached.append(sandbox.hold(inside, "openat", path=STAGING))
            sandbox.release("start")
        return sandbox.held()
    return publish(sandbox), args, reached


def _checking(sandbox, args):
    return publish(sandbox, password=releases.BUNDLED_PASSWORD), args, agent_asked(sandbox, NEW, 1)


SWITCHED_CONNECTED = FOUND_SWITCHED + NEW_CONNECTED
INSTANTS = [
    # Staging, before the journal: the staging directory goes without a word.
    Instant("streaming_the_bundle", _streaming, OLD, "", OLD),
    Instant("downloading_the_program", _downloading_the_program, OLD, "", OLD),
    # Journal written, trees not switched.
    Instant("stopping_the_old_agent", _blocked("stop"), OLD, FOUND_UNSWITCHED, OLD),
    # Switched: the new release is checked, and kept when it connects.
    Instant("trees_exchanged", _exchanged, NEW, SWITCHED_CONNECTED, NEW),
    Instant("reloading_units", _blocked("daemon_reload"), NEW, SWITCHED_CONNECTED, NEW),
    Instant("enabling", _blocked("enable"), NEW, SWITCHED_CONNECTED, NEW),
    Instant("starting", _blocked("start"), NEW, SWITCHED_CONNECTED, NEW),
    # The check's failure is told (the next run knows no company and no identifier to name).
    Instant("checking_the_connection", _checking, NEW,
            FOUND_SWITCHED + connection_error() + "\n" + NEW_NOT_CONNECTED, OLD),
    # Committed: the previous release was being removed; that is finished without a word.
    Instant("committed", _committed, NEW, "", NEW),
]


def cut_at(sandbox, zelkctl, instant: Instant):
    """Runs the upgrade to NEW up to `instant`, cuts the power there and boots; returns NEW's release."""
    release, args, reached = instant.arrange(sandbox, install_args(zelkctl))
    command = run_to(sandbox, args, reached)
    assert command.running(), command.wait()
    sandbox.power_cut()
    assert command.wait(30).returncode == -9
    sandbox.boot()
    return release


@pytest.mark.parametrize("then", ["start", "install"])
@pytest.mark.parametrize("instant", INSTANTS, ids=lambda i: i.name)
def test_a_power_cut_at_any_instant_boots_a_whole_agent_and_the_next_run_ends_the_upgrade(sandbox, zelkctl, device,
                                                                                           instant, then):
    published = {NEW: cut_at(sandbox, zelkctl, instant), RETRY: publish(sandbox, RETRY)}

    # The device boots into a whole release, the one its unit starts.
    status = running_agent(sandbox, instant.name)
    assert status["version"] == instant.booted, status
    assert_whole(sandbox, instant.booted, published, device, "after the boot")
    assert sandbox.path(STAGING).exists(), "the power went before the staging directory went"

    if then == "start":
        result = sandbox.run([zelkctl, "start"], timeout=120)
        assert (result.returncode, result.stderr) == (0, ""), result.stdout
        assert result.stdout == instant.found + SUCCESS, result.stdout
        assert_device_ends_with(sandbox, instant.kept, published, device, result.stdout)
    else:
        result = sandbox.run(install_args(zelkctl, RETRY), timeout=150)
        assert (result.returncode, result.stderr) == (0, ""), result.stdout
        for line in (FOUND_UNSWITCHED, FOUND_SWITCHED, NEW_CONNECTED, NEW_NOT_CONNECTED):
            assert result.stdout.count(line) == (line in instant.found), result.stdout
        assert result.stdout.endswith(upgraded(sandbox, published[RETRY])), result.stdout
        assert RESTORING not in result.stdout, result.stdout
        assert_device_ends_with(sandbox, RETRY, published, device, result.stdout)


# ----- a file system that cannot exchange two names -----

def test_without_rename_exchange_the_switch_is_two_journaled_renames(sandbox, zelkctl, device):
    release = publish(sandbox)
    calls = len(sandbox.systemctl_calls())

    result = sandbox.run(sandbox.without_rename_exchange(install_args(zelkctl)), timeout=90)

    assert (result.returncode, result.stdout, result.stderr) == (0, success(sandbox, release), "")
    assert changing_calls(sandbox, calls) == SWITCH_CALLS
    assert_device_ends_with(sandbox, NEW, {NEW: release}, device)


# The system call that makes the first rename of the pair (the previous tree into the staging directory): the
# first of its calls that names /opt/zelk.
FIRST_RENAME = "rename"


@pytest.mark.parametrize("connects", [pytest.param(True, id="new_connects"),
                                      pytest.param(False, id="new_never_connects")])
def test_without_rename_exchange_a_power_cut_between_the_renames_is_ended_by_the_next_run(sandbox, zelkctl, device,
                                                                                          connects):
    release = publish(sandbox) if connects else publish(sandbox, password=releases.BUNDLED_PASSWORD)
    args = sandbox.held_after(sandbox.without_rename_exchange(install_args(zelkctl)), FIRST_RENAME, path="/opt/zelk")
    command = run_to(sandbox, args, sandbox.held)
    assert not sandbox.path("/opt/zelk").exists(), "held between the renames"
    sandbox.power_cut()
    assert command.wait(30).returncode == -9
    sandbox.boot()  # the unit's program is nowhere: nothing runs

    result = sandbox.run([zelkctl, "start"], timeout=120)

    # The run finishes the switch or undoes it; a new release that does not connect is never kept.
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert result.stdout.startswith("Found an interrupted zelk upgrade") and result.stdout.endswith(SUCCESS), \
        result.stdout
    kept = sandbox.wait_for_agent(connected=True, timeout=20)["version"]
    assert kept == NEW or (kept == OLD and NEW_CONNECTED not in result.stdout), result.stdout
    assert connects or kept == OLD, result.stdout
    assert_device_ends_with(sandbox, kept, {NEW: release}, device, result.stdout)
