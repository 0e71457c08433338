"""The namespaces of a sandbox and their mounts: the host's side of setting them up and taking them down.

A sandbox is a fresh mount, network, PID and UTS namespace, made with `unshare` as root, whose first process is
sandbox_init.py (it reads config.json, which this part writes). Inside:

- tmpfs over /opt, /data, /etc/systemd/system, /tmp (also TMPDIR), /var/tmp, /run and /dev/shm;
- the files that other parts lay out bound over system files (the hosts file and the CA bundle);
- every other mount remounted read-only, a read-only sysfs of the sandbox's network, /proc/sys read-only;
- loopback up with 127.0.0.1 and 127.0.0.2 (and ::1), no other network; the host name HOSTNAME;
- the host-side directory of the sandbox bound at /run/sandbox (INSIDE_DIR).

While the sandbox runs, the tmpfs mounts can be made smaller or full (`limit`, `fill_up`) or read-only
(`read_only`), and network interfaces added (`add_interface`). Closing the sandbox ends its first process (it
stops when its standard input closes, or is killed), whereupon the kernel kills every other process inside
and the mounts go with the namespace; `close` then checks that no process is left.

On the host, `prepared_host` creates the mount points that the host lacks, `check_host` says whether the
machine can build sandboxes at all and `host_mounts` lists the host's mounts, for checking that none leaked.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

from sandbox_commands import INSIDE_DIR, Inside, SandboxError, child_pids

HERE = Path(__file__).resolve().parent
HOSTNAME = "zelk-device"

# Writable tmpfs mounts inside a sandbox, with their modes.
TMPFS_MOUNTS = (("/opt", "0755"), ("/data", "0755"), ("/etc/systemd/system", "0755"), ("/tmp", "1777"),
                ("/var/tmp", "1777"), ("/var/lib/zelkctl", "0755"))
# Host paths that the sandbox's own mounts hide.
SHADOWED_PATHS = (*(Path(p) for p, _ in TMPFS_MOUNTS), Path("/run"), Path("/dev/shm"), Path("/proc"), Path("/sys"))
# Mount points the sandbox needs on the host; `prepared_host` creates the missing ones.
HOST_MOUNT_POINTS = tuple(Path(p) for p, _ in TMPFS_MOUNTS)

# The page size of the sandbox's tmpfs mounts: their sizes are counted in whole pages.
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def check_host() -> None:
    """Raises SandboxError when this machine cannot build sandboxes (not root, tools missing)."""
    if os.geteuid() != 0:
        raise SandboxError("the end-to-end sandbox needs root (unshare of mount, network and PID namespaces)")
    for tool in ("/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/python3"):
        if not os.access(tool, os.X_OK):
            raise SandboxError(f"{tool} is missing")
    for tool in ("ip", "mount", "openssl"):
        if shutil.which(tool) is None:
            raise SandboxError(f"{tool} is not on PATH")
    for ns in ("mnt", "net", "pid"):
        if not os.path.exists(f"/proc/self/ns/{ns}"):
            raise SandboxError(f"the kernel offers no {ns} namespaces")


# Coordination of runs that share this machine (see prepared_host).
LOCK_DIR = Path("/run/lock") if Path("/run/lock").is_dir() else Path("/tmp")
GUARD_LOCK = LOCK_DIR / "zelkctl-e2e.guard.lock"
USERS_LOCK = LOCK_DIR / "zelkctl-e2e.users.lock"
CREATED_LIST = LOCK_DIR / "zelkctl-e2e.created"


@contextlib.contextmanager
def prepared_host():
    """Creates the sandbox mount points that the host lacks (only /data, usually) and removes them again.

    Several runs (suites, demos) may share the machine: removing a directory that another run's sandboxes
    mount over would detach their mounts. So every run holds a shared lock while it uses the mount points,
    the directories created are listed in a file beside the lock, and the last run to leave removes them.
    """
    with open(GUARD_LOCK, "a") as guard, open(USERS_LOCK, "a") as users:
        fcntl.flock(guard, fcntl.LOCK_EX)
        try:
            created = _created_mount_points()
            for point in HOST_MOUNT_POINTS:
                if not point.exists():
                    point.mkdir(mode=0o755)
                    created.append(point)
            CREATED_LIST.write_text("".join(f"{p}\n" for p in created))
            fcntl.flock(users, fcntl.LOCK_SH)
        finally:
            fcntl.flock(guard, fcntl.LOCK_UN)
        try:
            yield
        finally:
            fcntl.flock(guard, fcntl.LOCK_EX)
            try:
                fcntl.flock(users, fcntl.LOCK_UN)
                try:
                    fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    pass  # another run still uses them; the last one removes them
                else:
                    for point in reversed(_created_mount_points()):
                        with contextlib.suppress(OSError):
                            point.rmdir()
                    CREATED_LIST.unlink(missing_ok=True)
            finally:
                fcntl.flock(users, fcntl.LOCK_UN)
                fcntl.flock(guard, fcntl.LOCK_UN)


def _created_mount_points() -> list[Path]:
    if not CREATED_LIST.exists():
        return []
    return [Path(line) for line in CREATED_LIST.read_text().splitlines() if line]


def host_mounts() -> list[str]:
    """The mount points of the calling process's namespace, for checking that nothing leaked out."""
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return sorted(line.split()[4] for line in f)


def _ticks_since_boot() -> int:
    with open("/proc/uptime", encoding="utf-8") as f:
        return int(float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK"))


def _processes_in(namespaces: dict[str, str], started_before: int) -> list[tuple[int, str]]:
    """Processes (pid, command line) that live in any of the given namespaces (kind -> link text) and were
    started before `started_before` (clock ticks since boot). Once its last process is gone, a namespace's
    number may be given to a new namespace, another sandbox's when sandboxes run in parallel: processes
    started later are not the old namespace's."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not any(os.readlink(f"/proc/{entry}/ns/{kind}") == link for kind, link in namespaces.items()):
                continue
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                if int(f.read().rsplit(")", 1)[1].split()[19]) >= started_before:
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        found.append((int(entry), cmdline))
    return found


class Mounts:
    """The namespaces and mounts of one sandbox; `directory` is its host-side directory. Starting them fills
    in `inside` (the sandbox's first process and its namespaces)."""

    def __init__(self, directory: Path, inside: Inside):
        self._directory = directory
        self._inside = inside
        self._process = None

    def start(self, binds: list[tuple[str, str]]) -> None:
        """Makes the namespaces and mounts, with the files `binds` ((file inside, system path)) bound over
        the system's, and waits until the sandbox's first process says it is ready."""
        d = self._directory
        (d / "log").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HERE / "sandbox_init.py", d / "sandbox_init.py")
        (d / "config.json").write_text(json.dumps({
            "tmpfs": TMPFS_MOUNTS,
            "binds": [list(bind) for bind in binds],
            "hostname": HOSTNAME,
        }))

        init_log = d / "log/init.log"
        with open(init_log, "wb") as log:
            self._process = subprocess.Popen(
                ["/usr/bin/unshare", "--mount", "--net", "--pid", "--uts", "--fork", "--kill-child", "--mount-proc",
                 "--propagation", "private", "--", "/usr/bin/python3", "-S", str(d / "sandbox_init.py"), str(d)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, start_new_session=True,
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        try:
            line = self._read_ready(deadline=time.monotonic() + 30)
            if line != b"ready\n":
                raise SandboxError(f"sandbox did not start:\n{init_log.read_text(errors='replace')}")
            children = child_pids(self._process.pid)
            if len(children) != 1:
                raise SandboxError(f"cannot find the sandbox's first process (children of unshare: {children})")
            self._inside.init_pid = children[0]
            self._inside.namespaces = {k: os.readlink(f"/proc/{children[0]}/ns/{k}")
                                       for k in ("pid", "mnt", "net", "uts")}
        except BaseException:
            self.close()
            raise

    def _read_ready(self, deadline: float) -> bytes:
        out = self._process.stdout
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return line
            readable, _, _ = select.select([out], [], [], remaining)
            if readable:
                chunk = os.read(out.fileno(), 1)
                if not chunk:
                    return line
                line += chunk
        return line

    def close(self) -> None:
        """Ends every process of the sandbox (its mounts go with them) and checks that none is left."""
        if self._process is None:
            return
        closing = _ticks_since_boot()
        process, self._process = self._process, None
        # End of input ends the first process, and the kernel then kills every other process inside; should it
        # not end at once, it is killed.
        with contextlib.suppress(OSError):
            process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            if self._inside.init_pid is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self._inside.init_pid, signal.SIGKILL)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        process.stdout.close()
        namespaces = self._inside.namespaces
        if not namespaces:
            return
        deadline = time.monotonic() + 10
        while (left := _processes_in(namespaces, closing)) and time.monotonic() < deadline:
            time.sleep(0.05)
        if left:
            for pid, _ in left:
                # Through a pidfd, checked again once open: the number may have gone to another process.
                with contextlib.suppress(OSError):
                    handle = os.pidfd_open(pid)
                    try:
                        if any(p == pid for p, _ in _processes_in(namespaces, closing)):
                            signal.pidfd_send_signal(handle, signal.SIGKILL)
                    finally:
                        os.close(handle)
            raise SandboxError(f"processes outlived their sandbox: {left}")

    def program(self, host_path: str | os.PathLike) -> str:
        """The path inside under which the host file `host_path` (a program under test) can be run: the same
        path when the sandbox leaves it visible, else a link or copy under /run/sandbox/programs."""
        host_path = Path(host_path).resolve()
        if not any(host_path.is_relative_to(p) for p in SHADOWED_PATHS):
            return str(host_path)
        target = self._directory / "programs" / host_path.name
        target.parent.mkdir(exist_ok=True)
        try:
            os.link(host_path, target)
        except OSError:
            shutil.copy2(host_path, target)
        return f"{INSIDE_DIR}/programs/{host_path.name}"

    def remount(self, point: str, *options: str) -> None:
        """Remounts the mount at `point` (inside) with `options` ("size=8k", "nr_inodes=4", "ro", "rw", ...)."""
        result = self._inside.run(["mount", "-o", ",".join(["remount", *options]), point])
        if result.returncode != 0:
            raise SandboxError(f"remount of {point} with {options} failed: {result.stderr.strip()}")

    def limit(self, point: str, size: int | None = None, inodes: int | None = None) -> None:
        """Limits the tmpfs at `point` (one of TMPFS_MOUNTS) to `size` bytes (rounded up to whole pages) and
        `inodes` files, directories and links, its root included. It may not be made smaller than it is."""
        options = ([f"size={size}"] if size is not None else []) + ([f"nr_inodes={inodes}"] if inodes else [])
        self.remount(point, *options)

    def usage(self, point: str) -> tuple[int, int]:
        """(bytes, inodes) in use on the file system mounted at `point` (inside); tmpfs counts whole pages."""
        info = os.statvfs(self._inside.path(point))
        return (info.f_blocks - info.f_bfree) * info.f_frsize, info.f_files - info.f_ffree

    def fill_up(self, point: str) -> None:
        """Makes the tmpfs at `point` full: its size becomes what is in use now, so that the next page that
        anything writes there fails with ENOSPC (what is in use may still be replaced)."""
        used, _ = self.usage(point)
        self.limit(point, size=max(used, PAGE_SIZE))

    def read_only(self, point: str, read_only: bool = True) -> None:
        """Makes the mount at `point` read-only (or writable again)."""
        self.remount(point, "ro" if read_only else "rw")

    def add_interface(self, name: str, mac: str) -> None:
        """Adds a network interface `name` with the hardware address `mac` (one end of a veth pair whose other
        end, "p-<name>", is in the sandbox too; both down, no addresses)."""
        peer = f"p-{name}"[:15]
        for args in (["ip", "link", "add", name, "type", "veth", "peer", "name", peer],
                     ["ip", "link", "set", name, "address", mac]):
            result = self._inside.run(args)
            if result.returncode != 0:
                raise SandboxError(f"{' '.join(args)} failed: {result.stderr.strip()}")
