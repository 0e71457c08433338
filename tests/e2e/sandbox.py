"""Throwaway Linux sandboxes for the end-to-end tests and the demo.

A `Sandbox` is a fresh mount, network and PID namespace (made with `unshare`, as root) in which the real tool
runs as root without being able to touch the machine:

- tmpfs over /opt, /data, /etc/systemd/system, /tmp (also TMPDIR), /var/tmp, /run and /dev/shm;
- every other mount remounted read-only, a read-only sysfs of the sandbox's network, /proc/sys read-only;
- loopback up with 127.0.0.1 and 127.0.0.2, no other network;
- an /etc/hosts that maps the platform's hosts of every environment (and UNTRUSTED_HOST) to 127.0.0.1;
- a CA bundle (the system's plus a throwaway test CA) over /etc/ssl/certs/ca-certificates.crt;
- the platform's release service on https://<any platform host>:443, answering what the test `serve`s, and a
  second HTTPS server on UNTRUSTED_HOST:8443 whose certificate comes from a CA nobody trusts;
- a directory first on PATH for simulated outside programs (`fake_program`).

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

HERE = Path(__file__).resolve().parent
INSIDE_DIR = "/run/sandbox"
INSIDE_BIN = INSIDE_DIR + "/bin"
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
RELEASE_PORT = 443
UNTRUSTED_HOST = "release.untrusted.test"
UNTRUSTED_PORT = 8443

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


def _processes_in(namespaces: dict[str, str]) -> list[tuple[int, str]]:
    """Processes (pid, command line) that live in any of the given namespaces (kind -> link text)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not any(os.readlink(f"/proc/{entry}/ns/{kind}") == link for kind, link in namespaces.items()):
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

    # ----- life cycle -----

    def start(self) -> Sandbox:
        d = self.directory
        for sub in ("bin", "www/bodies", "log", "certs", "etc"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        for script in ("sandbox_init.py", "release_server.py"):
            shutil.copyfile(HERE / script, d / script)
        certs = self.certificates
        for source, name in ((certs.ca, "ca.crt"), (certs.bundle, "ca-bundle.crt"), (certs.server[0], "server.crt"),
                             (certs.server[1], "server.key"), (certs.untrusted[0], "untrusted.crt"),
                             (certs.untrusted[1], "untrusted.key")):
            shutil.copyfile(source, d / "certs" / name)
        hosts = ["localhost"]
        for env in self.environments.values():
            hosts += [env.api_host, env.broker_host]
        hosts.append(UNTRUSTED_HOST)
        (d / "etc/hosts").write_text("".join(f"127.0.0.1 {h}\n" for h in dict.fromkeys(hosts)))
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
        }))

        init_log = d / "log/init.log"
        with open(init_log, "wb") as log:
            self._process = subprocess.Popen(
                ["/usr/bin/unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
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
            self._namespaces = {k: os.readlink(f"/proc/{self._init_pid}/ns/{k}") for k in ("pid", "mnt", "net")}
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
        while (left := _processes_in(self._namespaces)) and time.monotonic() < deadline:
            time.sleep(0.05)
        if left:
            for pid, _ in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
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
        args = [str(a) for a in args]
        if isinstance(input, str):
            input = input.encode()
        command = ["/usr/bin/nsenter", f"--target={self._init_pid}", "--mount", "--net", "--pid", "--root",
                   f"--wd={cwd}", "--", *args]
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

    def fake_program(self, name: str, script: str) -> str:
        """Puts an executable `name` first on PATH inside; `script` without "#!" runs under /bin/sh.
        Returns its path inside. Scripts may write under /run/sandbox/log (host: directory/log)."""
        if not script.startswith("#!"):
            script = "#!/bin/sh\n" + script
        target = self.directory / "bin" / name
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
