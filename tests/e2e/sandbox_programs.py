"""The simulated programs of a sandbox: what stands in, inside, for the outside programs the tool calls.

A directory first on PATH inside (/run/sandbox/bin) holds them:

- `systemctl` (systemctl_sim.py): a service manager that really runs the units' programs. A verb can be made
  to misbehave, or held until the test releases it (`systemctl_behaviour` with "block", `wait_blocked`,
  `release`);
- `file`: answers for /sbin/init as `init_system` says, and runs the real program otherwise;
- any other program, through `simulate` (program_sim.py, answers by arguments) or `fake_program` (a script).

Also here: the simulated agent, how it behaves (`agent_behaviour`, see agent_sim.py) and an installation of
it laid out as the tool leaves one (`preinstall`). The simulations log their calls to CALLS_LOG.

And the device's power: `power_cut` ends every process of the device at once (not the platform's servers),
and empties what lives in RAM on a device; `boot` then starts every enabled unit, as systemd does at boot.
Two ways to run a program under test as a device would give it harder conditions: `without_rename_exchange`
(a file system that refuses renameat2's RENAME_EXCHANGE: no_exchange.py) and `held_after` (the program held
for a while right after a chosen system call returns, through strace, so that the power can be cut there).
"""

from __future__ import annotations

import contextlib
import json
import os
import select
import shutil
import signal
import time
from pathlib import Path

import releases
from sandbox_commands import INSIDE_BIN, INSIDE_DIR, Inside, Launched, SandboxError, wait_until
from sandbox_servers import Environment, Release

HERE = Path(__file__).resolve().parent

# The calls of the simulated programs, one JSON object a line, relative to the sandbox's host-side directory.
CALLS_LOG = "log/calls.jsonl"

# The platform's servers that run inside a sandbox beside the device (its first process starts the release
# service; `broker` starts mosquitto): a power cut of the device leaves them running.
SERVER_PROGRAMS = (f"{INSIDE_DIR}/release_server.py", "mosquitto")
# What lives in RAM on a device, and a power cut empties: the temporary directory, the lock directory, shared
# memory. /var/tmp, /opt, /data and /etc/systemd/system are on disk.
RAM_DIRECTORIES = ("/tmp", "/run/lock", "/dev/shm")
# The service manager's test controls, which outlive a power cut (they are the test's, not the device's).
SYSTEMD_CONTROLS = ("behaviour.json",)
UNIT_DIR = "/etc/systemd/system"
# What strace writes in `held_after`, relative to the sandbox's host-side directory.
HELD_LOG = "log/held.strace"

# What `file /sbin/init` answers for each kind of init system.
INIT_SYSTEM_ANSWERS = {
    "systemd": "/sbin/init: symbolic link to /lib/systemd/systemd\n",
    "sysvinit": "/sbin/init: ELF 64-bit LSB pie executable, x86-64, version 1 (SYSV), dynamically linked, "
                "interpreter /lib64/ld-linux-x86-64.so.2, for GNU/Linux 3.2.0, stripped\n",
    "busybox": "/sbin/init: symbolic link to /bin/busybox\n",
    "missing": "/sbin/init: cannot open `/sbin/init' (No such file or directory)\n",
}


class Programs:
    """The simulated programs of one sandbox, below its host-side `directory`: bin/ (first on PATH), sim/ (the
    answers of `simulate`d programs), systemd/ (the service manager's state and behaviour)."""

    def __init__(self, directory: Path, envs: dict[str, Environment], inside: Inside):
        self._directory = directory
        self._environments = envs
        self._inside = inside

    def place(self) -> None:
        """Puts, before the sandbox starts, the simulated service manager and `file` (for a SysV init) first on
        PATH."""
        d = self._directory
        for sub in ("bin", "log", "sim", "systemd"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HERE / "program_sim.py", d / "program_sim.py")
        shutil.copyfile(HERE / "no_exchange.py", d / "no_exchange.py")
        shutil.copyfile(HERE / "systemctl_sim.py", d / "bin/systemctl")
        (d / "bin/systemctl").chmod(0o755)
        (d / "program_sim.py").chmod(0o755)
        self.init_system("sysvinit")

    def fake_program(self, name: str, script: str) -> str:
        """Puts an executable `name` first on PATH inside; `script` without "#!" runs under /bin/sh.
        Returns its path inside. Scripts may write under /run/sandbox/log (host: directory/log)."""
        if not script.startswith("#!"):
            script = "#!/bin/sh\n" + script
        target = self._directory / "bin" / name
        target.unlink(missing_ok=True)  # it may be a link to a simulation
        target.write_text(script)
        target.chmod(0o755)
        return f"{INSIDE_BIN}/{name}"

    def simulate(self, name: str, rules: list[dict] | tuple = (), otherwise: dict | None = None) -> str:
        """Puts a simulated `name` first on PATH (program_sim.py): the first of `rules` whose "args" equal the
        arguments answers with its "stdout", "stderr", "status" (and "delay"); `otherwise` answers the rest
        ({"exec": "/real/program"} runs the real one). Calls are logged (`calls`). Returns its path inside."""
        config = {"rules": list(rules),
                  "otherwise": otherwise or {"stderr": f"{name}: unexpected arguments\n", "status": 2}}
        target = self._directory / "sim" / f"{name}.json"
        temporary = target.with_suffix(".tmp")
        temporary.write_text(json.dumps(config, indent=1))
        os.replace(temporary, target)
        link = self._directory / "bin" / name
        if not link.is_symlink():
            link.unlink(missing_ok=True)
            link.symlink_to("../program_sim.py")
        return f"{INSIDE_BIN}/{name}"

    def init_system(self, kind: str) -> None:
        """What `file /sbin/init` says inside: "systemd" (a link to systemd), "sysvinit" (the default: an ELF
        program), "busybox" (a link to busybox) or "missing" (no such file). Other arguments of `file` go to
        the real program."""
        self.simulate("file", [{"args": ["/sbin/init"], "stdout": INIT_SYSTEM_ANSWERS[kind]}],
                      {"exec": "/usr/bin/file"})

    # ----- the service manager -----

    def systemctl_behaviour(self, **verbs) -> None:
        """Makes systemctl verbs misbehave: each keyword is a verb (start, stop, enable, disable, ...) and its
        value "ok", "fail", "hang" or a dict {"outcome", "status", "message", "seconds", "times"} (see
        systemctl_sim.py). Verbs not named keep their earlier behaviour."""
        path = self._directory / "systemd/behaviour.json"
        table = json.loads(path.read_text()) if path.exists() else {}
        for verb, value in verbs.items():
            table[verb.replace("_", "-")] = {"outcome": value} if isinstance(value, str) else dict(value)
        temporary = path.with_suffix(".tmp")
        temporary.write_text(json.dumps(table))
        os.replace(temporary, path)

    def wait_blocked(self, verb: str, timeout: float = 60, command: Launched | None = None) -> None:
        """Waits until a systemctl call of `verb` made to "block" (systemctl_behaviour) is waiting; fails early
        when `command` ends first."""
        marker = self._directory / f"systemd/blocked-{verb}"
        wait_until(lambda: marker.exists() and marker.read_text().strip() != "", f"systemctl {verb} to block",
                   timeout, command)

    def release(self, verb: str) -> None:
        """Lets every blocked systemctl call of `verb` go on (see systemctl_behaviour's "block")."""
        (self._directory / f"systemd/release-{verb}").touch()

    # ----- the agent -----

    def agent_behaviour(self, mode: str = "normal", delay: float | None = None) -> None:
        """How agents started from now on behave (see agent_sim.py): "normal", "silent", "slow" (answers after
        `delay` seconds, default 8), "crash" or "disconnected"."""
        settings = {"mode": mode}
        if delay is not None:
            settings["delay"] = delay
        (self._directory / "agent.json").write_text(json.dumps(settings))

    def preinstall(self, release: Release, install_dir: str = "/opt", password: str | None = None,
                   company_id: str = "ACME", unique_id: str = "aa:bb:cc:00:00:01", start: bool = True,
                   env: str = "prod") -> None:
        """Lays out an installation of `release` under `install_dir` as an earlier run of the tool leaves it
        (agent tree, program, bootstrap.json, conf.json pointed at `env` with `password` if given,
        identifier.json, unit file enabled), without running the tool, and starts it unless told not to. The
        systemctl calls it makes are not logged."""
        environment = self._environments[env]
        root = self._inside.path(install_dir)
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
        self._inside.path("/etc/systemd/system/zelk.service").write_text(unit)
        for verb in (["enable"], ["start"]) if start else (["enable"],):
            result = self._inside.run(["systemctl", *verb, "zelk"], env={"SANDBOX_QUIET": "1"})
            if result.returncode != 0:
                raise SandboxError(f"systemctl {verb[0]} zelk failed: {result.stderr}")

    # ----- the device's power -----

    def _device_processes(self) -> dict[int, bool]:
        """The processes of the device now: every live process of the sandbox's PID namespace but its first one
        and the platform's servers, as host PID -> whether its parent is outside the sandbox (a command the
        test started: nsenter's child)."""
        namespace = self._inside.namespaces.get("pid")
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self._inside.init_pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                    continue
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                    state, parent = f.read().rsplit(")", 1)[1].split()[:2]
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
                outside = os.readlink(f"/proc/{parent}/ns/pid") != namespace
            except OSError:
                continue
            if state in ("Z", "X") or any(os.path.basename(a) == os.path.basename(s) for a in argv[:3]
                                          for s in SERVER_PROGRAMS):
                continue
            found[int(entry)] = outside
        return found

    def power_cut(self) -> int:
        """Cuts the device's power: every process of the device (the tool, the agent, systemctl calls, whatever
        else a test started inside) is killed, none going on once another has died; the directories that are
        RAM on a device (RAM_DIRECTORIES) and the service manager's runtime state are emptied. The disks (/opt,
        /data, /etc/systemd/system, /var/tmp), the sandbox's logs and the test's controls (agent_behaviour,
        systemctl_behaviour) stay, and so do the platform's servers. Returns how many processes were killed.
        A command launched from the test ends with status -9.

        A tmpfs keeps what was written, synced or not: the cut is exact about which steps happened, not about
        data a real disk would lose from its cache."""
        # Every process is stopped before any is killed, except the commands the test started: nsenter, their
        # parent, would stop itself too on seeing them stop, and never reap them. They are killed first; their
        # descendants are stopped by then.
        handles, commands = {}, {}
        try:
            while True:
                fresh = {pid: outside for pid, outside in self._device_processes().items()
                         if pid not in handles and pid not in commands}
                if not fresh:
                    break
                for pid, outside in fresh.items():
                    try:
                        handle = os.pidfd_open(pid)
                    except OSError:
                        continue
                    if pid not in self._device_processes():  # ended, its number perhaps reused
                        os.close(handle)
                        continue
                    if outside:
                        commands[pid] = handle
                        continue
                    handles[pid] = handle
                    with contextlib.suppress(ProcessLookupError):
                        signal.pidfd_send_signal(handle, signal.SIGSTOP)
            victims = {**commands, **handles}
            for handle in victims.values():
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(handle, signal.SIGKILL)
            deadline = time.monotonic() + 10
            for pid, handle in victims.items():
                if not select.select([handle], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    raise SandboxError(f"process {pid} outlived the power cut")
            # Whatever a command started after the last look (it ran until it was killed).
            while left := self._device_processes():
                for pid in left:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                if time.monotonic() > deadline:
                    raise SandboxError(f"processes outlived the power cut: {sorted(left)}")
                time.sleep(0.01)
        finally:
            for handle in {**commands, **handles}.values():
                os.close(handle)
        for directory in RAM_DIRECTORIES:
            root = self._inside.path(directory)
            with contextlib.suppress(FileNotFoundError):
                for entry in root.iterdir():
                    if entry.is_dir() and not entry.is_symlink():
                        shutil.rmtree(entry)
                    else:
                        entry.unlink()
        for entry in (self._directory / "systemd").iterdir():
            if entry.name not in SYSTEMD_CONTROLS:
                entry.unlink()
        return len(handles) + len(commands)

    def boot(self) -> dict[str, int]:
        """Boots the device as systemd does: starts every unit enabled in the unit directory (linked into a
        <target>.wants/ or .requires/ directory), nobody typing. The calls are not logged (`calls` holds what
        the tool ran). Returns each unit's start status."""
        units = set()
        directory = self._inside.path(UNIT_DIR)
        for wanted in sorted(directory.glob("*.wants")) + sorted(directory.glob("*.requires")):
            with contextlib.suppress(OSError):
                units.update(link.name for link in wanted.iterdir())
        started = {}
        for unit in sorted(units):
            result = self._inside.run(["systemctl", "start", unit], env={"SANDBOX_QUIET": "1"})
            started[unit] = result.returncode
        return started

    # ----- harder conditions for a program under test -----

    def without_rename_exchange(self, args: list[str]) -> list[str]:
        """The command line that runs `args` as on a file system without renameat2's RENAME_EXCHANGE: the call
        with that flag fails with EINVAL (a seccomp filter, inherited by the program's children)."""
        return ["/usr/bin/python3", f"{INSIDE_DIR}/no_exchange.py", *(str(a) for a in args)]

    def held_after(self, args: list[str], syscall: str, nth: int = 1, path: str | None = None,
                   seconds: int = 60) -> list[str]:
        """The command line that runs `args` under strace, held for `seconds` right after the `nth` call of
        `syscall` (one name, or several with a counter each) returned in its main thread, its effect done. With
        `path` (which must exist when the run starts), only the calls that name that path count. The processes
        the program starts are not traced (an agent started through the service manager would keep strace
        running). strace writes the calls that count to HELD_LOG, the delayed one marked "(DELAYED)" once it
        returned: `held` tells, `wait_held` waits for it."""
        # LeakSanitizer cannot work under ptrace: a sanitizer build checks no leaks there.
        sanitizer = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
        return ["strace", "-E", f"ASAN_OPTIONS={sanitizer}", *self._hold(syscall, nth, path, seconds), "--",
                *(str(a) for a in args)]

    def hold(self, pid: int, syscall: str, nth: int = 1, path: str | None = None, seconds: int = 60) -> Launched:
        """Holds the running process `pid` (inside) as `held_after` holds a program it starts: strace attaches
        to it and is returned once attached. For a path that the run makes on its way. (A sanitizer build's
        leak check would fail under strace when the program ends; a test that holds it cuts it short.)"""
        tracer = self._inside.launch(["strace", "-p", str(pid), *self._hold(syscall, nth, path, seconds)])
        status = self._inside.path(f"/proc/{pid}/status")
        wait_until(lambda: "TracerPid:\t0\n" not in status.read_text(), "strace to attach", 10, tracer)
        return tracer

    @staticmethod
    def _hold(syscall: str, nth: int, path: str | None, seconds: int) -> list[str]:
        return ["-qq", "-o", f"{INSIDE_DIR}/{HELD_LOG}", *(["-P", path] if path else []), "-e", f"trace={syscall}",
                "-e", f"inject={syscall}:delay_exit={seconds}s:when={nth}"]

    def held(self) -> bool:
        """Whether the run of `held_after` is held now (or was)."""
        with contextlib.suppress(FileNotFoundError):
            return "(DELAYED)" in (self._directory / HELD_LOG).read_text()
        return False

    def wait_held(self, timeout: float = 60, command: Launched | None = None) -> str:
        """Waits until the run of `held_after` is held, and returns the call it is held after."""
        wait_until(self.held, "the run to be held after its system call", timeout, command)
        return next(line for line in (self._directory / HELD_LOG).read_text().splitlines() if "(DELAYED)" in line)
