#!/usr/bin/python3
"""Looks at a device for the zelkctl role, and writes the role's files, in one round trip.

Every task of a playbook costs a connection round trip and a Python start on the device; this module does
in one what the role needs to know before and after running zelkctl.
"""

DOCUMENTATION = r"""
module: zelkctl_device
short_description: What the zelkctl role needs to know of a device, and the role's files written
description:
  - Writes the given files (root:root, the given mode, atomically) in a root-only directory, made when
    missing, and reports them changed when their contents, owner or mode differed.
  - Reads the installed agent's bootstrap.json, asks the service manager whether zelk is active and the
    agent's monitor API whether it is connected to the broker (and, when I(password) is given, whether
    with that password).
  - Reports the machine's architecture, whether apt manages it, the hardware address of the interface of
    the default route, the SHA-256 sum of a program, the running agent's process (main PID and start time)
    and whether a zelkctl run is in progress or was interrupted: zelkctl's upgrade state file in its
    TMPDIR (an upgrade in place) or the journal of a staged upgrade, <install_dir>/.zelk.staging/switch.json.
options:
  install_dir: {type: path, required: true, description: The agent's installation directory.}
  directory: {type: path, description: Root-only directory of the files, made with mode 0700.}
  files: {type: dict, default: {}, description: "File name (in I(directory)) -> {content, mode}."}
  read: {type: list, elements: str, default: [], description: Files in I(directory) whose text to return.}
  program: {type: path, description: A program whose SHA-256 sum, mode and owner to report.}
  monitor: {type: bool, default: true, description: Ask the running agent about its broker connection.}
  password: {type: str, no_log: true, description: The broker password the agent should be connected with.}
  monitor_timeout: {type: float, default: 5}
  tmpdir: {type: path, default: /tmp, description: zelkctl's TMPDIR, where its state file is.}
"""

import hashlib
import json
import os
import platform
import shutil
import stat
import subprocess
import tempfile
import urllib.request

from ansible.module_utils.basic import AnsibleModule


def write_files(module, directory, files):
    """Writes `files` into `directory`; returns the names written."""
    written = []
    if not files:
        return written
    if not os.path.isdir(directory):
        if not module.check_mode:
            os.makedirs(directory, mode=0o700)
        written.append(directory)
    elif not module.check_mode:
        info = os.lstat(directory)
        if stat.S_IMODE(info.st_mode) != 0o700 or info.st_uid != 0 or info.st_gid != 0:
            os.chown(directory, 0, 0)
            os.chmod(directory, 0o700)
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


def default_mac():
    try:
        with open("/proc/net/route", encoding="utf-8") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) > 2 and fields[1] == "00000000":
                    with open(f"/sys/class/net/{fields[0]}/address", encoding="utf-8") as a:
                        return a.read().strip()
    except OSError:
        pass
    return ""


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
    }, supports_check_mode=True)
    p = module.params
    if (p["files"] or p["read"]) and not p["directory"]:
        module.fail_json(msg="files and read need directory")
    written = write_files(module, p["directory"], p["files"])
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
    module.exit_json(
        changed=bool(written), written=written, read=texts,
        architecture=platform.machine(),
        apt=bool(shutil.which("apt-get") and shutil.which("dpkg")),
        default_mac=default_mac(),
        bootstrap=read_json(os.path.join(p["install_dir"], "zelk/conf/bootstrap.json")),
        active=active, connected=connected, connected_with_password=with_password,
        program=sha256(p["program"]) if p["program"] else None,
        agent_process=agent_process() if active == "active" else "",
        state_file=state_file, switch_journal=switch_journal, interrupted=state_file or switch_journal,
    )


if __name__ == "__main__":
    main()
