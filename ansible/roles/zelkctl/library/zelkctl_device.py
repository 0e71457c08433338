#!/usr/bin/python3
"""Looks at a device for the zelkctl role, and writes the role's files, in one round trip.

Every task of a playbook costs a connection round trip and a Python start on the device; this module does
in one what the role needs to know before and after running zelkctl.
"""

DOCUMENTATION = r"""
module: zelkctl_device
short_description: What the zelkctl role needs to know of a device, and the role's files written
version_added: "1.0.0"
author: zelkctl developers
description:
  - Writes the given files (root:root, the given mode, atomically) in a root-only directory, made when
    missing, and reports them changed when their contents, owner or mode differed.
  - Reads the installed agent's bootstrap.json, asks the service manager whether zelk is active and the
    agent's monitor API whether it is connected to the broker (and, when I(password) is given, whether
    with that password).
  - "Reports the architecture of the device's userland in Debian's words: what its programs are built for,
    which a 64-bit kernel under a 32-bit userland does not tell."
  - Reports whether apt manages the device, its existing identity (the identifier file that the installed
    bootstrap.json, or else I(directory), names), the SHA-256 sum of a program, the running agent's process
    (main PID and start time) and zelkctl's outcome record.
  - Reports whether a zelkctl run is in progress or was interrupted, by zelkctl's upgrade state file in its
    TMPDIR (an upgrade in place) or the journal of a staged upgrade, C(<install_dir>/.zelk.staging/switch.json).
  - Never computes a unique ID of its own. Where the device has no identity yet, zelkctl derives it.
options:
  install_dir:
    description: The agent's installation directory.
    type: path
    required: true
  directory:
    description: Root-only directory of the files, made with mode 0700.
    type: path
  files:
    description: "File name (in I(directory)) to C({content, mode})."
    type: dict
    default: {}
  read:
    description: Files in I(directory) whose text to return.
    type: list
    elements: str
    default: []
  program:
    description: A program whose SHA-256 sum, mode and owner to report.
    type: path
  monitor:
    description: Ask the running agent about its broker connection.
    type: bool
    default: true
  password:
    description: The broker password the agent should be connected with.
    type: str
  monitor_timeout:
    description: Seconds to wait for the agent's monitor API.
    type: float
    default: 5
  tmpdir:
    description: zelkctl's TMPDIR, where its state file is.
    type: path
    default: /tmp
  outcome_record:
    description: zelkctl's outcome record.
    type: path
    default: /var/lib/zelkctl/last-run.json
  fact:
    description: The text of the local fact script C(zelkctl.fact) to write (mode 0755) in I(fact_dir).
    type: str
  fact_dir:
    description: Ansible's directory of local facts on the device; made when missing, writable by root only.
    type: path
    default: /etc/ansible/facts.d
  preflight:
    description:
      - Also report what a rollout would meet (the dry run) in C(preflight) - the path zelkctl would take
        (staged beside the running release, in place, first install), the room on the installation's and
        TMPDIR's file systems, the release files of I(release_urls), the clock against I(controller_time),
        a zelkctl run holding the lock and the unit's state - and what of it would block the rollout.
    type: bool
    default: false
  release_urls:
    description: Release files that must be there (asked for their first byte only).
    type: list
    elements: str
    default: []
  controller_time:
    description: The controller's clock (seconds since the epoch); a device clock a day or more off is reported.
    type: float
"""

EXAMPLES = r"""
- name: Look at the device
  zelkctl_device:
    install_dir: /opt
    directory: /etc/zelkctl
  register: device
"""

RETURN = r"""
architecture:
  description: "Debian's name of the userland's architecture: armhf, arm64, amd64, ..."
  type: str
  returned: always
kernel_architecture:
  description: The kernel's machine name (uname -m).
  type: str
  returned: always
identity:
  description: "The existing identifier file, C({path, company_id, unique_id}); null when there is none."
  type: dict
  returned: always
outcome:
  description: zelkctl's outcome record (see zelkctl(8), OUTCOMES); null when there is none.
  type: dict
  returned: always
bootstrap:
  description: The installed agent's bootstrap.json; null when there is none.
  type: dict
  returned: always
active:
  description: What C(systemctl is-active zelk) says.
  type: str
  returned: always
connected:
  description: The running agent reports a broker connection.
  type: bool
  returned: always
interrupted:
  description: A zelkctl run is in progress or was interrupted.
  type: bool
  returned: always
preflight:
  description: "What a rollout would meet, with C(blocked): the reasons it could not go on (see I(preflight))."
  type: dict
  returned: when I(preflight) is true
"""

import fcntl
import hashlib
import json
import os
import platform
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from ansible.module_utils.basic import AnsibleModule


def file_text(path, limit=1 << 20):
    """The text of a regular file (a link is not followed), "" when there is none."""
    try:
        info = os.lstat(path)
        if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write_files(module, directory, files, private=True, diffs=None):
    """Writes `files` into `directory`; returns the names written. A private directory is root's alone (0700);
    another one is root's and writable by no one else (what root runs from it, such as a fact script, must
    not be changed by another user)."""
    written = []
    if not files:
        return written
    if not os.path.isdir(directory):
        if not module.check_mode:
            os.makedirs(directory, mode=0o700 if private else 0o755)
        written.append(directory)
    elif not module.check_mode:
        info = os.lstat(directory)
        mode = stat.S_IMODE(info.st_mode)
        wanted = 0o700 if private else mode & ~0o022
        if mode != wanted or info.st_uid != 0 or info.st_gid != 0:
            os.chown(directory, 0, 0)
            os.chmod(directory, wanted)
            written.append(directory)
    for name, wanted in sorted(files.items()):
        if "/" in name:
            module.fail_json(msg=f"file name {name!r} has a slash")
        path = os.path.join(directory, name)
        content = wanted["content"].encode()
        mode = int(str(wanted.get("mode", "0600")), 8)
        try:
            info = os.lstat(path)
            # Only a regular file is read: a link is not followed, and a named pipe would never answer.
            same = (stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == mode and info.st_uid == 0
                    and info.st_gid == 0)
            if same:
                with open(path, "rb") as f:
                    same = f.read() == content
        except OSError:
            same = False
        if same:
            continue
        written.append(path)
        if diffs is not None:
            diffs.append({"before_header": path, "after_header": path, "before": file_text(path),
                          "after": wanted["content"]})
        if module.check_mode:
            continue
        handle, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
        try:
            with os.fdopen(handle, "wb") as f:
                f.write(content)
                f.flush()
                os.fsync(f.fileno())
            os.chown(temporary, 0, 0)
            os.chmod(temporary, mode)
            os.replace(temporary, path)
        except BaseException:
            if os.path.exists(temporary):
                os.unlink(temporary)
            raise
    return written


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_small_json(path, limit=1 << 20):
    """A regular file's JSON (a link is not followed, a named pipe never opened); None otherwise."""
    try:
        info = os.lstat(path)
        if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
            return None
    except OSError:
        return None
    return read_json(path)


# ELF machine numbers and Debian's names for them; 32-bit ARM is armhf or armel by its float ABI.
ELF_MACHINES = {3: "i386", 62: "amd64", 183: "arm64", 40: "arm", 243: "riscv64"}
EF_ARM_ABI_FLOAT_HARD = 0x400


def elf_architecture(path):
    """Debian's architecture name of the ELF program at `path`, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
    except OSError:
        return None
    if len(head) < 52 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    order = "<" if head[5] == 1 else ">"
    name = ELF_MACHINES.get(struct.unpack_from(order + "H", head, 18)[0])
    if name == "arm":
        flags = struct.unpack_from(order + "I", head, 36)[0]
        return "armhf" if flags & EF_ARM_ABI_FLOAT_HARD else "armel"
    return name


def userland_architecture():
    """What the device's own programs are built for: dpkg's word where dpkg manages the system, else the
    machine of /bin/sh. The kernel's machine (uname -m) can differ: a 64-bit kernel often runs a 32-bit
    userland."""
    if shutil.which("dpkg"):
        try:
            done = subprocess.run(["dpkg", "--print-architecture"], stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=30)
            if done.returncode == 0 and done.stdout.strip():
                return done.stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            pass
    return elf_architecture("/bin/sh") or platform.machine()


def free_bytes(path):
    """The bytes free for root on the file system of `path`, or of its nearest existing parent."""
    while True:
        try:
            st = os.statvfs(path)
            return st.f_bavail * st.f_frsize
        except OSError:
            parent = os.path.dirname(path.rstrip("/")) or "/"
            if parent == path:
                return None
            path = parent


def tree_bytes(root):
    """The disk usage of the tree at `root` (blocks), without following links."""
    total = 0
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            try:
                total += os.lstat(os.path.join(directory, name)).st_blocks * 512
            except OSError:
                pass
    return total


def lock_holder(paths):
    """The pid of the zelkctl run that holds the run lock (0 when it wrote none yet), None when none does."""
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                fcntl.flock(fd, fcntl.LOCK_UN)
            except BlockingIOError:
                text = os.pread(fd, 32, 0).decode(errors="replace").strip()
                return int(text) if text.isdigit() else 0
        finally:
            os.close(fd)
    return None


def release_present(url, timeout):
    """(status, size) of a release file: the first byte asked for, so that nothing big crosses the link."""
    request = urllib.request.Request(url, headers={"Range": "bytes=0-0"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            total = response.headers.get("Content-Range", "").rpartition("/")[2]
            size = int(total) if total.isdigit() else int(response.headers.get("Content-Length") or 0)
            return f"{response.status}", size
    except urllib.error.HTTPError as e:
        return f"{e.code}", None
    except (OSError, ValueError) as e:
        return f"unreachable ({getattr(e, 'reason', e)})", None


def preflight(p, bootstrap, active):
    """What a rollout would meet on the device, and what would block it (a dry run changes nothing)."""
    install_dir, tmpdir = p["install_dir"], p["tmpdir"]
    tree = os.path.join(install_dir, "zelk")
    installed = os.path.isfile(os.path.join(tree, "zelk")) and isinstance(bootstrap, dict)
    used = tree_bytes(tree) if installed else 0
    room = {"install_dir": free_bytes(install_dir), "tmpdir": free_bytes(tmpdir)}
    # As zelkctl decides: beside the running release when its partition has room for one more like it (and a
    # MiB), else in place, with the backup archive in TMPDIR.
    path = ("first install" if not installed
            else "staged" if room["install_dir"] is None or room["install_dir"] >= used + (1 << 20) else "in place")
    blocked = []
    releases = {url: release_present(url, p["monitor_timeout"]) for url in p["release_urls"]}
    bundle = max([size or 0 for _, size in releases.values()] or [0])
    for url, (status, _) in releases.items():
        if status not in ("200", "206"):
            blocked.append(f"release file {url}: {status}")
    if path == "in place" and room["tmpdir"] is not None and room["tmpdir"] < used + (1 << 20):
        blocked.append(f"no room in {tmpdir} for the backup of the running release ({used} bytes, "
                       f"{room['tmpdir']} free)")
    if path == "first install" and room["install_dir"] is not None and room["install_dir"] < 2 * bundle:
        blocked.append(f"no room in {install_dir} for the release ({bundle} bytes packed, {room['install_dir']} free)")
    now = time.time()
    if p["controller_time"] is not None and abs(now - p["controller_time"]) > 86400:
        blocked.append(f"the clock says {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(now))}: certificate "
                       "checks would fail")
    holder = lock_holder(["/run/lock/zelkctl.lock", os.path.join(tmpdir, "zelkctl.lock")])
    if holder is not None:
        blocked.append(f"another zelkctl run (pid {holder}) is changing the device")
    try:
        enabled = subprocess.run(["systemctl", "is-enabled", "zelk"], stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        enabled = f"unknown ({e})"
    return {"path": path, "room": room, "running_release_bytes": used, "release_files": {
        url: status for url, (status, _) in releases.items()}, "clock": time.strftime(
        "%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)), "lock_holder": holder, "unit": {"active": active, "enabled": enabled},
        "connection": "python", "blocked": blocked}


def identity(bootstrap, directory):
    """The device's existing identifier file: the one the installed bootstrap.json names, else the role's own
    in `directory`; only one that holds a unique ID counts."""
    candidates = []
    named = (bootstrap or {}).get("identifier_filepath") if isinstance(bootstrap, dict) else None
    if isinstance(named, str) and named.startswith("/"):
        candidates.append(named)
    if directory:
        candidates.append(os.path.join(directory, "identifier.json"))
    for path in candidates:
        found = read_small_json(path)
        if isinstance(found, dict) and isinstance(found.get("unique_id"), str) and found["unique_id"]:
            company = found.get("company_id")
            return {"path": path, "company_id": company if isinstance(company, str) else "",
                    "unique_id": found["unique_id"]}
    return None


def sha256(path):
    try:
        info = os.stat(path)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        return {"sha256": digest.hexdigest(), "mode": f"{stat.S_IMODE(info.st_mode):04o}", "uid": info.st_uid,
                "gid": info.st_gid}
    except OSError:
        return None


def is_active():
    try:
        done = subprocess.run(["systemctl", "is-active", "zelk"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unknown ({e})"
    return done.stdout.strip()


def agent_process():
    """"<main PID> <start time>" of the running zelk service, "" when none runs: the same text before and
    after a zelkctl run says that the agent was never stopped."""
    try:
        done = subprocess.run(["systemctl", "show", "--property=MainPID,ExecMainStartTimestamp", "zelk"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    facts = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    pid = facts.get("MainPID", "0").strip()
    if done.returncode != 0 or pid in ("", "0"):
        return ""
    return f"{pid} {facts.get('ExecMainStartTimestamp', '').strip()}"


def connection(install_dir, password, timeout):
    """(connected, connected with `password`) as the agent's monitor API tells, the check zelkctl makes."""
    conf = read_json(os.path.join(install_dir, "zelk/conf/conf.json"))
    try:
        port = int(conf["zelk"]["api_port"])
    except (TypeError, KeyError, ValueError):
        return False, False
    request = urllib.request.Request(f"http://localhost:{port}/api/v1/monitor/mqttDebug",
                                     headers={"Accept": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.loads(response.read(1 << 20))
    except (OSError, ValueError):
        return False, False
    connected = with_password = False
    for key in ("nimbry", "escrow"):
        status = answer.get(key) if isinstance(answer, dict) else None
        if isinstance(status, dict) and status.get("is_connected") is True:
            connected = True
            credentials = status.get("credentials")
            if password is not None and isinstance(credentials, dict) and credentials.get("password") == password:
                with_password = True
    return connected, with_password


def main():
    module = AnsibleModule(argument_spec={
        "install_dir": {"type": "path", "required": True},
        "directory": {"type": "path"},
        "files": {"type": "dict", "default": {}},
        "read": {"type": "list", "elements": "str", "default": []},
        "program": {"type": "path"},
        "monitor": {"type": "bool", "default": True},
        "password": {"type": "str", "no_log": True},
        "monitor_timeout": {"type": "float", "default": 5},
        "tmpdir": {"type": "path", "default": "/tmp"},
        "outcome_record": {"type": "path", "default": "/var/lib/zelkctl/last-run.json"},
        "fact": {"type": "str"},
        "fact_dir": {"type": "path", "default": "/etc/ansible/facts.d"},
        "preflight": {"type": "bool", "default": False},
        "release_urls": {"type": "list", "elements": "str", "default": []},
        "controller_time": {"type": "float"},
    }, supports_check_mode=True)
    p = module.params
    if (p["files"] or p["read"]) and not p["directory"]:
        module.fail_json(msg="files and read need directory")
    # --diff shows the role's files as they would change (none of them holds a secret).
    diffs = [] if module._diff else None
    # A file system that is full, read-only or in the way fails the task with its reason, not a traceback.
    try:
        written = write_files(module, p["directory"], p["files"], diffs=diffs)
    except OSError as e:
        module.fail_json(msg=f"cannot write the role's files in {p['directory']}: {e.strerror or e}"
                             + (f" ({e.filename})" if e.filename else ""))
    if p["fact"] is not None:
        try:
            written += write_files(module, p["fact_dir"], {"zelkctl.fact": {"content": p["fact"], "mode": "0755"}},
                                   private=False, diffs=diffs)
        except OSError as e:
            module.fail_json(msg=f"cannot write zelkctl.fact in {p['fact_dir']}: {e.strerror or e}"
                                 + (f" ({e.filename})" if e.filename else ""))
    texts = {}
    for name in p["read"]:
        try:
            with open(os.path.join(p["directory"], name), encoding="utf-8") as f:
                texts[name] = f.read()
        except OSError:
            texts[name] = None
    active = is_active()
    # An upgrade in place keeps its state file in zelkctl's TMPDIR; a staged upgrade its journal on the
    # installation's own file system, from before it stops the old agent until the new one proved itself.
    state_file = os.path.lexists(os.path.join(p["tmpdir"], "zelk.upgrade.state"))
    switch_journal = os.path.lexists(os.path.join(p["install_dir"], ".zelk.staging", "switch.json"))
    connected, with_password = (connection(p["install_dir"], p["password"], p["monitor_timeout"])
                                if p["monitor"] and active == "active" else (False, False))
    bootstrap = read_small_json(os.path.join(p["install_dir"], "zelk/conf/bootstrap.json"))
    outcome = read_small_json(p["outcome_record"])
    module.exit_json(
        changed=bool(written), written=written, read=texts,
        architecture=userland_architecture(), kernel_architecture=platform.machine(),
        apt=bool(shutil.which("apt-get") and shutil.which("dpkg")),
        identity=identity(bootstrap, p["directory"]),
        outcome=outcome if isinstance(outcome, dict) else None,
        bootstrap=bootstrap if isinstance(bootstrap, dict) else None,
        active=active, connected=connected, connected_with_password=with_password,
        program=sha256(p["program"]) if p["program"] else None,
        agent_process=agent_process() if active == "active" else "",
        state_file=state_file, switch_journal=switch_journal, interrupted=state_file or switch_journal,
        preflight=preflight(p, bootstrap, active) if p["preflight"] else None,
        **({"diff": diffs} if diffs else {}),
    )


if __name__ == "__main__":
    main()
