"""Throwaway Linux sandboxes for the end-to-end tests and the demo.

A `Sandbox` is a fresh mount, network, PID and UTS namespace (made with `unshare`, as root) in which the real
tool runs as root without being able to touch the machine. It is made of parts, one module each, that this
class puts together and whose operations it offers under one name each:

- `inside` (sandbox_commands.py): running commands inside, with `run` (pipes), `launch` (pipes, without
  waiting: the command can be signalled while it runs) or `spawn` (a pseudo-terminal, through
  python3-pexpect), and the host `path` of a file inside;
- `mounts` (sandbox_mounts.py): the namespaces and their mounts: private tmpfs over the places the tool
  writes, everything else read-only, loopback network only; `program` is the path inside of a program under
  test. The tmpfs mounts can be made smaller or full (`limit`, `fill_up`) or read-only (`read_only`), and
  network interfaces added (`add_interface`), while the sandbox runs;
- `servers` (sandbox_servers.py): the platform's release service (`serve`, `publish_release`, `catalogue`),
  an HTTPS server nobody trusts and the MQTT broker (`broker`), under the platform's host names, with a
  throwaway test CA in the CA bundle;
- `programs` (sandbox_programs.py): simulated outside programs first on PATH: `systemctl` (a service manager
  that really runs the units' programs; a verb can be held until the test releases it: `systemctl_behaviour`
  with "block", `wait_blocked`, `release`), `file` (`init_system`), any other (`simulate`, `fake_program`),
  and the simulated agent (`agent_behaviour`, `preinstall`); the device's power (`power_cut`, then `boot`),
  and harder conditions for a program under test (`without_rename_exchange`, `held_after` or
  `hold`, then `held` or `wait_held`);
- `observation` (sandbox_observation.py): what the test reads back: files (`text`, `snapshot`), what ran
  (`processes`, `calls`), the service's and the agent's state (`service`, `wait_for_agent`), what the
  servers were asked (`requests`, `broker_log`).

The host-side directory of a sandbox is bound at /run/sandbox inside (bin/, www/, log/, certs/); commands are
started with `nsenter` into the namespaces of the sandbox's first process. Closing the sandbox ends that
process, whereupon the kernel kills every other process inside and the mounts go with the namespace; `close`
then checks that no process is left.

This module also offers the parts' names that tests and benchmarks use, so that they import one module.
"""

from __future__ import annotations

import functools
from pathlib import Path

from sandbox_commands import (INSIDE_BIN, INSIDE_DIR, Inside, Launched, RunResult, SandboxError, SandboxTimeout,
                              program_under, wait_for, wait_until)
from sandbox_mounts import HOSTNAME, PAGE_SIZE, TMPFS_MOUNTS, Mounts, check_host, host_mounts, prepared_host
from sandbox_observation import Observation
from sandbox_programs import Programs
from sandbox_servers import (BROKER_ADDRESS, BROKER_PORT, UNTRUSTED_HOST, UNTRUSTED_PORT, Certificates, Environment,
                             Release, Servers, arch_name, create_certificates, environments)

__all__ = [
    "BROKER_ADDRESS", "BROKER_PORT", "HOSTNAME", "INSIDE_BIN", "INSIDE_DIR", "PAGE_SIZE", "TMPFS_MOUNTS",
    "UNTRUSTED_HOST", "UNTRUSTED_PORT", "Certificates", "Environment", "Launched", "Release", "RunResult", "Sandbox",
    "SandboxError", "SandboxTimeout", "arch_name", "check_host", "create_certificates", "environments",
    "host_mounts", "prepared_host", "program_under", "wait_for", "wait_until",
]


def _forward(part: str, method):
    """A method of Sandbox that calls `method` of its part in the attribute `part` (same name, signature and
    documentation)."""

    @functools.wraps(method)
    def forward(self, *args, **kwargs):
        return method(getattr(self, part), *args, **kwargs)

    return forward


class Sandbox:
    """One sandbox. `directory` is its host-side directory (created, must be empty or missing)."""

    def __init__(self, directory: Path, certificates: Certificates, envs: dict[str, Environment] | None = None):
        self.directory = Path(directory)
        self.certificates = certificates
        self.environments = envs or environments()
        self.inside = Inside()
        self.mounts = Mounts(self.directory, self.inside)
        self.servers = Servers(self.directory, certificates, self.environments, self.inside)
        self.programs = Programs(self.directory, self.environments, self.inside)
        self.observation = Observation(self.directory, self.inside)

    # ----- life cycle -----

    def start(self) -> Sandbox:
        """Lays out the parts' files in `directory`, then makes the namespaces and waits until they are ready."""
        self.programs.place()
        self.servers.place()
        self.mounts.start(self.servers.binds)
        return self

    def close(self) -> None:
        """Ends every process of the sandbox (its mounts go with them) and checks that none is left."""
        self.mounts.close()

    def __enter__(self) -> Sandbox:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def init_pid(self) -> int:
        """Host PID of the sandbox's first process."""
        return self.inside.init_pid

    # ----- running commands, and files inside -----

    run = _forward("inside", Inside.run)
    launch = _forward("inside", Inside.launch)
    spawn = _forward("inside", Inside.spawn)
    path = _forward("inside", Inside.path)
    wait_for = staticmethod(wait_for)

    # ----- the namespaces and their mounts -----

    program = _forward("mounts", Mounts.program)
    remount = _forward("mounts", Mounts.remount)
    limit = _forward("mounts", Mounts.limit)
    usage = _forward("mounts", Mounts.usage)
    fill_up = _forward("mounts", Mounts.fill_up)
    read_only = _forward("mounts", Mounts.read_only)
    add_interface = _forward("mounts", Mounts.add_interface)

    # ----- the servers -----

    platform_url = _forward("servers", Servers.platform_url)
    base_path = _forward("servers", Servers.base_path)
    _base_path = base_path  # the name bench/install/run.py knows it by
    untrusted_url = _forward("servers", Servers.untrusted_url)
    serve = _forward("servers", Servers.serve)
    catalogue = _forward("servers", Servers.catalogue)
    publish_release = _forward("servers", Servers.publish_release)
    broker = _forward("servers", Servers.broker)

    # ----- the simulated programs -----

    fake_program = _forward("programs", Programs.fake_program)
    simulate = _forward("programs", Programs.simulate)
    init_system = _forward("programs", Programs.init_system)
    systemctl_behaviour = _forward("programs", Programs.systemctl_behaviour)
    wait_blocked = _forward("programs", Programs.wait_blocked)
    release = _forward("programs", Programs.release)
    agent_behaviour = _forward("programs", Programs.agent_behaviour)
    preinstall = _forward("programs", Programs.preinstall)
    power_cut = _forward("programs", Programs.power_cut)
    boot = _forward("programs", Programs.boot)
    without_rename_exchange = _forward("programs", Programs.without_rename_exchange)
    held_after = _forward("programs", Programs.held_after)
    hold = _forward("programs", Programs.hold)
    held = _forward("programs", Programs.held)
    wait_held = _forward("programs", Programs.wait_held)

    # ----- observation -----

    text = _forward("observation", Observation.text)
    snapshot = _forward("observation", Observation.snapshot)
    processes = _forward("observation", Observation.processes)
    calls = _forward("observation", Observation.calls)
    systemctl_calls = _forward("observation", Observation.systemctl_calls)
    service = _forward("observation", Observation.service)
    agent_status = _forward("observation", Observation.agent_status)
    wait_for_agent = _forward("observation", Observation.wait_for_agent)
    requests = _forward("observation", Observation.requests)
    broker_log = _forward("observation", Observation.broker_log)
