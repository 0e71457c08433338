"""First process (PID 1) of one end-to-end sandbox.

sandbox_mounts.py starts this script through `unshare` in fresh mount, network and PID namespaces. It builds the
sandbox's file system and network, starts the release service, writes "ready" on standard output and then
waits, reaping orphans, until its standard input is closed. When it ends, the kernel kills every process left
in the PID namespace and the mount namespace goes away with them.

The only argument is the host-side directory of the sandbox; its `config.json` says what to mount.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

INSIDE_DIR = "/run/sandbox"


def check_call(*args):
    done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")


def unescape(field):
    # mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and field[i + 1 : i + 4].isdigit() and len(field[i + 1 : i + 4]) == 3:
            out.append(chr(int(field[i + 1 : i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def mounts():
    """(mount point, per-mount options) of every mount of this namespace, in mount order."""
    result = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            result.append((unescape(fields[4]), fields[5].split(",")))
    return result


def under(path, parent):
    return path == parent or path.startswith(parent.rstrip("/") + "/")


def make_read_only(original, writable):
    """Remounts every mount that was writable before the sandbox's own mounts read-only.

    Left alone: /proc and /sys (replaced or guarded separately), the pseudo-terminal file system and
    everything at or below a path the sandbox mounted itself.
    """
    keep = ["/proc", "/sys", "/dev/pts", "/dev/shm", *writable]
    done = set()
    for point, options in original:
        if point in done or "ro" in options or any(under(point, k) for k in keep):
            continue
        done.add(point)
        flags = [o for o in options if o in ("nosuid", "nodev", "noexec", "noatime", "nodiratime", "relatime")]
        check_call("mount", "-o", ",".join(["remount", "bind", "ro", *flags]), point)


def wait_for_service(server, log_path, deadline):
    """Waits until the release service has bound all its ports (it then creates the file "<log>.ready")."""
    while not os.path.exists(log_path + ".ready"):
        if server.poll() is not None or time.monotonic() > deadline:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log = f.read()
            raise RuntimeError(f"the release service did not start:\n{log}")
        time.sleep(0.01)


def reap(_signum, _frame):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    host_dir = sys.argv[1]
    with open(os.path.join(host_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    # A handle on the host-side directory survives the mounts below, even when it lies under one of them.
    dir_fd = os.open(host_dir, os.O_PATH | os.O_DIRECTORY)

    check_call("ip", "link", "set", "lo", "up")
    check_call("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")
    socket.sethostname(config["hostname"])

    original = mounts()
    check_call("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
    os.mkdir(INSIDE_DIR)
    # As on a device: the directory for lock files, writable by all with the sticky bit.
    os.mkdir("/run/lock")
    os.chmod("/run/lock", 0o1777)
    check_call("mount", "--bind", f"/proc/{os.getpid()}/fd/{dir_fd}", INSIDE_DIR)
    os.close(dir_fd)
    # The release service starts now and loads while the remaining mounts are made; it sees them all, as it
    # shares this mount namespace, and holds no file on the root open for writing that would stop the
    # read-only remount.
    log_path = os.path.join(INSIDE_DIR, "log", "release-service.log")
    with open(log_path, "ab") as log:
        server = subprocess.Popen(
            ["/usr/bin/python3", "-S", os.path.join(INSIDE_DIR, "release_server.py"),
             os.path.join(INSIDE_DIR, "server.json")],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            cwd=INSIDE_DIR,
        )
    for point, mode in config["tmpfs"]:
        check_call("mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", point)
    check_call("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    for source, target in config["binds"]:
        check_call("mount", "--bind", source, target)
    # A sysfs of this network namespace shows the sandbox's interfaces only.
    check_call("mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", "/sys")
    check_call("mount", "--bind", "/proc/sys", "/proc/sys")
    check_call("mount", "-o", "remount,bind,ro,nosuid,nodev,noexec", "/proc/sys")
    writable = ["/run", *(p for p, _ in config["tmpfs"]), *(t for _, t in config["binds"])]
    make_read_only(original, writable)

    wait_for_service(server, log_path, deadline=time.monotonic() + 20)
    # Orphans of the commands run in here become ours; reap them (only now: the set-up commands above are
    # waited for by subprocess itself).
    signal.signal(signal.SIGCHLD, reap)

    sys.stdout.write("ready\n")
    sys.stdout.flush()
    # Serve until the host closes our standard input (or kills us).
    while sys.stdin.buffer.read(4096):
        pass


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - any set-up failure ends the sandbox with its reason
        print(f"sandbox set-up failed: {e}", file=sys.stderr)
        sys.exit(1)
