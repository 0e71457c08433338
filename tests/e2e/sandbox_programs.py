"""The simulated programs of a sandbox: what stands in, inside, for the outside programs the tool calls.

A directory first on PATH inside (/run/sandbox/bin) holds them:

- `systemctl` (systemctl_sim.py): a service manager that really runs the units' programs. A verb can be made
  to misbehave, or held until the test releases it (`systemctl_behaviour` with "block", `wait_blocked`,
  `release`);
- `file`: answers for /sbin/init as `init_system` says, and runs the real program otherwise;
- any other program, through `simulate` (program_sim.py, answers by arguments) or `fake_program` (a script).

Also here: the simulated agent, how it behaves (`agent_behaviour`, see agent_sim.py) and an installation of
it laid out as the tool leaves one (`preinstall`). The simulations log their calls to CALLS_LOG.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
from pathlib import Path

import releases
from sandbox_commands import INSIDE_BIN, Inside, Launched, SandboxError, wait_until
from sandbox_servers import Environment, Release

HERE = Path(__file__).resolve().parent

# The calls of the simulated programs, one JSON object a line, relative to the sandbox's host-side directory.
CALLS_LOG = "log/calls.jsonl"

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
