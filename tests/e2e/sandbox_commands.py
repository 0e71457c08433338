"""Commands and files inside a running sandbox, reached from the host (the part every other part uses).

Commands are started with `nsenter` into the namespaces of the sandbox's first process: `Inside.run` (pipes),
`Inside.launch` (pipes, without waiting: the `Launched` command can be signalled while it runs) or
`Inside.spawn` (a pseudo-terminal, through python3-pexpect). Files inside are reached through the first
process's root (`Inside.path`). Also here: the harness's errors and the waits for a condition.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

# Where the host-side directory of a sandbox is bound inside, and its directory of programs that come first
# on PATH.
INSIDE_DIR = "/run/sandbox"
INSIDE_BIN = INSIDE_DIR + "/bin"

DEFAULT_PATH = INSIDE_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Variables passed from the host into every command, when set there.
PASSED_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# A command is over when its process ends. Processes it left running may hold its output pipes open; its own
# output is collected until the pipes close or for this long.
OUTPUT_GRACE_SECONDS = 0.5


class SandboxError(RuntimeError):
    """The sandbox cannot be built, or did not go away cleanly."""


class SandboxTimeout(AssertionError):
    """A command in the sandbox outlived its time limit; it was killed. Carries what it wrote."""

    def __init__(self, args, timeout, stdout, stderr):
        super().__init__(f"{args} did not end within {timeout} s\nstdout:\n{stdout}\nstderr:\n{stderr}")
        self.stdout = stdout
        self.stderr = stderr


@dataclasses.dataclass(frozen=True)
class RunResult:
    args: list
    returncode: int
    stdout: str
    stderr: str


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
        return self.received()

    def received(self) -> str:
        """What has come through the pipe so far."""
        return b"".join(list(self._chunks)).decode(errors="replace")


def _feed(pipe, data: bytes) -> None:
    with contextlib.suppress(OSError):
        pipe.write(data)
    with contextlib.suppress(OSError):
        pipe.close()


def child_pids(pid: int) -> list[int]:
    """The host PIDs of the children of the host process `pid`."""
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


def program_under(launcher: int) -> tuple[int, int] | None:
    """The program that the host process `launcher` (nsenter) runs inside, as its host PID and a pidfd on
    it; None while it has not appeared yet. nsenter forks once to enter the PID namespace, and its child
    becomes the program. Signals and waits go through the pidfd: once the program has ended, its number may
    go to another process (pid_max is small). The pidfd is taken while the number is still nsenter's child,
    so it is the program's."""
    for child in child_pids(launcher):
        with contextlib.suppress(OSError):
            if Path(f"/proc/{child}/comm").read_text().strip() == "nsenter":
                continue
            handle = os.pidfd_open(child)
            if child in child_pids(launcher):
                return child, handle
            os.close(handle)
    return None


class Inside:
    """The inside of one sandbox as the host reaches it: through the sandbox's first process (`init_pid`, its
    host PID, and `namespaces`, kind -> link text, both set once the sandbox runs; see sandbox_mounts.py)."""

    def __init__(self):
        self.init_pid: int | None = None
        self.namespaces: dict[str, str] = {}

    def run(self, args, env: dict | None = None, timeout: float = 60, input: bytes | str | None = None,
            cwd: str = "/", umask: int = 0o022) -> RunResult:
        """Runs `args` inside as root with a clean environment (PATH with the fake programs first, HOME=/root,
        TMPDIR=/tmp) updated by `env` (a value of None removes a variable). Standard input is empty unless
        `input` is given. The result is complete when the command's process ends (see OUTPUT_GRACE_SECONDS for
        processes it leaves running). A command still running after `timeout` seconds is killed, with every
        process it started that stayed in its process group, and SandboxTimeout is raised."""
        args = [str(a) for a in args]
        command, environment = self.command(args, env, cwd)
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
        command, environment = self.command(args, env, cwd)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, start_new_session=True, umask=umask)
        return Launched(args, process)

    def spawn(self, args, env: dict | None = None, timeout: float = 30, cwd: str = "/", columns: int = 80,
              rows: int = 24):
        """Starts `args` inside as `run` does, but on a new pseudo-terminal of `columns` x `rows` (its
        controlling terminal, standard input and output), for driving it as a user at a terminal would.
        Returns the pexpect.spawn (text in UTF-8; `timeout` is its default wait for expected output). Whoever
        spawns ends it (`close(force=True)`); closing the sandbox ends whatever it started inside."""
        import pexpect  # only the terminal tests need it

        command, environment = self.command(args, env, cwd)
        environment.setdefault("TERM", "xterm")
        return pexpect.spawn(command[0], command[1:], env=environment, timeout=timeout, encoding="utf-8",
                             codec_errors="replace", dimensions=(rows, columns),
                             preexec_fn=lambda: os.umask(0o022))

    def command(self, args, env: dict | None, cwd: str) -> tuple[list[str], dict]:
        """The command line that runs `args` inside, and its environment (see `run`)."""
        if self.init_pid is None:
            raise SandboxError("the sandbox is not running")
        environment = {"PATH": DEFAULT_PATH, "HOME": "/root", "TMPDIR": "/tmp", "LANG": "C.UTF-8", "USER": "root",
                       "LOGNAME": "root"}
        environment.update({k: os.environ[k] for k in PASSED_VARIABLES if k in os.environ})
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        # nsenter opens the working directory before it enters the mount namespace: a plain path would be the
        # host's directory of that name.
        command = ["/usr/bin/nsenter", f"--target={self.init_pid}", "--mount", "--net", "--pid", "--uts", "--root",
                   f"--wd={self.path(cwd)}", "--", *(str(a) for a in args)]
        return command, environment

    def path(self, inside: str) -> Path:
        """The host path of `inside` (an absolute path in the sandbox), for reading or writing files there
        while the sandbox runs. Absolute symbolic links met on the way resolve on the host, not inside."""
        return Path(f"/proc/{self.init_pid}/root") / inside.lstrip("/")


class Launched:
    """A command started inside with `Inside.launch`: `pid` is the host PID of the program itself (for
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
        deadline = time.monotonic() + 10
        while self._pid is None and self.running():
            found = program_under(self._process.pid)
            if found is not None:
                self._pid, self._pidfd = found
            elif time.monotonic() > deadline:
                raise SandboxError(f"{self.args[0]} did not start")
            else:
                time.sleep(0.001)
        return self._pid

    @property
    def inside_pid(self) -> int:
        status = Path(f"/proc/{self.pid}/status").read_text()
        return int(next(line for line in status.splitlines() if line.startswith("NSpid:")).split()[-1])

    def running(self) -> bool:
        return self._process.poll() is None

    def stdout_so_far(self) -> str:
        """What the command has written to its standard output (a pipe) up to now, while it runs."""
        return self._readers[0].received()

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
        """Waits for the command's end (see Inside.run) and returns its result; kills it after `timeout`.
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


def wait_for(condition, what: str, log: Path | None = None, timeout: float = 10) -> None:
    """Polls `condition` every 20 ms until it holds; raises SandboxError after `timeout` seconds, with the text
    of the host file `log` (when given and there)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            text = log.read_text(errors="replace") if log and log.exists() else ""
            raise SandboxError(f"timed out waiting for {what}\n{text}")
        time.sleep(0.02)
