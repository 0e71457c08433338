"""The failure points of install and change-password and the faults that can meet a run there, for the fault
matrix (test_fault_matrix.py), the staged upgrades (test_staged_upgrade.py) and the interrupt benchmark
(bench/interrupt).

A device starts with release OLD installed under /opt, enabled, running and logged in to the broker
(`prepare_device`). An install there is staged: the new release is made ready in STAGED while the old agent
runs on, and switched to only then; with too little room beside the old release (`upgrade_in_place`) the
install goes the way it did before staging: the old tree archived in TMPDIR, removed, the new one written in
its place. A failure point says how to make a run fail there (`arrange`), how to hold the run there
instead, with the failure still ahead of it (`arrange(pause=True)`, then `reached` and `go_on`), and how a
full disk meets the run there (`disk_full`). What the tool owns on the device (`owned`) is compared before
and after a run; the agent's own log files are compared by name and mode only, as a running agent writes
them.
"""

from __future__ import annotations

import dataclasses
import os
import random
import re
import select
import stat
from pathlib import Path
from typing import Callable

import releases
import sandbox as sandboxes
from expected import connection_error
from sandbox import PAGE_SIZE, Launched, Sandbox, wait_until

OLD = "4.1.40"
NEW = "4.1.41"
RETRY = "4.1.42"
OLD_PASSWORD = "old-Pa55"
NEW_PASSWORD = "n3w-Pa55"
COMPANY = "ACME"
UNIQUE_ID = "aa:bb:cc:00:00:01"

TMP = "/tmp"
TREE_BACKUP = f"{TMP}/zelk_backup.tar"
UNIT_BACKUP = f"{TMP}/zelk.service.backup"
CONFIG_BACKUP = f"{TMP}/zelk.config.backup"
UNIT_DIR = "/etc/systemd/system"
UNIT_FILE = f"{UNIT_DIR}/zelk.service"
CONF = "/opt/zelk/conf/conf.json"
AGENT_LOG = "/opt/zelk/log/zelk.log"

# A staged upgrade: the new release is made ready beside the running one, then switched to.
STAGING = "/opt/.zelk.staging"
STAGED = f"{STAGING}/zelk"
JOURNAL = f"{STAGING}/switch.json"
IN_PLACE = "Not enough room in '/opt' for the new release beside the running one; upgrading in place.\n"
FOUND_UNSWITCHED = ("Found an interrupted zelk upgrade that had not switched releases; removing its staged "
                    "release.\n")
FOUND_SWITCHED = "Found an interrupted zelk upgrade; checking the release it switched to.\n"
# A run that had begun to put the previous release back, and could not finish.
FOUND_SWITCHING_BACK = f"Found an interrupted zelk upgrade; putting the previous installation back from '{STAGED}'.\n"
NEW_CONNECTED = "The new zelk release is connected; removing the previous one.\n"
NEW_NOT_CONNECTED = "The new zelk release did not connect; putting the previous installation back.\n"
RESTORING = "Restoring previous zelk version...\n"

FOUND_UPGRADE = ("Found an interrupted zelk upgrade; putting the previous installation back from "
                 f"'{TREE_BACKUP}'.\n")
FOUND_PASSWORD_CHANGE = ("Found an interrupted zelk password change; putting the previous configuration back "
                         f"from '{CONFIG_BACKUP}'.\n")
KEPT_TREE = f"The previous zelk installation is kept in '{TREE_BACKUP}'.\n"
KEPT_STAGED = f"The previous zelk installation is kept in '{STAGED}'.\n"
KEPT_UNIT = f"The previous zelk service file is kept in '{UNIT_BACKUP}'.\n"
KEPT_CONFIG = f"The previous zelk configuration is kept in '{CONFIG_BACKUP}'.\n"
PUT_BACK = "Run 'zelkctl start' to put it back.\n"
HANDLER_LINES = [
    "Shutting down report monitor timer...",
    "Disconnecting any cached MQTT clients...",
    "Disconnecting Kelvrane MQTT client...",
]


def another_run(pid: int) -> str:
    return f"Another zelkctl run (pid {pid}) is changing this device; try again when it has finished.\n"


def install_args(zelkctl: str, version: str = NEW) -> list[str]:
    return [zelkctl, "install", "-c", COMPANY, "-u", UNIQUE_ID, "-i", version]


def change_password_args(zelkctl: str, password: str = NEW_PASSWORD) -> list[str]:
    return [zelkctl, "change-password", "-d", "/opt", "-P", password]


# ----- the device and what the tool owns on it -----

# The new releases are larger than the installed one, as releases tend to be: the undo of a run that filled
# the disk with a new release then always has the room to put the old one back.
BLOB = random.Random(10).randbytes(64 * 1024)


def pages(size: int) -> int:
    return -(-size // PAGE_SIZE)


def padded_program(version: str, size: int) -> bytes:
    """The agent program of `version`, made `size` bytes long by a comment at its end."""
    program = releases.agent_program(version) + b"\n# "
    return program + b"p" * max(0, size - len(program) - 1) + b"\n"


def prepare_device(sandbox: Sandbox) -> None:
    """Release OLD installed under /opt as the tool installs it (program 0755), enabled, running and logged in
    to the broker with OLD_PASSWORD."""
    sandbox.init_system("systemd")
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release(OLD), password=OLD_PASSWORD, company_id=COMPANY,
                       unique_id=UNIQUE_ID)
    sandbox.path("/opt/zelk/zelk").chmod(0o755)
    sandbox.wait_for_agent(connected=True)


def upgrade_in_place(sandbox: Sandbox) -> None:
    """Leaves /opt half a megabyte of room: too little to stage a release beside the installed one (that needs
    a megabyte more than the installed tree), so that an install upgrades in place."""
    used, _ = sandbox.usage("/opt")
    sandbox.limit("/opt", size=used + 512 * 1024)


def agent_pid(status: dict | None) -> int | None:
    """The PID inside of the agent that gave `status` (Sandbox.agent_status; its MQTT client id ends with it)."""
    if status is None:
        return None
    return int(status["nimbry"]["credentials"]["client_id"].rsplit("-", 1)[1])


def owned(sandbox: Sandbox) -> dict:
    """What the tool owns on the device: /opt and the systemd unit directory, file by file with modes and
    contents; the agent's log files by name and mode only."""
    tree = sandbox.snapshot("/opt", UNIT_DIR)
    return {path: (entry[:2] if path.startswith("/opt/zelk/log/") else entry) for path, entry in tree.items()}


def tree_difference(before: dict, after: dict) -> str:
    """The paths whose entries differ, one a line, contents shortened."""
    def show(entry):
        if entry is None:
            return "missing"
        if entry[0] == "file" and len(entry) > 2:
            return f"file {entry[1]} {len(entry[2])} bytes {entry[2][:40]!r}"
        return " ".join(entry)
    return "\n".join(f"{path}: {show(before.get(path))} -> {show(after.get(path))}"
                     for path in sorted(set(before) | set(after)) if before.get(path) != after.get(path))


def publish_new(sandbox: Sandbox, version: str = NEW, password: str = OLD_PASSWORD, extra_files: dict | None = None,
                **options) -> sandboxes.Release:
    """Publishes a new release, by default one that installs and logs in to the broker."""
    files = {"zelk/share/blob.bin": BLOB}
    files.update(extra_files or {})
    return sandbox.publish_release(version, password=password, extra_files=files, **options)


def tmp_entries(sandbox: Sandbox) -> list[str]:
    return sorted(p.name for p in sandbox.path(TMP).iterdir())


def mode(sandbox: Sandbox, inside: str) -> int:
    return stat.S_IMODE(sandbox.path(inside).lstat().st_mode)


def assert_previous_back(sandbox: Sandbox, before: dict, context: str = "") -> None:
    """The previous installation is back byte for byte, enabled and running, and its backup is gone."""
    try:
        status = sandbox.wait_for_agent(connected=True, timeout=15)
    except sandboxes.SandboxError as e:
        raise AssertionError(f"{context}\n{str(e).split(chr(10))[0]}\n{sandbox.service()}") from None
    assert status["version"] == OLD, context
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled"), context
    after = owned(sandbox)
    assert after == before, f"{context}\n{tree_difference(before, after)}"
    assert TREE_BACKUP[len(TMP) + 1:] not in tmp_entries(sandbox), context


def assert_new_connected(sandbox: Sandbox, version: str, context: str = "") -> None:
    """The new installation runs, enabled and connected; nothing else is left in /opt, no tree backup."""
    status = sandbox.wait_for_agent(connected=True, timeout=15)
    assert status["version"] == version, context
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled"), context
    assert sandbox.path("/opt/zelk/zelk").read_bytes().startswith(releases.agent_program(version)), context
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"], context
    assert TREE_BACKUP[len(TMP) + 1:] not in tmp_entries(sandbox), context


def assert_handler_lines(stderr: str) -> None:
    lines = stderr.splitlines()
    assert len(lines) == len(HANDLER_LINES), stderr
    for line, message in zip(lines, HANDLER_LINES):
        pattern = r'time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg="' + re.escape(message) + '"'
        assert re.fullmatch(pattern, line), line


# ----- where a run is -----

def requested(sandbox: Sandbox, path: str) -> Callable[[], bool]:
    return lambda: any(r["path"] == path for r in sandbox.requests())


def exists(sandbox: Sandbox, inside: str) -> Callable[[], bool]:
    return lambda: sandbox.path(inside).exists()


def complete(sandbox: Sandbox, inside: str, size: int) -> Callable[[], bool]:
    def check():
        try:
            return sandbox.path(inside).stat().st_size >= size
        except OSError:
            return False
    return check


def unpacking(sandbox: Sandbox, release: sandboxes.Release) -> Callable[[], bool]:
    """The bundle has been asked for and its unpacking into the staged tree has begun."""
    asked = requested(sandbox, release.bundle_path)

    def check():
        if not asked():
            return False
        try:
            return any(sandbox.path(STAGED).iterdir())
        except OSError:
            return False
    return check


def agent_asked(sandbox: Sandbox, version: str, starts: int) -> Callable[[], bool]:
    """The agent `version` has been started `starts` times with its log, and the tool has asked it once since."""
    def check():
        parts = sandbox.text(AGENT_LOG).split(f"zelk {version} starting (pid ")
        return len(parts) > starts and "monitor:" in parts[-1]
    return check


def after(first: Callable[[], bool], then: Callable[[], bool]) -> Callable[[], bool]:
    """Holds once `then` holds after `first` has held (for files the previous installation has too)."""
    seen = []

    def check():
        if not seen and first():
            seen.append(True)
        return bool(seen) and then()
    return check


# ----- failure points -----

@dataclasses.dataclass(frozen=True)
class Point:
    """One failure point.

    `arrange(sandbox, pause)` makes the run fail there; with `pause` the run also waits there (a delayed
    answer, a blocked systemctl call) where the point allows it. It returns the condition (a callable) that
    holds once the run is there; `go_on(sandbox)` ends a wait of `pause`, the failure then following.
    `held` tells whether a run that reached the point is certain to still be there (a wait), or may already
    be past it (a quick step seen by the file it writes). `disk_full(sandbox)` arranges the same point on a
    disk that fills up there; it returns the condition and an action for that moment (or None), and the
    failure then comes from the full disk, or, where the run writes nothing there, from `arrange`. A disk
    that is full from the start returns (None, None).
    `marker` is a text of the output that shows the run failed there; `disk_marker` that of `disk_full`, and
    `disk_write` that the run fails there because its own write finds the disk full.
    `check(sandbox)` checks what else the point must leave alone; `clear(sandbox)` takes the fault away, as an
    operator would before trying again. `limit` is how long the failing run may take (a download that stalls
    every time is tried six times over a minute each).
    Where an install's point lies in a staged upgrade: `switched` is False while the new release is staged
    (the old agent runs on, nothing to put back), True once the trees were switched; None for a password
    change, which is not staged. `connects` tells whether the new release logs in once started.
    `disk_in_place` tells that the disk fills up before or while staging: the run then upgrades in place.
    """

    name: str
    command: str
    arrange: Callable
    marker: str
    held: bool = True
    go_on: Callable = lambda sandbox: None
    disk_full: Callable | None = None
    disk_marker: str = ""
    disk_write: bool = False
    limit: float = 150
    check: Callable = lambda sandbox: None
    clear: Callable = lambda sandbox: None
    switched: bool | None = False
    connects: bool = True
    disk_in_place: bool = False

    def args(self, zelkctl: str) -> list[str]:
        return install_args(zelkctl) if self.command == "install" else change_password_args(zelkctl)

    @property
    def found_lines(self) -> str:
        """What the next run says of a run killed there."""
        if self.command != "install":
            return FOUND_PASSWORD_CHANGE
        if not self.switched:
            return ""  # a staging directory without a journal goes without a word
        if self.connects:
            return FOUND_SWITCHED + NEW_CONNECTED
        # The check's failure is told first (with no company or identifier to name).
        return FOUND_SWITCHED + connection_error() + "\n" + NEW_NOT_CONNECTED

    @property
    def kept_by_start(self) -> str:
        """The release that `zelkctl start` keeps after a run killed there."""
        return NEW if self.command == "install" and self.switched and self.connects else OLD


def _assets_not_found(sandbox, pause=False):
    release = publish_new(sandbox)
    sandbox.serve(release.bundle_path, b"Not Found\n", status=404, delay=30 if pause else 0)
    return requested(sandbox, release.bundle_path)


def _assets_fill_disk(sandbox):
    # An incompressible bundle larger than the room left once the old tree is archived and removed: the
    # unpacking, as the bundle arrives, meets the full disk.
    publish_new(sandbox, extra_files={"zelk/share/blob.bin": random.Random(11).randbytes(1 << 20)})
    sandbox.limit("/opt", size=256 * 1024)
    return None, None


# The bundle of a streaming download: an incompressible megabyte, so that a quarter of it takes a while to
# arrive at the trickle's pace (64 KiB a second) and the unpacked tree outgrows the installed one by then.
STREAMED_BLOB = random.Random(13).randbytes(1 << 20)
TRICKLE = 64 * 1024


def _assets_cut(sandbox, pause=False):
    """Every transfer of the bundle breaks off halfway: more often than the tool tries. To hold the run, the
    bundle trickles in instead, and the run is held while a quarter of its large file is unpacked."""
    release = publish_new(sandbox, extra_files={"zelk/share/blob.bin": STREAMED_BLOB})
    if pause:
        sandbox.serve(release.bundle_path, release.bundle, trickle=TRICKLE)
    else:
        sandbox.serve(release.bundle_path, release.bundle, cut_short=True)
    return after(requested(sandbox, release.bundle_path),
                 complete(sandbox, f"{STAGED}/share/blob.bin", len(STREAMED_BLOB) // 4))


def _assets_cut_fill_disk(sandbox):
    # The disk fills up while the bundle streams into the staged tree: the run upgrades in place, where the
    # bundle, streamed in again, does not fit either.
    reached = _assets_cut(sandbox, pause=True)
    return reached, lambda sandbox: sandbox.fill_up("/opt")


def _program_cut(sandbox, pause=False):
    release = publish_new(sandbox)
    sandbox.serve(release.program_path, release.program, cut_short=True, delay=30 if pause else 0)
    return requested(sandbox, release.program_path)


def _program_fill_disk(sandbox):
    publish_new(sandbox, program=padded_program(NEW, 1 << 20))
    sandbox.limit("/opt", size=512 * 1024)
    return None, None


def _program_stall(sandbox, pause=False):
    release = publish_new(sandbox, program_stall=True)
    return requested(sandbox, release.program_path)


def _broken_bundle(kind):
    def arrange(sandbox, pause=False):
        # A bundle large enough for its unpacking to take a moment; to be met while it unpacks, one that
        # takes long enough (about a tenth of a second) to be seen doing so.
        size = (16 if pause else 4) << 20
        release = publish_new(sandbox, broken=kind,
                              extra_files={"zelk/share/blob.bin": random.Random(12).randbytes(size)})
        return unpacking(sandbox, release)
    return arrange


def _unpack_fill_disk(sandbox):
    # Small to download, too large to unpack.
    publish_new(sandbox, extra_files={"zelk/share/blob.bin": bytes(4 << 20)})
    sandbox.limit("/opt", size=1 << 20)
    return None, None


def _nothing_planted(sandbox):
    assert not sandbox.path("/data/evil").exists()
    assert list(sandbox.path("/data").iterdir()) == []


def _bootstrap_written(sandbox, release):
    return after(requested(sandbox, release.program_path), exists(sandbox, f"{STAGED}/conf/bootstrap.json"))


def _missing_conf(sandbox, pause=False):
    return _bootstrap_written(sandbox, publish_new(sandbox, broken="no_conf"))


def _bootstrap_blocked(sandbox, pause=False):
    # The bundle holds a directory where bootstrap.json is to be written.
    release = publish_new(sandbox, extra_files={"zelk/conf/bootstrap.json": None})
    return after(requested(sandbox, release.program_path), complete(sandbox, f"{STAGED}/zelk", len(release.program)))


def _bootstrap_fill_disk(sandbox):
    # /opt holds exactly the new tree as it is before bootstrap.json is written; its program is large, so
    # that the bundle's unpacking, done before, needs less room.
    release = publish_new(sandbox, program=padded_program(NEW, 512 * 1024))
    tree = [len(releases.identifier_text(COMPANY, UNIQUE_ID)), len(release.conf_text.encode()),
            len(release.unit_template.encode()), len(BLOB), len(release.program)]
    size = sum(pages(n) for n in tree) * PAGE_SIZE
    assert sandbox.usage("/opt")[0] < size, "the installed tree must fit where the new one does"
    sandbox.limit("/opt", size=size)
    return None, None


def _unit_missing(sandbox, pause=False):
    return _bootstrap_written(sandbox, publish_new(sandbox, unit_template=None))


def _unit_fill_disk(sandbox):
    # Room for the installed unit file (one page), not for the new one, which is written at the switch.
    template = releases.DEFAULT_UNIT_TEMPLATE + "".join(f"# note {i:04d}: {'x' * 60}\n" for i in range(90))
    publish_new(sandbox, unit_template=template)
    sandbox.limit(UNIT_DIR, size=PAGE_SIZE)
    return None, None


def _systemctl_fails(verb):
    def arrange(sandbox, pause=False):
        publish_new(sandbox)
        sandbox.systemctl_behaviour(**{verb: {"outcome": "block" if pause else "fail", "times": 1}})
        return lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists()
    return arrange


def _enable_fill_disk(sandbox):
    # The new unit is wanted by one more target: enabling it needs a directory and a link more than the
    # unit directory has room for. It has room for the file that replaces the unit file.
    template = releases.DEFAULT_UNIT_TEMPLATE.replace("WantedBy=multi-user.target",
                                                      "WantedBy=multi-user.target default.target")
    publish_new(sandbox, unit_template=template)
    sandbox.limit(UNIT_DIR, inodes=sandbox.usage(UNIT_DIR)[1] + 1)
    return None, None


def _fill_when(verb, fails):
    """The disk is full when the run reaches systemctl `verb`, which then fails as `fails` arranges."""
    def arrange(sandbox):
        reached = fails(verb)(sandbox, pause=True)

        def fill(sandbox):
            sandbox.fill_up("/opt")
            sandbox.release(verb)
        return reached, fill
    return arrange


def _fill_at(verb):
    """The disk is full when the run reaches systemctl `verb`, which then fails."""
    return _fill_when(verb, _systemctl_fails)


def _never_connects(sandbox, pause=False):
    # The new release's own conf.json holds a password that the broker does not know.
    publish_new(sandbox, password=releases.BUNDLED_PASSWORD)
    return agent_asked(sandbox, NEW, 1)


def _never_connects_fill_disk(sandbox):
    reached = _never_connects(sandbox)
    return reached, lambda sandbox: sandbox.fill_up("/opt")


def read_only_conf(sandbox: Sandbox, read_only: bool = True) -> None:
    """Makes the agent's conf directory read-only (a read-only bind mount over it), or writable again."""
    if read_only:
        sandbox.run(["mount", "--bind", "/opt/zelk/conf", "/opt/zelk/conf"])
        sandbox.remount("/opt/zelk/conf", "bind", "ro")
    else:
        sandbox.run(["umount", "/opt/zelk/conf"])


def _conf_read_only(sandbox, pause=False):
    read_only_conf(sandbox)
    return exists(sandbox, CONFIG_BACKUP)


def _conf_writable(sandbox):
    read_only_conf(sandbox, False)


def _conf_fill_disk(sandbox):
    sandbox.fill_up("/opt")
    return None, None


def _password_fails_at(verb):
    def arrange(sandbox, pause=False):
        sandbox.systemctl_behaviour(**{verb: {"outcome": "block" if pause else "fail", "times": 1}})
        return lambda: (sandbox.directory / f"systemd/blocked-{verb}").exists()
    return arrange


def _password_fill_at(verb):
    return _fill_when(verb, _password_fails_at)


def _password_refused(sandbox, pause=False):
    # The broker knows only the old password.
    return agent_asked(sandbox, OLD, 2)


def _password_refused_fill_disk(sandbox):
    reached = _password_refused(sandbox)
    return reached, lambda sandbox: sandbox.fill_up("/opt")


def _release(verb):
    return lambda sandbox: sandbox.release(verb)


POINTS = [
    Point("assets_404", "install", _assets_not_found, "Issue downloading zelk assets: ",
          disk_full=_assets_fill_disk, disk_marker="Issue unpacking zelk assets: ", disk_write=True,
          disk_in_place=True),
    # In the middle of a streaming download: the link drops more often than the tool tries again.
    Point("assets_cut", "install", _assets_cut, "Issue downloading zelk assets: ",
          disk_full=_assets_cut_fill_disk, disk_marker="Issue unpacking zelk assets: ", disk_write=True,
          disk_in_place=True),
    Point("program_cut", "install", _program_cut, "Issue downloading zelk binary: ",
          disk_full=_program_fill_disk, disk_marker="Issue downloading zelk binary: ", disk_write=True,
          disk_in_place=True),
    # A full disk meets the stalled download as it meets the one cut short.
    Point("program_stall", "install", _program_stall, "Issue downloading zelk binary: ", limit=480),
    Point("corrupt_gzip", "install", _broken_bundle("corrupt"), "Issue unpacking zelk assets: ", held=False,
          disk_full=_unpack_fill_disk, disk_marker="Issue unpacking zelk assets: ", disk_write=True,
          disk_in_place=True),
    # Hostile entries and a missing conf.json meet a full disk where a corrupt bundle does: unpacking.
    Point("hostile_dotdot", "install", _broken_bundle("dotdot"), "Issue unpacking zelk assets: ", held=False,
          check=_nothing_planted),
    Point("hostile_symlink", "install", _broken_bundle("symlink"), "Issue unpacking zelk assets: ", held=False,
          check=_nothing_planted),
    # The file named is the staged tree's.
    Point("missing_conf", "install", _missing_conf, "Issue reading conf file '", held=False),
    Point("bootstrap_write", "install", _bootstrap_blocked, "Issue saving bootstrap.json file ", held=False,
          disk_full=_bootstrap_fill_disk, disk_marker="Issue saving bootstrap.json file ", disk_write=True,
          disk_in_place=True),
    Point("unit_write", "install", _unit_missing, "Issue saving zelk.service systemd init file ", held=False,
          disk_full=_unit_fill_disk, disk_marker="Issue saving zelk.service systemd init file ", disk_write=True),
    # From here on, the trees have been switched.
    Point("enable", "install", _systemctl_fails("enable"), "Issue enabling zelk.service: ",
          go_on=_release("enable"), disk_full=_enable_fill_disk, disk_marker="Issue enabling zelk.service: ",
          disk_write=True, switched=True),
    Point("start", "install", _systemctl_fails("start"), "Issue starting zelk.service: ", go_on=_release("start"),
          disk_full=_fill_at("start"), disk_marker="Issue starting zelk.service: ", switched=True),
    # The run is asked to fail where the connection check waits between two attempts: it is held there.
    Point("never_connects", "install", _never_connects, "Unable to connect to Nimbry",
          disk_full=_never_connects_fill_disk, disk_marker="Unable to connect to Nimbry", switched=True,
          connects=False),
    Point("password_conf_write", "change-password", _conf_read_only, "Issue changing zelk password: ", held=False,
          disk_full=_conf_fill_disk, disk_marker="Issue changing zelk password: ", disk_write=True,
          clear=_conf_writable, switched=None),
    Point("password_start", "change-password", _password_fails_at("start"), "Issue starting zelk.service: ",
          go_on=_release("start"), disk_full=_password_fill_at("start"), disk_marker="Issue starting zelk.service: ",
          switched=None),
    Point("password_never_connects", "change-password", _password_refused, "Unable to connect to Nimbry",
          disk_full=_password_refused_fill_disk, disk_marker="Unable to connect to Nimbry", switched=None),
]


class OnTerminal:
    """A command run on a pseudo-terminal of its own (Sandbox.spawn), whose terminal can hang up as when the
    SSH connection it came over drops: the kernel sends SIGHUP, and writes to the terminal fail with EIO."""

    def __init__(self, sandbox: Sandbox, args: list[str]):
        self.terminal = sandbox.spawn(args, timeout=60, columns=200)
        # nsenter is the terminal's session leader; its child becomes the program. The program is watched
        # through a pidfd, as its number may go to another process once it has ended.
        self._pidfd = None
        self._pid = 0
        wait_until(self._found, "the program to start", 10)

    def _found(self) -> bool:
        found = sandboxes.program_under(self.terminal.pid)
        if found is not None:
            self._pid, self._pidfd = found
        return found is not None

    def running(self) -> bool:
        return not select.select([self._pidfd], [], [], 0)[0]

    def hang_up(self) -> None:
        # Closed through pexpect's own file object, which owns the descriptor: closed with os.close, the
        # object would close the same number again when it is collected, by then another file's.
        self.terminal.ptyproc.fileobj.close()
        self.terminal.ptyproc.closed = True  # nothing left for pexpect to close or to end

    def wait(self, timeout: float) -> None:
        try:
            wait_until(lambda: not self.running(), "the program to end after the hang-up", timeout, interval=0.02)
        except sandboxes.SandboxError as error:
            raise sandboxes.SandboxError(f"{error}\n{self._state()}") from None
        finally:
            os.close(self._pidfd)

    def _state(self) -> str:
        """What a run that did not end was doing: its threads' signal state and waits, and who else still
        holds a pseudo-terminal master (a copy keeps the terminal from hanging up)."""
        lines = []
        try:
            tasks = sorted(os.listdir(f"/proc/{self._pid}/task"))
        except OSError as error:
            tasks = []
            lines.append(f"program {self._pid}: {error}")
        for task in tasks:
            try:
                status = Path(f"/proc/{self._pid}/task/{task}/status").read_text().splitlines()
                wchan = Path(f"/proc/{self._pid}/task/{task}/wchan").read_text()
            except OSError as error:
                lines.append(f"task {task}: {error}")
                continue
            keep = [line for line in status if line.split(":")[0] in ("Name", "State", "SigPnd", "ShdPnd",
                                                                          "SigBlk", "SigIgn", "SigCgt")]
            lines.append(f"task {task} wchan={wchan}: " + "; ".join(" ".join(line.split()) for line in keep))
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                comm = Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                continue  # gone, or a kernel thread
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") in ("/dev/ptmx", "/dev/pts/ptmx"):
                        lines.append(f"pid {pid} ({comm}) holds a terminal master as fd {fd}")
                except OSError:
                    continue  # closed meanwhile
        return "\n".join(lines)


def run_to(sandbox: Sandbox, args: list[str], reached: Callable[[], bool], timeout: float = 90) -> Launched:
    """Starts `args` and returns once `reached` holds (or the command has ended)."""
    command = sandbox.launch(args)
    command.pid  # noqa: B018 - seen before it can end
    try:
        wait_until(reached, "the failure point", timeout, command)
    except sandboxes.SandboxError:
        if command.running():
            command.send_signal(9)
            raise
    return command
