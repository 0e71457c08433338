"""What a test reads back from a sandbox: files and trees inside, the processes and the simulated programs'
calls (what ran), the service manager's and the agent's state, and what the servers were asked and logged.
Nothing here changes the sandbox, except through the commands that ask the service manager and the agent."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import releases
from sandbox_commands import Inside, SandboxError
from sandbox_programs import CALLS_LOG
from sandbox_servers import BROKER_LOG, REQUESTS_LOG


def _json_lines(log: Path) -> list[dict]:
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines() if line]


class Observation:
    """Reads one sandbox: its files inside through `inside`, the logs below its host-side `directory`."""

    def __init__(self, directory: Path, inside: Inside):
        self._directory = directory
        self._inside = inside

    # ----- files -----

    def text(self, inside: str) -> str:
        """The text of the file `inside`, or "" when there is none."""
        try:
            return self._inside.path(inside).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def snapshot(self, *roots: str, skip: tuple[str, ...] = ()) -> dict:
        """The file trees under `roots` (paths inside): {path: ("dir", mode) | ("file", mode, content) |
        ("link", target)}. Paths starting with one of `skip` are left out."""
        tree = {}
        for root in roots:
            base = self._inside.path(root)
            if not os.path.lexists(base):
                continue
            for directory, dirs, files in os.walk(base):
                for name in sorted(dirs + files):
                    full = Path(directory) / name
                    inside = "/" + str(full.relative_to(self._inside.path("/")))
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

    # ----- what ran -----

    def processes(self) -> list[dict]:
        """Processes inside now: {"pid" (host), "comm", "argv" (list)}."""
        found = []
        namespace = self._inside.namespaces.get("pid")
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

    def calls(self, program: str | None = None) -> list[dict]:
        """Calls of the simulated programs so far, in order: {"program", "args", "pid"} (pid inside)."""
        found = _json_lines(self._directory / CALLS_LOG)
        return [c for c in found if program is None or c["program"] == program]

    def systemctl_calls(self) -> list[list[str]]:
        """The argument lists of every systemctl call so far."""
        return [c["args"] for c in self.calls("systemctl")]

    # ----- state -----

    def service(self, unit: str = "zelk") -> dict:
        """The service manager's view of `unit`: LoadState, ActiveState, SubState, MainPID (inside),
        UnitFileState ("enabled", "disabled" or empty without a unit file), ... (not logged as a call)."""
        result = self._inside.run(["systemctl", "show", unit], env={"SANDBOX_QUIET": "1"})
        if result.returncode != 0:
            raise SandboxError(f"systemctl show {unit} failed: {result.stderr}")
        return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)

    def agent_status(self, port: int = releases.API_PORT) -> dict | None:
        """The running agent's answer to GET /api/v1/monitor/mqttDebug, or None when it gives none."""
        result = self._inside.run(["curl", "-sS", "-m", "3", f"http://localhost:{port}/api/v1/monitor/mqttDebug"])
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

    # ----- the servers -----

    def requests(self) -> list[dict]:
        """Requests the release service received so far: method, path, port, headers, client (address:port
        of the connection)."""
        return _json_lines(self._directory / REQUESTS_LOG)

    def broker_log(self) -> str:
        """The broker's log so far ("" before it runs)."""
        log = self._directory / BROKER_LOG
        return log.read_text(errors="replace") if log.exists() else ""
