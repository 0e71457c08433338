"""Throwaway Linux sandboxes for the end-to-end tests and the demo.

A `Sandbox` is a fresh mount, network, PID and UTS namespace (made with `unshare`, as root) in which the real
tool runs as root without being able to touch the machine:

- tmpfs over /opt, /data, /etc/systemd/system, /tmp (also TMPDIR), /var/tmp, /run and /dev/shm;
- every other mount remounted read-only, a read-only sysfs of the sandbox's network, /proc/sys read-only;
- loopback up with 127.0.0.1 and 127.0.0.2 (and ::1), no other network; the host name HOSTNAME;
- an /etc/hosts that maps localhost, the platform API hosts of every environment and UNTRUSTED_HOST to
  127.0.0.1, and the environments' MQTT broker hosts to 127.0.0.2;
- a CA bundle (the system's plus a throwaway test CA) over /etc/ssl/certs/ca-certificates.crt;
- the platform's release service on https://<any platform host>:443, answering what the test `serve`s (or
  the releases it publishes: `publish_release`, `catalogue`), and a second HTTPS server on
  UNTRUSTED_HOST:8443 whose certificate comes from a CA nobody trusts;
- on request (`broker`), the platform's MQTT broker: a real mosquitto with password authentication on
  127.0.0.2:443 (TLS, test CA);
- a directory first on PATH for simulated outside programs: `systemctl` (systemctl_sim.py, a service manager
  that really runs the units' programs), `file` (answers for /sbin/init as `init_system` says), any other
  through `simulate` or `fake_program`. Their calls are logged (`calls`).

Commands run inside with `run` (pipes), `launch` (pipes, without waiting: the command can be signalled while
it runs) or `spawn` (a pseudo-terminal, through python3-pexpect). The tmpfs mounts can be made smaller or
full (`limit`, `fill_up`) or read-only (`read_only`) while the sandbox runs, and a systemctl verb can be
held until the test releases it (`systemctl_behaviour` with "block", `wait_blocked`, `release`).

The host-side directory of a sandbox is bound at /run/sandbox inside (bin/, www/, log/, certs/); commands are
started with `nsenter` into the namespaces of the sandbox's first process. Closing the sandbox ends that
process (it stops when its standard input closes, or is killed), whereupon the kernel kills every other
process inside and the mounts go with the namespace; `close` then checks that no process is left.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import releases

HERE = Path(__file__).resolve().parent
INSIDE_DIR = "/run/sandbox"
INSIDE_BIN = INSIDE_DIR + "/bin"
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
RELEASE_PORT = 443
UNTRUSTED_HOST = "release.untrusted.test"
UNTRUSTED_PORT = 8443

BROKER_ADDRESS = "127.0.0.2"
BROKER_PORT = 443
HOSTNAME = "zelk-device"

# Writable tmpfs mounts inside a sandbox, with their modes.
TMPFS_MOUNTS = (("/opt", "0755"), ("/data", "0755"), ("/etc/systemd/system", "0755"), ("/tmp", "1777"),
                ("/var/tmp", "1777"))
# Host paths that the sandbox's own mounts hide.
SHADOWED_PATHS = (*(Path(p) for p, _ in TMPFS_MOUNTS), Path("/run"), Path("/dev/shm"), Path("/proc"), Path("/sys"))
# Mount points the sandbox needs on the host; `prepared_host` creates the missing ones.
HOST_MOUNT_POINTS = tuple(Path(p) for p, _ in TMPFS_MOUNTS)

# The platform hosts of each environment: the CMake cache variables of the same names (passed in by CTest)
# or the built-in deployment values.
HOST_VARIABLES = {
    "prod": ("ZELK_PROD_API_HOST", "api.nimbry.io", "ZELK_PROD_BROKER_HOST", "mqtt.nimbry.io"),
    "stage": ("ZELK_STAGE_API_HOST", "api.stage.nimbry.io", "ZELK_STAGE_BROKER_HOST", "mqtt.stage.nimbry.io"),
    "integration": (
        "ZELK_INTEGRATION_API_HOST",
        "api.integration.nimbry.io",
        "ZELK_INTEGRATION_BROKER_HOST",
        "mqtt.integration.nimbry.io",
    ),
}

DEFAULT_PATH = INSIDE_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Variables passed from the host into every command, when set there.
PASSED_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# A command is over when its process ends. Processes it left running may hold its output pipes open; its own
# output is collected until the pipes close or for this long.
OUTPUT_GRACE_SECONDS = 0.5
# The page size of the sandbox's tmpfs mounts: their sizes are counted in whole pages.
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


class _Reader:
    """Collects one output pipe of a command in a thread."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._chunks = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        with contextlib.suppress(OSError, ValueError):
            while chunk := os.read(self._pipe.fileno(), 65536):
                self._chunks.append(chunk)
        with contextlib.suppress(OSError):
            self._pipe.close()

    def text(self, deadline: float) -> str:
        self._thread.join(max(0.0, deadline - time.monotonic()))
        return b"".join(list(self._chunks)).decode(errors="replace")


def _feed(pipe, data: bytes) -> None:
    with contextlib.suppress(OSError):
        pipe.write(data)
    with contextlib.suppress(OSError):
        pipe.close()


class SandboxError(RuntimeError):
    """The sandbox cannot be built, or did not go away cleanly."""


class SandboxTimeout(AssertionError):
    """A command in the sandbox outlived its time limit; it was killed. Carries what it wrote."""

    def __init__(self, args, timeout, stdout, stderr):
        super().__init__(f"{args} did not end within {timeout} s\nstdout:\n{stdout}\nstderr:\n{stderr}")
        self.stdout = stdout
        self.stderr = stderr


@dataclasses.dataclass(frozen=True)
class Environment:
    """One platform environment as the tool knows it."""

    name: str
    api_host: str
    broker_host: str

    @property
    def platform_url(self) -> str:
        return f"https://{self.api_host}/api/v1/platform"


def environments() -> dict[str, Environment]:
    """The three environments, hosts taken from the environment variables or the deployment defaults."""
    result = {}
    for name, (api_var, api_default, broker_var, broker_default) in HOST_VARIABLES.items():
        result[name] = Environment(name, os.environ.get(api_var) or api_default,
                                   os.environ.get(broker_var) or broker_default)
    return result


@dataclasses.dataclass(frozen=True)
class RunResult:
    args: list
    returncode: int
    stdout: str
    stderr: str


@dataclasses.dataclass(frozen=True)
class Certificates:
    """A throwaway PKI: the trusted test CA with one server certificate for the platform hosts, and an
    untrusted CA with a certificate for UNTRUSTED_HOST."""

    directory: Path

    @property
    def ca(self) -> Path:
        return self.directory / "ca.crt"

    @property
    def bundle(self) -> Path:
        return self.directory / "ca-bundle.crt"

    @property
    def server(self) -> tuple[Path, Path]:
        return self.directory / "server.crt", self.directory / "server.key"

    @property
    def untrusted(self) -> tuple[Path, Path]:
        return self.directory / "untrusted.crt", self.directory / "untrusted.key"


def _openssl(directory: Path, *args: str) -> None:
    done = subprocess.run(["openssl", *args], cwd=directory, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SandboxError(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")


def _issue(directory: Path, ca_name: str, ca_subject: str, leaf: str, names: list[str]) -> None:
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _openssl(directory, "req", "-x509", *ec, "-days", "2", "-subj", f"/CN={ca_subject}", "-keyout", f"{ca_name}.key",
             "-out", f"{ca_name}.crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign")
    _openssl(directory, "req", *ec, "-subj", f"/CN={names[0]}", "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr")
    alt = ",".join(f"IP:{n}" if n.replace(".", "").isdigit() else f"DNS:{n}" for n in names)
    (directory / f"{leaf}.ext").write_text(
        f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n")
    _openssl(directory, "x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{ca_name}.crt", "-CAkey", f"{ca_name}.key",
             "-CAcreateserial", "-days", "2", "-extfile", f"{leaf}.ext", "-out", f"{leaf}.crt")


def create_certificates(directory: Path, envs: dict[str, Environment] | None = None) -> Certificates:
    """Makes the test CA, the server certificate (SANs: every environment host, localhost, 127.0.0.1), the
    CA bundle (system bundle + test CA) and the untrusted pair, with the openssl command-line tool."""
    envs = envs or environments()
    directory.mkdir(parents=True, exist_ok=True)
    hosts = []
    for env in envs.values():
        hosts += [env.api_host, env.broker_host]
    _issue(directory, "ca", "Zelk Test CA", "server", [*dict.fromkeys(hosts), "localhost", "127.0.0.1"])
    _issue(directory, "untrusted-ca", "Untrusted Test CA", "untrusted", [UNTRUSTED_HOST])
    (directory / "ca-bundle.crt").write_bytes(SYSTEM_CA_BUNDLE.read_bytes() + (directory / "ca.crt").read_bytes())
    return Certificates(directory)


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


def _children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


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


class Sandbox:
    """One sandbox. `directory` is its host-side directory (created, must be empty or missing)."""

    def __init__(self, directory: Path, certificates: Certificates, envs: dict[str, Environment] | None = None):
        self.directory = Path(directory)
        self.certificates = certificates
        self.environments = envs or environments()
        self._process = None
        self._init_pid = None
        self._namespaces = {}
        self._routes = {}
        self._bodies = 0
        self._catalogue = {}

    # ----- life cycle -----

    def start(self) -> Sandbox:
        d = self.directory
        for sub in ("bin", "www/bodies", "log", "certs", "etc", "sim", "systemd", "broker"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        for script in ("sandbox_init.py", "release_server.py", "program_sim.py"):
            shutil.copyfile(HERE / script, d / script)
        shutil.copyfile(HERE / "systemctl_sim.py", d / "bin/systemctl")
        (d / "bin/systemctl").chmod(0o755)
        (d / "program_sim.py").chmod(0o755)
        self.init_system("sysvinit")
        certs = self.certificates
        for source, name in ((certs.ca, "ca.crt"), (certs.bundle, "ca-bundle.crt"), (certs.server[0], "server.crt"),
                             (certs.server[1], "server.key"), (certs.untrusted[0], "untrusted.crt"),
                             (certs.untrusted[1], "untrusted.key")):
            shutil.copyfile(source, d / "certs" / name)
        hosts = ["localhost", *(env.api_host for env in self.environments.values()), UNTRUSTED_HOST]
        brokers = [env.broker_host for env in self.environments.values() if env.broker_host not in hosts]
        (d / "etc/hosts").write_text("".join(f"127.0.0.1 {h}\n" for h in dict.fromkeys(hosts))
                                     + "".join(f"{BROKER_ADDRESS} {h}\n" for h in dict.fromkeys(brokers))
                                     + "::1 localhost ip6-localhost ip6-loopback\n")
        self._write_routes()
        listeners = [
            {"port": RELEASE_PORT, "certificate": f"{INSIDE_DIR}/certs/server.crt",
             "key": f"{INSIDE_DIR}/certs/server.key"},
            {"port": UNTRUSTED_PORT, "certificate": f"{INSIDE_DIR}/certs/untrusted.crt",
             "key": f"{INSIDE_DIR}/certs/untrusted.key"},
        ]
        (d / "server.json").write_text(json.dumps({
            "listeners": listeners,
            "routes": f"{INSIDE_DIR}/www/routes.json",
            "log": f"{INSIDE_DIR}/log/requests.jsonl",
            "ready": f"{INSIDE_DIR}/log/release-service.log.ready",
        }))
        (d / "config.json").write_text(json.dumps({
            "tmpfs": TMPFS_MOUNTS,
            "binds": [[f"{INSIDE_DIR}/etc/hosts", "/etc/hosts"],
                      [f"{INSIDE_DIR}/certs/ca-bundle.crt", str(SYSTEM_CA_BUNDLE)]],
            "listeners": listeners,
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
            children = _children(self._process.pid)
            if len(children) != 1:
                raise SandboxError(f"cannot find the sandbox's first process (children of unshare: {children})")
            self._init_pid = children[0]
            self._namespaces = {k: os.readlink(f"/proc/{self._init_pid}/ns/{k}")
                                for k in ("pid", "mnt", "net", "uts")}
        except BaseException:
            self.close()
            raise
        return self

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
            if self._init_pid is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self._init_pid, signal.SIGKILL)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        process.stdout.close()
        if not self._namespaces:
            return
        deadline = time.monotonic() + 10
        while (left := _processes_in(self._namespaces, closing)) and time.monotonic() < deadline:
            time.sleep(0.05)
        if left:
            for pid, _ in left:
                # Through a pidfd, checked again once open: the number may have gone to another process.
                with contextlib.suppress(OSError):
                    handle = os.pidfd_open(pid)
                    try:
                        if any(p == pid for p, _ in _processes_in(self._namespaces, closing)):
                            signal.pidfd_send_signal(handle, signal.SIGKILL)
                    finally:
                        os.close(handle)
            raise SandboxError(f"processes outlived their sandbox: {left}")

    def __enter__(self) -> Sandbox:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def init_pid(self) -> int:
        """Host PID of the sandbox's first process."""
        return self._init_pid

    # ----- running commands -----

    def run(self, args, env: dict | None = None, timeout: float = 60, input: bytes | str | None = None,
            cwd: str = "/", umask: int = 0o022) -> RunResult:
        """Runs `args` inside as root with a clean environment (PATH with the fake programs first, HOME=/root,
        TMPDIR=/tmp) updated by `env` (a value of None removes a variable). Standard input is empty unless
        `input` is given. The result is complete when the command's process ends (see OUTPUT_GRACE_SECONDS for
        processes it leaves running). A command still running after `timeout` seconds is killed, with every
        process it started that stayed in its process group, and SandboxTimeout is raised."""
        args = [str(a) for a in args]
        command, environment = self._inside(args, env, cwd)
        if isinstance(input, str):
            input = input.encode()
        process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                                   start_new_session=True, umask=umask)
        readers = [_Reader(process.stdout), _Reader(process.stderr)]
        if input is not None:
            threading.Thread(target=_feed, args=(process.stdin, input), daemon=True).start()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            deadline = time.monotonic() + 1
            stdout, stderr = (r.text(deadline) for r in readers)
            raise SandboxTimeout(args, timeout, stdout, stderr) from None
        deadline = time.monotonic() + OUTPUT_GRACE_SECONDS
        stdout, stderr = (r.text(deadline) for r in readers)
        return RunResult(args, process.returncode, stdout, stderr)

    def launch(self, args, env: dict | None = None, cwd: str = "/", umask: int = 0o022) -> Launched:
        """Starts `args` inside as `run` does (standard input empty) and returns at once; the Launched command
        can be signalled while it runs and waited for."""
        args = [str(a) for a in args]
        command, environment = self._inside(args, env, cwd)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, start_new_session=True, umask=umask)
        return Launched(args, process)

    def _inside(self, args, env: dict | None, cwd: str) -> tuple[list[str], dict]:
        """The command line that runs `args` inside, and its environment (see `run`)."""
        if self._init_pid is None:
            raise SandboxError("the sandbox is not running")
        environment = {"PATH": DEFAULT_PATH, "HOME": "/root", "TMPDIR": "/tmp", "LANG": "C.UTF-8", "USER": "root",
                       "LOGNAME": "root"}
        environment.update({k: os.environ[k] for k in PASSED_VARIABLES if k in os.environ})
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        command = ["/usr/bin/nsenter", f"--target={self._init_pid}", "--mount", "--net", "--pid", "--uts", "--root",
                   f"--wd={cwd}", "--", *(str(a) for a in args)]
        return command, environment

    def spawn(self, args, env: dict | None = None, timeout: float = 30, cwd: str = "/", columns: int = 80,
              rows: int = 24):
        """Starts `args` inside as `run` does, but on a new pseudo-terminal of `columns` x `rows` (its
        controlling terminal, standard input and output), for driving it as a user at a terminal would.
        Returns the pexpect.spawn (text in UTF-8; `timeout` is its default wait for expected output). Whoever
        spawns ends it (`close(force=True)`); closing the sandbox ends whatever it started inside."""
        import pexpect  # only the terminal tests need it

        command, environment = self._inside(args, env, cwd)
        environment.setdefault("TERM", "xterm")
        return pexpect.spawn(command[0], command[1:], env=environment, timeout=timeout, encoding="utf-8",
                             codec_errors="replace", dimensions=(rows, columns),
                             preexec_fn=lambda: os.umask(0o022))

    def program(self, host_path: str | os.PathLike) -> str:
        """The path inside under which the host file `host_path` (a program under test) can be run: the same
        path when the sandbox leaves it visible, else a link or copy under /run/sandbox/programs."""
        host_path = Path(host_path).resolve()
        if not any(host_path.is_relative_to(p) for p in SHADOWED_PATHS):
            return str(host_path)
        target = self.directory / "programs" / host_path.name
        target.parent.mkdir(exist_ok=True)
        try:
            os.link(host_path, target)
        except OSError:
            shutil.copy2(host_path, target)
        return f"{INSIDE_DIR}/programs/{host_path.name}"

    def path(self, inside: str) -> Path:
        """The host path of `inside` (an absolute path in the sandbox), for reading or writing files there
        while the sandbox runs. Absolute symbolic links met on the way resolve on the host, not inside."""
        return Path(f"/proc/{self._init_pid}/root") / inside.lstrip("/")

    def text(self, inside: str) -> str:
        """The text of the file `inside`, or "" when there is none."""
        try:
            return self.path(inside).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def fake_program(self, name: str, script: str) -> str:
        """Puts an executable `name` first on PATH inside; `script` without "#!" runs under /bin/sh.
        Returns its path inside. Scripts may write under /run/sandbox/log (host: directory/log)."""
        if not script.startswith("#!"):
            script = "#!/bin/sh\n" + script
        target = self.directory / "bin" / name
        target.unlink(missing_ok=True)  # it may be a link to a simulation
        target.write_text(script)
        target.chmod(0o755)
        return f"{INSIDE_BIN}/{name}"

    # ----- the release service -----

    def platform_url(self, env: str = "prod") -> str:
        return self.environments[env].platform_url

    def untrusted_url(self, path: str) -> str:
        """An address on the server whose certificate no CA in the bundle vouches for."""
        return f"https://{UNTRUSTED_HOST}:{UNTRUSTED_PORT}{path}"

    def serve(self, path: str, body: bytes | str | os.PathLike = b"", status: int = 200, headers: dict | None = None,
              redirect_to: str | None = None, delay: float = 0, stall: bool = False, cut_short: bool = False) -> None:
        """Sets the answer of the release service (all its hosts and ports) for the URL path `path` (matched with
        its query first, then without). `body` is bytes, text (sent as UTF-8) or a path of a host file (copied).
        See release_server.py for `redirect_to`, `delay`, `stall` and `cut_short`."""
        route = {"status": status}
        if isinstance(body, os.PathLike):
            data = Path(body).read_bytes()
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = bytes(body)
        if data:
            self._bodies += 1
            name = f"bodies/{self._bodies}"
            (self.directory / "www" / name).write_bytes(data)
            route["body"] = name
        if headers:
            route["headers"] = dict(headers)
        if redirect_to:
            route["redirect_to"] = redirect_to
        if delay:
            route["delay"] = delay
        if stall:
            route["stall"] = True
        if cut_short:
            route["cut_short"] = True
        self._routes[path] = route
        self._write_routes()

    def _write_routes(self) -> None:
        target = self.directory / "www/routes.json"
        temporary = target.with_suffix(".tmp")
        temporary.write_text(json.dumps(self._routes, indent=1))
        os.replace(temporary, target)

    def requests(self) -> list[dict]:
        """Requests the release service received so far: method, path, port, headers."""
        log = self.directory / "log/requests.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines() if line]

    # ----- outside programs -----

    def simulate(self, name: str, rules: list[dict] | tuple = (), otherwise: dict | None = None) -> str:
        """Puts a simulated `name` first on PATH (program_sim.py): the first of `rules` whose "args" equal the
        arguments answers with its "stdout", "stderr", "status" (and "delay"); `otherwise` answers the rest
        ({"exec": "/real/program"} runs the real one). Calls are logged (`calls`). Returns its path inside."""
        config = {"rules": list(rules),
                  "otherwise": otherwise or {"stderr": f"{name}: unexpected arguments\n", "status": 2}}
        target = self.directory / "sim" / f"{name}.json"
        temporary = target.with_suffix(".tmp")
        temporary.write_text(json.dumps(config, indent=1))
        os.replace(temporary, target)
        link = self.directory / "bin" / name
        if not link.is_symlink():
            link.unlink(missing_ok=True)
            link.symlink_to("../program_sim.py")
        return f"{INSIDE_BIN}/{name}"

    def init_system(self, kind: str) -> None:
        """What `file /sbin/init` says inside: "systemd" (a link to systemd), "sysvinit" (the default: an ELF
        program), "busybox" (a link to busybox) or "missing" (no such file). Other arguments of `file` go to
        the real program."""
        answers = {
            "systemd": "/sbin/init: symbolic link to /lib/systemd/systemd\n",
            "sysvinit": "/sbin/init: ELF 64-bit LSB pie executable, x86-64, version 1 (SYSV), dynamically linked, "
                        "interpreter /lib64/ld-linux-x86-64.so.2, for GNU/Linux 3.2.0, stripped\n",
            "busybox": "/sbin/init: symbolic link to /bin/busybox\n",
            "missing": "/sbin/init: cannot open `/sbin/init' (No such file or directory)\n",
        }
        self.simulate("file", [{"args": ["/sbin/init"], "stdout": answers[kind]}], {"exec": "/usr/bin/file"})

    def calls(self, program: str | None = None) -> list[dict]:
        """Calls of the simulated programs so far, in order: {"program", "args", "pid"} (pid inside)."""
        log = self.directory / "log/calls.jsonl"
        if not log.exists():
            return []
        found = [json.loads(line) for line in log.read_text().splitlines() if line]
        return [c for c in found if program is None or c["program"] == program]

    def systemctl_calls(self) -> list[list[str]]:
        """The argument lists of every systemctl call so far."""
        return [c["args"] for c in self.calls("systemctl")]

    def systemctl_behaviour(self, **verbs) -> None:
        """Makes systemctl verbs misbehave: each keyword is a verb (start, stop, enable, disable, ...) and its
        value "ok", "fail", "hang" or a dict {"outcome", "status", "message", "seconds", "times"} (see
        systemctl_sim.py). Verbs not named keep their earlier behaviour."""
        path = self.directory / "systemd/behaviour.json"
        table = json.loads(path.read_text()) if path.exists() else {}
        for verb, value in verbs.items():
            table[verb.replace("_", "-")] = {"outcome": value} if isinstance(value, str) else dict(value)
        temporary = path.with_suffix(".tmp")
        temporary.write_text(json.dumps(table))
        os.replace(temporary, path)

    def wait_blocked(self, verb: str, timeout: float = 60, command: Launched | None = None) -> None:
        """Waits until a systemctl call of `verb` made to "block" (systemctl_behaviour) is waiting; fails early
        when `command` ends first."""
        marker = self.directory / f"systemd/blocked-{verb}"
        wait_until(lambda: marker.exists() and marker.read_text().strip() != "", f"systemctl {verb} to block",
                   timeout, command)

    def release(self, verb: str) -> None:
        """Lets every blocked systemctl call of `verb` go on (see systemctl_behaviour's "block")."""
        (self.directory / f"systemd/release-{verb}").touch()

    def service(self, unit: str = "zelk") -> dict:
        """The service manager's view of `unit`: LoadState, ActiveState, SubState, MainPID (inside),
        UnitFileState ("enabled", "disabled" or empty without a unit file), ... (not logged as a call)."""
        result = self.run(["systemctl", "show", unit], env={"SANDBOX_QUIET": "1"})
        if result.returncode != 0:
            raise SandboxError(f"systemctl show {unit} failed: {result.stderr}")
        return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)

    def add_interface(self, name: str, mac: str) -> None:
        """Adds a network interface `name` with the hardware address `mac` (one end of a veth pair whose other
        end, "p-<name>", is in the sandbox too; both down, no addresses)."""
        peer = f"p-{name}"[:15]
        for args in (["ip", "link", "add", name, "type", "veth", "peer", "name", peer],
                     ["ip", "link", "set", name, "address", mac]):
            result = self.run(args)
            if result.returncode != 0:
                raise SandboxError(f"{' '.join(args)} failed: {result.stderr.strip()}")

    # ----- the sandbox's file systems -----

    def remount(self, point: str, *options: str) -> None:
        """Remounts the mount at `point` (inside) with `options` ("size=8k", "nr_inodes=4", "ro", "rw", ...)."""
        result = self.run(["mount", "-o", ",".join(["remount", *options]), point])
        if result.returncode != 0:
            raise SandboxError(f"remount of {point} with {options} failed: {result.stderr.strip()}")

    def limit(self, point: str, size: int | None = None, inodes: int | None = None) -> None:
        """Limits the tmpfs at `point` (one of TMPFS_MOUNTS) to `size` bytes (rounded up to whole pages) and
        `inodes` files, directories and links, its root included. It may not be made smaller than it is."""
        options = ([f"size={size}"] if size is not None else []) + ([f"nr_inodes={inodes}"] if inodes else [])
        self.remount(point, *options)

    def usage(self, point: str) -> tuple[int, int]:
        """(bytes, inodes) in use on the file system mounted at `point` (inside); tmpfs counts whole pages."""
        info = os.statvfs(self.path(point))
        return (info.f_blocks - info.f_bfree) * info.f_frsize, info.f_files - info.f_ffree

    def fill_up(self, point: str) -> None:
        """Makes the tmpfs at `point` full: its size becomes what is in use now, so that the next page that
        anything writes there fails with ENOSPC (what is in use may still be replaced)."""
        used, _ = self.usage(point)
        self.limit(point, size=max(used, PAGE_SIZE))

    def read_only(self, point: str, read_only: bool = True) -> None:
        """Makes the mount at `point` read-only (or writable again)."""
        self.remount(point, "ro" if read_only else "rw")

    def processes(self) -> list[dict]:
        """Processes inside now: {"pid" (host), "comm", "argv" (list)}."""
        found = []
        namespace = self._namespaces.get("pid")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                    continue
                with open(f"/proc/{entry}/comm", encoding="utf-8", errors="replace") as f:
                    comm = f.read().rstrip("\n")
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            found.append({"pid": int(entry), "comm": comm, "argv": argv})
        return found

    # ----- the platform's broker -----

    def broker(self, password: str, username: str = releases.BROKER_USERNAME) -> None:
        """Runs the platform's MQTT broker (mosquitto, TLS on BROKER_ADDRESS:BROKER_PORT, the test CA's server
        certificate, password authentication) with the one account `username`/`password`. Called again, it
        replaces the account and has the running broker reload it; connected clients stay connected."""
        d = self.directory / "broker"
        temporary = d / "passwd.tmp"
        temporary.unlink(missing_ok=True)
        done = subprocess.run(["mosquitto_passwd", "-c", "-b", str(temporary), username, password],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise SandboxError(f"mosquitto_passwd failed: {done.stderr.strip()}")
        temporary.chmod(0o600)
        os.replace(temporary, d / "passwd")
        log = d / "mosquitto.log"
        if (d / "mosquitto.pid").exists():
            reloads = log.read_text(errors="replace").count("Reloading config")
            self.run(["sh", "-c", f"kill -HUP $(cat {INSIDE_DIR}/broker/mosquitto.pid)"])
            self._wait_for(lambda: log.read_text(errors="replace").count("Reloading config") > reloads,
                           "the broker to reload its accounts", log)
            return
        inside = f"{INSIDE_DIR}/broker"
        (d / "mosquitto.conf").write_text(
            "user root\npersistence false\n"
            f"pid_file {inside}/mosquitto.pid\nlog_dest file {inside}/mosquitto.log\nlog_type all\n"
            f"allow_anonymous false\npassword_file {inside}/passwd\n"
            f"listener {BROKER_PORT} {BROKER_ADDRESS}\n"
            f"cafile {INSIDE_DIR}/certs/ca.crt\ncertfile {INSIDE_DIR}/certs/server.crt\n"
            f"keyfile {INSIDE_DIR}/certs/server.key\n")
        result = self.run(["sh", "-c", f"setsid -f mosquitto -c {inside}/mosquitto.conf </dev/null >/dev/null 2>&1"])
        if result.returncode != 0:
            raise SandboxError(f"mosquitto did not start: {result.stderr}")
        self._wait_for(lambda: log.exists() and " running" in log.read_text(errors="replace"),
                       "the broker to start", log)

    def broker_log(self) -> str:
        log = self.directory / "broker/mosquitto.log"
        return log.read_text(errors="replace") if log.exists() else ""

    @staticmethod
    def _wait_for(condition, what: str, log: Path | None = None, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                text = log.read_text(errors="replace") if log and log.exists() else ""
                raise SandboxError(f"timed out waiting for {what}\n{text}")
            time.sleep(0.02)

    # ----- releases of the agent -----

    def catalogue(self, releases: list[str] | None = None, platforms: list[str] | None = None,
                  network_configurers: list[str] | None = None, env: str = "prod") -> None:
        """Serves the release catalogue lists ("<PlatformURL>/zelk/releases", ".../platforms",
        ".../network_configurers") as JSON arrays of texts; None leaves a list as it is (unserved: 404)."""
        base = self._base_path(env)
        for name, items in (("releases", releases), ("platforms", platforms),
                            ("network_configurers", network_configurers)):
            if items is not None:
                self._catalogue[name] = list(items)
                self.serve(f"{base}/zelk/{name}", json.dumps(list(items)),
                           headers={"Content-Type": "application/json"})

    def _base_path(self, env: str) -> str:
        url = self.platform_url(env)
        return "/" + url.split("://", 1)[1].split("/", 1)[1]

    def publish_release(self, version: str, conf: dict | str | None = None,
                        password: str = releases.BUNDLED_PASSWORD,
                        unit_template: str | None = releases.DEFAULT_UNIT_TEMPLATE, extra_files: dict | None = None,
                        log_dir: bool = False, broken: str | None = None, program: bytes | None = None,
                        program_status: int = 200, program_stall: bool = False, listed: bool = True,
                        env: str = "prod") -> Release:
        """Builds a real asset bundle for `version` (see releases.build_bundle; `conf` None means the default
        conf.json with `password` stored in it) and serves it at "<PlatformURL>/releases/<v>/zelk-assets-<v>
        .tar.gz", and the agent program (the simulated agent, or `program`) at
        "<PlatformURL>/releases/<v>/zelk-<os>-<arch>-<v>" with `program_status` (stalled halfway when
        `program_stall`). Listed in the catalogue's releases unless `listed` is false."""
        conf_text = releases.default_conf_text(password) if conf is None else conf
        if isinstance(conf_text, dict):
            conf_text = json.dumps(conf_text, indent=2)
        bundle = releases.build_bundle(version, conf_text, unit_template, extra_files, log_dir, broken)
        program_bytes = releases.agent_program(version) if program is None else program
        base = self._base_path(env)
        release = Release(version, conf_text, unit_template, bundle, program_bytes,
                          f"{base}/releases/{version}/zelk-assets-{version}.tar.gz",
                          f"{base}/releases/{version}/zelk-linux-{arch_name()}-{version}")
        self.serve(release.bundle_path, bundle, headers={"Content-Type": "application/gzip"})
        self.serve(release.program_path, program_bytes if program_status < 400 else b"Not Found\n",
                   status=program_status, stall=program_stall,
                   headers={"Content-Type": "application/octet-stream"})
        if listed and version not in self._catalogue.get("releases", []):
            self.catalogue(releases=[*self._catalogue.get("releases", []), version], env=env)
        return release

    def agent_behaviour(self, mode: str = "normal", delay: float | None = None) -> None:
        """How agents started from now on behave (see agent_sim.py): "normal", "silent", "slow" (answers after
        `delay` seconds, default 8), "crash" or "disconnected"."""
        settings = {"mode": mode}
        if delay is not None:
            settings["delay"] = delay
        (self.directory / "agent.json").write_text(json.dumps(settings))

    def preinstall(self, release: Release, install_dir: str = "/opt", password: str | None = None,
                   company_id: str = "ACME", unique_id: str = "aa:bb:cc:00:00:01", start: bool = True,
                   env: str = "prod") -> None:
        """Lays out an installation of `release` under `install_dir` as an earlier run of the tool leaves it
        (agent tree, program, bootstrap.json, conf.json pointed at `env` with `password` if given,
        identifier.json, unit file enabled), without running the tool, and starts it unless told not to. The
        systemctl calls it makes are not logged."""
        environment = self.environments[env]
        root = self.path(install_dir)
        root.mkdir(parents=True, exist_ok=True)
        releases.unpack_bundle(release.bundle, root)
        with contextlib.suppress(FileExistsError):
            (root / "zelk/log").mkdir(mode=0o644)
        program = root / "zelk/zelk"
        program.write_bytes(release.program)
        program.chmod(0o777)
        document = releases.installed_conf(release.conf_text, environment.broker_host, environment.platform_url)
        if password is not None:
            document["mqtt"]["broker"]["password"] = releases.encrypt_password(password)
        (root / "zelk/conf/conf.json").write_text(releases.go_json(document))
        identifier = f"{install_dir.rstrip('/')}/identifier.json"
        (root / "identifier.json").write_text(releases.identifier_text(company_id, unique_id))
        (root / "zelk/conf/bootstrap.json").write_text(releases.bootstrap_text(
            install_dir, release.version, company_id=company_id, identifier_filepath=identifier))
        unit = release.unit_template or ""
        if install_dir != "/opt":
            unit = unit.replace("/opt", install_dir.rstrip("/"))
        self.path("/etc/systemd/system/zelk.service").write_text(unit)
        for verb in (["enable"], ["start"]) if start else (["enable"],):
            result = self.run(["systemctl", *verb, "zelk"], env={"SANDBOX_QUIET": "1"})
            if result.returncode != 0:
                raise SandboxError(f"systemctl {verb[0]} zelk failed: {result.stderr}")

    def agent_status(self, port: int = releases.API_PORT) -> dict | None:
        """The running agent's answer to GET /api/v1/monitor/mqttDebug, or None when it gives none."""
        result = self.run(["curl", "-sS", "-m", "3", f"http://localhost:{port}/api/v1/monitor/mqttDebug"])
        if result.returncode != 0:
            return None
        try:
            return json.loads(result.stdout)
        except ValueError:
            return None

    def wait_for_agent(self, connected: bool = True, timeout: float = 10, port: int = releases.API_PORT) -> dict:
        """Waits until the agent answers with the given broker connection state; returns its answer."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.agent_status(port)
            if status is not None and status.get("nimbry", {}).get("is_connected") == connected:
                return status
            if time.monotonic() > deadline:
                raise SandboxError(f"the agent did not report is_connected={connected}: {status}\n"
                                   f"broker log:\n{self.broker_log()}")
            time.sleep(0.1)

    def snapshot(self, *roots: str, skip: tuple[str, ...] = ()) -> dict:
        """The file trees under `roots` (paths inside): {path: ("dir", mode) | ("file", mode, content) |
        ("link", target)}. Paths starting with one of `skip` are left out."""
        tree = {}
        for root in roots:
            base = self.path(root)
            if not os.path.lexists(base):
                continue
            for directory, dirs, files in os.walk(base):
                for name in sorted(dirs + files):
                    full = Path(directory) / name
                    inside = "/" + str(full.relative_to(self.path("/")))
                    if inside.startswith(skip):
                        continue
                    info = full.lstat()
                    if full.is_symlink():
                        tree[inside] = ("link", os.readlink(full))
                    elif full.is_dir():
                        tree[inside] = ("dir", oct(info.st_mode & 0o7777))
                    else:
                        tree[inside] = ("file", oct(info.st_mode & 0o7777), full.read_bytes())
        return tree


class Launched:
    """A command started inside with `Sandbox.launch`: `pid` is the host PID of the program itself (for
    signals), `inside_pid` its PID inside the sandbox."""

    def __init__(self, args: list[str], process: subprocess.Popen):
        self.args = args
        self._process = process
        self._readers = [_Reader(process.stdout), _Reader(process.stderr)]
        self._pid = None
        self._pidfd = None
        self.result = None

    @property
    def pid(self) -> int | None:
        """None when the command ended before its program could be seen."""
        # nsenter forks once to enter the PID namespace; its child becomes the program.
        deadline = time.monotonic() + 10
        while self._pid is None and self.running():
            for child in _children(self._process.pid):
                with contextlib.suppress(OSError):
                    if Path(f"/proc/{child}/comm").read_text().strip() == "nsenter":
                        continue
                    # Signals go through a pidfd: once the program has ended, its number may go to another
                    # process (pid_max is small), which must never receive them. The pidfd is taken while
                    # the number is still nsenter's child, so it is the program's.
                    handle = os.pidfd_open(child)
                    if child in _children(self._process.pid):
                        self._pid, self._pidfd = child, handle
                    else:
                        os.close(handle)
            if self._pid is None:
                if time.monotonic() > deadline:
                    raise SandboxError(f"{self.args[0]} did not start")
                time.sleep(0.001)
        return self._pid

    @property
    def inside_pid(self) -> int:
        status = Path(f"/proc/{self.pid}/status").read_text()
        return int(next(line for line in status.splitlines() if line.startswith("NSpid:")).split()[-1])

    def running(self) -> bool:
        return self._process.poll() is None

    def send_signal(self, number: int) -> bool:
        """Sends signal `number` to the program; false when it had ended already."""
        if self.pid is None or not self.running():
            return False
        try:
            signal.pidfd_send_signal(self._pidfd, number)
        except ProcessLookupError:
            return False
        return True

    def wait(self, timeout: float | None = 60) -> RunResult:
        """Waits for the command's end (see Sandbox.run) and returns its result; kills it after `timeout`.
        Without a timeout the wait is exact (a blocking waitpid rather than polling), for timing."""
        if self.result is not None:
            return self.result
        try:
            self._process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self._process.pid, signal.SIGKILL)
            self._process.wait()
            deadline = time.monotonic() + 1
            stdout, stderr = (r.text(deadline) for r in self._readers)
            raise SandboxTimeout(self.args, timeout, stdout, stderr) from None
        finally:
            if self._process.returncode is not None and self._pidfd is not None:
                os.close(self._pidfd)
                self._pidfd = None
        deadline = time.monotonic() + OUTPUT_GRACE_SECONDS
        stdout, stderr = (r.text(deadline) for r in self._readers)
        self.result = RunResult(self.args, self._process.returncode, stdout, stderr)
        return self.result


def wait_until(condition, what: str, timeout: float = 60, command: Launched | None = None,
               interval: float = 0.002) -> None:
    """Polls `condition` until it holds; raises SandboxError after `timeout` seconds, or as soon as `command`
    (when given) has ended without it."""
    deadline = time.monotonic() + timeout
    while not condition():
        if command is not None and not command.running():
            if condition():
                return
            result = command.wait()
            raise SandboxError(f"{result.args[0]} ended ({result.returncode}) before {what}:\n"
                               f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        if time.monotonic() > deadline:
            raise SandboxError(f"timed out waiting for {what}")
        time.sleep(interval)


@dataclasses.dataclass(frozen=True)
class Release:
    """One published agent release: its version, the conf.json text and unit template in its bundle, the
    bundle and program bytes and the URL paths they are served at."""

    version: str
    conf_text: str
    unit_template: str | None
    bundle: bytes
    program: bytes
    bundle_path: str
    program_path: str


def arch_name() -> str:
    """The architecture part of the agent program's name for the tool under test: ZELK_ARCH_NAME (set by
    CTest from the build), else read from the `file` description of $ZELKCTL, else this machine's."""
    if os.environ.get("ZELK_ARCH_NAME"):
        return os.environ["ZELK_ARCH_NAME"]
    described = ""
    if os.environ.get("ZELKCTL"):
        done = subprocess.run(["file", "-bL", os.environ["ZELKCTL"]], capture_output=True, text=True)
        described = done.stdout
    for marker, name in (("x86-64", "amd64"), ("aarch64", "arm64"), ("ARM,", "arm7"), ("Intel 80386", "386")):
        if marker in described:
            return name
    machine = os.uname().machine
    return {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "arm7", "i686": "386"}.get(machine, machine)
