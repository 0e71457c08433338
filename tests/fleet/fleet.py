"""A fleet of sandboxed devices that Ansible reaches over SSH, for the fleet tests and the fleet benchmark.

Each device is an end-to-end Sandbox (tests/e2e/sandbox.py): its own mount, network, PID and UTS namespaces,
the simulated service manager running the simulated agent, its own release service and MQTT broker on
loopback (every device's release service serves the same releases under the platform's host names), and
its own sshd (Debian's openssh-server, key authentication only, its own host key) listening on the device's
end of a veth pair.

The controller is a network and PID namespace of its own: a bridge with CONTROLLER_ADDRESS to which the
other end of every device's veth pair is attached. ansible-playbook runs in it (nsenter), with a
known_hosts file that names every device's host key (StrictHostKeyChecking stays on), a private key that
only the test knows and ssh control sockets in the fleet's private directory. Ending the controller's first
process ends everything that ran in it (ssh masters included); closing the sandboxes ends the devices.
Nothing leaves these namespaces: the devices reach only their own loopback and the controller.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests/e2e"))

import releases  # noqa: E402
import sandbox as sandboxes  # noqa: E402
from sandbox_commands import DEFAULT_PATH, INSIDE_DIR  # noqa: E402

ANSIBLE_DIR = REPO / "ansible"
SUBNET = "10.77.0"
CONTROLLER_ADDRESS = f"{SUBNET}.1"
SSHD = "/usr/sbin/sshd"
# Debian's python3-ara: its Ansible callback records every playbook run.
ARA_CALLBACKS = "/usr/lib/python3/dist-packages/ara/plugins/callback"
# How long a run on the fleet (a playbook, a provisioning script) may take before it counts as hung. A rollout
# to 8 devices takes about 75 s on its own, but over ten times that on a 2-core machine that also compiles,
# runs clang-tidy and other end-to-end suites: only a run that is stuck takes longer than this.
HANG_TIMEOUT = 1800
COMPANY = "ACME"
# Where the role keeps its files and the static program on a device: the sandbox's root file system is
# read-only, /data is one of its tmpfs mounts.
CONFIG_DIR = "/data/zelkctl"
STATIC_PATH = "/data/sbin/zelkctl"
# Ansible's local facts of a device (the default /etc/ansible/facts.d is on the read-only root).
FACTS_DIR = "/data/facts.d"

SSHD_CONFIG = """\
ListenAddress {address}
HostKey {inside}/ssh/host_key
PidFile /run/sshd.pid
AuthorizedKeysFile {inside}/ssh/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes yes
PrintMotd no
PrintLastLog no
AcceptEnv none
SetEnv PATH={path}
MaxStartups 100
Subsystem sftp internal-sftp
LogLevel VERBOSE
"""


class FleetError(RuntimeError):
    """The fleet cannot be built or did not go away cleanly."""


def check_host() -> None:
    """Raises FleetError when this machine lacks what the fleet needs (besides what a sandbox needs)."""
    try:
        sandboxes.check_host()
    except sandboxes.SandboxError as e:
        raise FleetError(str(e)) from e
    for tool in (SSHD, "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/ansible-playbook"):
        if not os.access(tool, os.X_OK):
            raise FleetError(f"{tool} is missing (scripts/test-fleet.sh installs it)")


def _run(args: list[str], **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise FleetError(f"{' '.join(map(str, args))} failed ({done.returncode}): {done.stderr.strip()}")
    return done


@dataclasses.dataclass
class Device:
    """One device of the fleet: its name in the inventory, its address and its sandbox."""

    name: str
    address: str
    unique_id: str
    box: sandboxes.Sandbox
    python: bool = True

    def run(self, args: list[str], **kwargs) -> sandboxes.RunResult:
        return self.box.run(args, **kwargs)

    def agent_pid(self) -> int:
        """The main PID of the running agent, 0 when it does not run."""
        return int(self.box.service().get("MainPID", "0") or 0)

    def installed_version(self) -> str:
        return json.loads(self.box.text("/opt/zelk/conf/bootstrap.json"))["version"]

    def start_sshd(self) -> None:
        if not self.python:
            raise FleetError(f"{self.name}: its sshd runs without Python: use without_python")
        started = self.box.run([SSHD, "-f", f"{INSIDE_DIR}/ssh/sshd_config", "-E", f"{INSIDE_DIR}/log/sshd.log"])
        if started.returncode != 0:
            raise FleetError(f"{self.name}: sshd did not start: {started.stderr}")

    def without_python(self) -> None:
        """Makes the device one without Python, as Ansible meets it: its sshd (and so every session and
        everything the role starts there, zelkctl included) runs in a mount namespace of its own in which
        the Python interpreter cannot be run. The simulations of the programs a real device has as C
        programs (systemd's systemctl, `file`) and the agent they start are Python here: their commands first
        on PATH become shell scripts that run them in the device's own mount namespace (that of its first
        process), where the interpreter is still there."""
        bin_dir = self.box.directory / "bin"
        real = bin_dir / ".python-programs"
        real.mkdir(exist_ok=True)
        for entry in sorted(bin_dir.iterdir()):
            if not entry.is_file() or entry.name.startswith("."):
                continue
            with entry.open("rb") as f:
                if not f.read(64).startswith(b"#!/usr/bin/python3"):
                    continue
            target = real / entry.name
            if entry.is_symlink():
                target.symlink_to(os.path.join("..", os.readlink(entry)))
            else:
                shutil.copy2(entry, target)
            entry.unlink()
            entry.write_text(f"#!/bin/sh\nexec nsenter -t 1 -m -- {INSIDE_DIR}/bin/.python-programs/{entry.name} \"$@\"\n")
            entry.chmod(0o755)
        self.stop_sshd()
        interpreter = os.path.realpath("/usr/bin/python3")
        started = self.box.run(["unshare", "--mount", "--propagation", "slave", "--", "/bin/sh", "-c",
                                f"mount --bind /dev/null {interpreter} && exec {SSHD} -f {INSIDE_DIR}/ssh/sshd_config "
                                f"-E {INSIDE_DIR}/log/sshd.log"])
        if started.returncode != 0:
            raise FleetError(f"{self.name}: sshd without Python did not start: {started.stderr}")
        self.python = False

    def session_runs_python(self) -> bool:
        """Whether a program started in an SSH session of the device can run the Python interpreter."""
        sshd = [p for p in self.box.processes() if p["comm"] == "sshd"]
        if not sshd:
            raise FleetError(f"{self.name}: no sshd")
        done = subprocess.run(["nsenter", "-t", str(sshd[0]["pid"]), "-m", "--", "/usr/bin/python3", "-c", "pass"],
                              capture_output=True, timeout=60)
        return done.returncode == 0

    def stop_sshd(self) -> None:
        """Ends the device's sshd and every session of it: the controller cannot reach the device any more."""
        self.box.run(["pkill", "-KILL", "-x", "sshd"])

    def changing_calls(self) -> list[list[str]]:
        """The systemctl calls that change the service (not the questions: is-active, show, ...)."""
        return [c for c in self.box.systemctl_calls() if c and c[0] in ("start", "stop", "restart", "enable",
                                                                         "disable", "daemon-reload")]


@dataclasses.dataclass
class PlaybookRun:
    """What one ansible-playbook run did: its status, output, the recap per host, its wall time and the
    CPU time of it and its children (seconds)."""

    returncode: int
    output: str
    recap: dict[str, dict[str, int]]
    wall: float
    cpu: float

    def summary(self, report_dir: Path) -> dict:
        return json.loads((report_dir / "summary.json").read_text())


RECAP_LINE = re.compile(r"^(\S+)\s*:\s*((?:\w+=\d+\s*)+)$")


def parse_recap(output: str) -> dict[str, dict[str, int]]:
    recap = {}
    if "PLAY RECAP" not in output:
        return recap
    for line in output.split("PLAY RECAP", 1)[1].splitlines():
        match = RECAP_LINE.match(line.strip())
        if match:
            recap[match.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", match.group(2))}
    return recap


class Fleet:
    """`count` devices under `directory` (created, must be empty or missing), the program under test
    `zelkctl` (a host path) put on them by the role as the static program."""

    def __init__(self, directory: Path, certificates: sandboxes.Certificates, count: int, zelkctl: str | Path):
        if count > 200:
            raise ValueError("at most 200 devices")
        self.directory = Path(directory)
        self.certificates = certificates
        self.count = count
        self.zelkctl = Path(zelkctl).resolve()
        self.devices: list[Device] = []
        self._starting: list[sandboxes.Sandbox] = []  # every sandbox started, for closing after a failed start
        self._controller = None
        self.controller_pid = 0
        self.private = self.directory / "controller"
        # Where the playbooks keep every run's report, each in a dated directory of its own.
        self.reports_dir = self.private / "reports"
        # ssh's control sockets: a private directory with a short path (a socket's path has at most 107 bytes).
        self.control_dir = Path(tempfile.mkdtemp(prefix="zf-"))

    # ----- life cycle -----

    def start(self, prepare=None) -> Fleet:
        """Builds the controller and the devices (in parallel), each with its sshd running, and then calls
        `prepare(device)` for each device, in parallel too."""
        self.directory.mkdir(parents=True, exist_ok=True)
        self.private.mkdir(mode=0o700, exist_ok=True)
        try:
            self._start_controller()
            self._client_key()
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                futures = [pool.submit(self._start_device, i) for i in range(self.count)]
                started = [f.result() for f in futures]
            self.devices = started
            # The controller knows every device's host key by its address, and no other.
            known = []
            for d in self.devices:
                kind, key = (self.directory / d.name / "ssh/host_key.pub").read_text().split()[:2]
                known.append(f"{d.address} {kind} {key}\n")
            (self.private / "known_hosts").write_text("".join(known))
            if prepare is not None:
                with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                    for future in [pool.submit(prepare, d) for d in self.devices]:
                        future.result()
            self._write_ansible_files()
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Ends the controller (and everything that ran in it) and every device; checks none is left."""
        errors = []
        if self._controller is not None:
            controller, self._controller = self._controller, None
            with contextlib.suppress(OSError):
                controller.stdin.close()
            try:
                controller.wait(timeout=10)
            except subprocess.TimeoutExpired:
                controller.kill()
                controller.wait()
        for device in self.devices:
            try:
                device.box.close()
            except sandboxes.SandboxError as e:
                errors.append(f"{device.name}: {e}")
        closed = {id(d.box) for d in self.devices}
        for box in self._starting:
            if id(box) not in closed:
                with contextlib.suppress(sandboxes.SandboxError):
                    box.close()
        self.devices = []
        self._starting = []
        shutil.rmtree(self.control_dir, ignore_errors=True)
        if errors:
            raise FleetError("; ".join(errors))

    def __enter__(self) -> Fleet:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def _start_controller(self) -> None:
        # The first process of the controller's namespaces waits for the end of its input; with --kill-child
        # its end kills everything in the PID namespace (ansible-playbook, ssh masters).
        self._controller = subprocess.Popen(
            ["/usr/bin/unshare", "--net", "--pid", "--fork", "--kill-child", "--", "/usr/bin/python3", "-S", "-c",
             "import sys\nwhile sys.stdin.buffer.read(4096): pass"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            children = _children(self._controller.pid)
            if children:
                self.controller_pid = children[0]
                break
            time.sleep(0.01)
        else:
            raise FleetError("the controller's namespace did not start")
        for args in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "br0", "type", "bridge"],
                     ["ip", "addr", "add", f"{CONTROLLER_ADDRESS}/24", "dev", "br0"],
                     ["ip", "link", "set", "br0", "up"]):
            self.in_controller(args)

    def in_controller(self, args: list[str], **kwargs) -> subprocess.CompletedProcess:
        return _run(["/usr/bin/nsenter", "-t", str(self.controller_pid), "--net", "--", *args], **kwargs)

    def _client_key(self) -> None:
        key = self.private / "id_ed25519"
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-controller", "-f", str(key)])

    def _start_device(self, index: int) -> Device:
        name = f"dev{index:02d}"
        address = f"{SUBNET}.{10 + index}"
        box = sandboxes.Sandbox(self.directory / name, self.certificates)
        self._starting.append(box)
        box.start()
        ssh_dir = box.directory / "ssh"
        ssh_dir.mkdir(mode=0o700)
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", str(ssh_dir / "host_key")])
        shutil.copyfile(self.private / "id_ed25519.pub", ssh_dir / "authorized_keys")
        (ssh_dir / "authorized_keys").chmod(0o600)
        (ssh_dir / "sshd_config").write_text(SSHD_CONFIG.format(address=address, inside=INSIDE_DIR,
                                                                  path=DEFAULT_PATH))
        # The veth pair: the controller's end on its bridge, the device's end as eth0 with its address.
        mac = f"02:77:00:00:00:{10 + index:02x}"
        peer = f"fc{index}"
        _run(["ip", "link", "add", peer, "netns", str(self.controller_pid), "type", "veth", "peer", "name", "eth0",
              "netns", str(box.init_pid)])
        self.in_controller(["ip", "link", "set", peer, "master", "br0", "up"])
        for args in (["ip", "link", "set", "eth0", "address", mac], ["ip", "addr", "add", f"{address}/24", "dev",
                                                                     "eth0"], ["ip", "link", "set", "eth0", "up"]):
            done = box.run(args)
            if done.returncode != 0:
                raise FleetError(f"{name}: {' '.join(args)}: {done.stderr.strip()}")
        box.path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        device = Device(name, address, mac, box)
        device.start_sshd()
        return device

    # ----- the program under test, the inventory and running playbooks -----

    def static_program(self) -> tuple[Path, Path]:
        """(program, sum file) as the role takes them: the sum file beside the program when the build made
        one, else the program linked into the fleet's directory with a sum file made beside it."""
        beside = self.zelkctl.parent / "zelkctl.sha256"
        if self.zelkctl.name == "zelkctl" and beside.exists():
            return self.zelkctl, beside
        directory = self.private / "static-amd64"
        directory.mkdir(exist_ok=True)
        program = directory / "zelkctl"
        if not program.exists():
            try:
                os.link(self.zelkctl, program)
            except OSError:
                shutil.copy2(self.zelkctl, program)
        digest = hashlib.sha256(program.read_bytes()).hexdigest()
        (directory / "zelkctl.sha256").write_text(f"{digest}  zelkctl\n")
        # The role takes the licence notices with the program: the static build's own, else a stand-in.
        licenses = self.zelkctl.parent / "zelkctl.LICENSES"
        (directory / "zelkctl.LICENSES").write_text(licenses.read_text() if licenses.exists()
                                                    else "A build of zelkctl for tests: no static licences.\n")
        return program, directory / "zelkctl.sha256"

    def _write_ansible_files(self) -> None:
        p = self.private
        program, sums = self.static_program()
        (p / "home").mkdir(mode=0o700, exist_ok=True)
        (p / "tmp").mkdir(mode=0o700, exist_ok=True)
        ssh_args = " ".join([
            "-F /dev/null", f"-o UserKnownHostsFile={p}/known_hosts", "-o GlobalKnownHostsFile=/dev/null",
            "-o StrictHostKeyChecking=yes", f"-o IdentityFile={p}/id_ed25519", "-o IdentitiesOnly=yes",
            "-o ControlMaster=auto", "-o ControlPersist=120s", "-o ConnectTimeout=10"])
        (p / "ansible.cfg").write_text(
            "[defaults]\n"
            f"inventory = {p}/hosts.yml\nroles_path = {ANSIBLE_DIR}/roles\n"
            "interpreter_python = /usr/bin/python3\n"
            f"local_tmp = {p}/tmp\nremote_tmp = /run/zelkctl-ansible\n"
            "host_key_checking = True\nretry_files_enabled = False\ngathering = explicit\n"
            "forks = 5\nstdout_callback = default\nrun_vars_plugins = start\n"
            "[ssh_connection]\npipelining = True\n"
            f"ssh_args = {ssh_args}\ncontrol_path_dir = {self.control_dir}\ncontrol_path = %(directory)s/%%C\n")
        hosts = {d.name: {"ansible_host": d.address, "zelkctl_unique_id": d.unique_id} for d in self.devices}
        inventory = {"zelk_devices": {"hosts": hosts, "vars": {
            "ansible_user": "root",
            "zelkctl_company_id": COMPANY,
            "zelkctl_config_dir": CONFIG_DIR,
            "zelkctl_static_path": STATIC_PATH,
            "zelkctl_tool_source": "auto",
            "zelkctl_static_programs": {"amd64": str(program)},
            "zelkctl_static_sums": {"amd64": str(sums)},
            "zelkctl_facts_dir": FACTS_DIR,
        }}}
        (p / "hosts.yml").write_text(json.dumps(inventory, indent=1))

    def run_watched(self, args: list[str], timeout: float = HANG_TIMEOUT, **kwargs) -> subprocess.CompletedProcess:
        """Runs `args` (text output captured) like subprocess.run. When it has not ended after `timeout`
        seconds, raises FleetError with the fleet's processes that were still running then (where it stuck)
        and everything it had printed, then ends it."""
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True, **kwargs)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                running = self.running(process.pid)
            except Exception as e:  # noqa: BLE001 - the run is ended and reported all the same
                running = f"  (not known: {e!r})"
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            try:
                stdout, stderr = process.communicate(timeout=60)
            except subprocess.TimeoutExpired as e:  # something else holds its output open
                stdout, stderr = _text(e.stdout), _text(e.stderr)
            raise FleetError(
                f"{' '.join(map(str, args))} did not end within {timeout:.0f} s.\n"
                f"Still running then:\n{running}\nIts output until then:\n{stdout}{stderr}") from None
        return subprocess.CompletedProcess(args, process.returncode, stdout, stderr)

    def running(self, run: int) -> str:
        """The processes of a run (`run` the PID of its first) on the fleet: every process it started
        (ansible-playbook, its workers, ssh), the controller's other processes (ssh masters), and on each
        device the zelkctl processes and what its SSH sessions started, with how long each has been running.
        A password on a command line is masked."""
        table = _process_table()
        lines = []
        if run in table:
            lines.append(f"  run: {run} ({table[run].age:.0f} s) {_masked(table[run].argv)}")
        places = [("run", run), ("controller", self.controller_pid)] + [(d.name, d.box.init_pid) for d in self.devices]
        for place, root in places:
            for pid, depth, in_session in _descendants(table, root):
                command = table[pid].command
                if place in ("run", "controller") or in_session or "zelkctl" in command:
                    lines.append(f"  {place}: {'  ' * depth}{pid} ({table[pid].age:.0f} s) {_masked(table[pid].argv)}")
        return "\n".join(lines) or "  (nothing)"

    def playbook(self, name: str, forks: int | None = None, timeout: float = HANG_TIMEOUT, options: tuple = (),
                 ara: bool = False, **extra) -> PlaybookRun:
        """Runs ansible-playbook with the repository's playbook `name` in the controller's namespaces, the
        variables `extra` given as extra vars (the broker password among them: the test's own) and `options`
        (such as --check). With `ara`, Debian's ARA records the run in its SQLite database (see `ara`).
        Returns what it did; raises FleetError, saying where it stuck, when it runs longer than `timeout`
        seconds."""
        p = self.private
        variables = {"zelkctl_reports_dir": str(self.reports_dir), **extra}
        (p / "extra.json").write_text(json.dumps(variables))
        (p / "extra.json").chmod(0o600)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": str(p / "home"),
               "ANSIBLE_CONFIG": str(p / "ansible.cfg"), "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0",
               "PYTHONDONTWRITEBYTECODE": "1"}
        if forks is not None:
            env["ANSIBLE_FORKS"] = str(forks)
        if ara:
            env.update(self.ara_environment(), ANSIBLE_CALLBACKS_ENABLED="ara_default",
                       ANSIBLE_CALLBACK_PLUGINS=ARA_CALLBACKS)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        done = self.run_watched(
            ["/usr/bin/nsenter", "-t", str(self.controller_pid), "--net", "--pid", "--",
             "/usr/bin/ansible-playbook", str(ANSIBLE_DIR / name), "-e", f"@{p}/extra.json", *options],
            timeout=timeout, env=env, cwd=p)
        wall = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        output = done.stdout + done.stderr
        (p / f"{name}.{int(time.time() * 1000)}.out").write_text(output)
        return PlaybookRun(done.returncode, output, parse_recap(done.stdout), wall, cpu)

    def ara_environment(self) -> dict:
        """ARA's settings: its offline client, its database in the fleet's private directory."""
        return {"ARA_API_CLIENT": "offline", "ARA_BASE_DIR": str(self.private / "ara"), "HOME": str(self.private / "home"),
                "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}

    def ara(self, *args: str) -> object:
        """What Debian's `ara` command line answers about the playbook runs it recorded, as JSON."""
        done = _run(["/usr/bin/ara", *args, "-f", "json"], env=self.ara_environment())
        return json.loads(done.stdout)

    @property
    def report_dir(self) -> Path:
        """The report of the latest playbook run, which the link "latest" names."""
        return (self.reports_dir / "latest").resolve(strict=True)

    def summary(self) -> dict:
        return json.loads((self.report_dir / "summary.json").read_text())


@dataclasses.dataclass
class _Process:
    parent: int
    age: float  # seconds since it started
    argv: list[str]

    @property
    def command(self) -> str:
        return " ".join(self.argv)


def _process_table() -> dict[int, _Process]:
    """Every process of the machine (the fleet's namespaces are below this one)."""
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime", encoding="ascii") as f:
        uptime = float(f.read().split()[0])
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                name, fields = f.read().split("(", 1)[1].rsplit(")", 1)
                fields = fields.split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                # A process that sets its title (sshd, ssh's mux) leaves blanks after it.
                argv = [a.decode(errors="replace") for a in f.read().rstrip(b"\0").split(b"\0")]
        except OSError:
            continue
        if argv == [""]:  # a zombie, or a kernel thread
            argv = [f"[{name}]"]
        table[int(entry)] = _Process(int(fields[1]), uptime - int(fields[19]) / ticks, argv)
    return table


def _descendants(table: dict[int, _Process], root: int):
    """(pid, depth, below an SSH session) for every process below `root`, depth first."""
    children: dict[int, list[int]] = {}
    for pid, process in table.items():
        children.setdefault(process.parent, []).append(pid)
    stack = [(pid, 0, False) for pid in sorted(children.get(root, []), reverse=True)]
    while stack:
        pid, depth, in_session = stack.pop()
        yield pid, depth, in_session
        # sshd names a session's process "sshd: USER@..."; its listener "sshd: ... [listener] ...".
        session = in_session or (table[pid].command.startswith("sshd: ") and "[listener]" not in table[pid].command)
        stack.extend((child, depth + 1, session) for child in sorted(children.get(pid, []), reverse=True))


def _masked(argv: list[str]) -> str:
    """The command line, quoted as a shell would take it, without the value of zelkctl's password option."""
    if len(argv) == 1:  # a title: "sshd: root@notty"
        return argv[0]
    shown = []
    for previous, arg in zip(["", *argv], argv):
        if previous in ("-P", "--password"):
            shown.append("***")
        elif arg.startswith("--password="):
            shown.append("--password=***")
        elif arg.startswith("-P") and arg != "-P":
            shown.append("-P***")
        else:
            shown.append(shlex.quote(arg))
    return " ".join(shown)


def _text(output) -> str:
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def _children(pid: int) -> list[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


# ----- the device's releases -----

OLD = "4.1.40"
NEW = "4.2.0"
NEWER = "4.3.1"
OLD_PASSWORD = "old-Pa55 w0rd"
BROKEN_AGENT = b"#!/bin/sh\necho 'zelk: cannot start' >&2\nexit 2\n"


def prepare_device(device: Device) -> None:
    """The device before the fleet's first rollout: release OLD installed under /opt as the tool installs
    it, enabled, running and logged in to its broker with OLD_PASSWORD; NEW and NEWER published."""
    box = device.box
    box.init_system("systemd")
    box.broker(OLD_PASSWORD)
    box.preinstall(box.publish_release(OLD), password=OLD_PASSWORD, company_id=COMPANY, unique_id=device.unique_id)
    box.path("/opt/zelk/zelk").chmod(0o755)
    for version in (NEW, NEWER):
        box.publish_release(version)
    box.wait_for_agent(connected=True)


__all__ = ["BROKEN_AGENT", "COMPANY", "CONFIG_DIR", "FACTS_DIR", "Device", "Fleet", "FleetError", "NEW", "NEWER", "OLD",
           "OLD_PASSWORD", "PlaybookRun", "STATIC_PATH", "check_host", "prepare_device", "releases", "sandboxes"]
