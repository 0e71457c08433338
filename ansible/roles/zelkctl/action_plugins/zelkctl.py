"""The zelkctl role's work on one device, in a few tasks (one per phase) run on the controller.

Every task of a play costs the controller a worker process per device (about 0.08 s of CPU here), and every
module run there a Python start on top: on a fleet of thousands, the role's cost is its count of tasks per
device. So the role's decisions are made here, in Python on the controller, and each phase is one task:

- step device, in three phases that tags select (look, tool, install):
  - look: checks the settings, looks at the device and writes the role's files there (the module
    zelkctl_device, or a shell script on a device without Python), works out its identity and settings;
  - tool: puts zelkctl on the device (the .deb with apt, or the static program checked against its sum);
  - install: runs zelkctl install or change-password unless the device is up to date (in a dry run, looks
    at what the run would meet instead), looks at the device after it and names the outcome from zelkctl's
    outcome record;
  then writes the device's outcome and zelkctl's output on the controller, and fails a device whose run
  failed, so that the play's batches count it;
- step summary (run once per batch): writes the summary of the play so far;
- step start (on the controller, before the first batch): makes this run's report directory;
- step census: reads the device's zelkctl local fact with the shell alone.

A device without Python (Yocto, Buildroot) is worked on over the connection alone: the program is copied
with the connection's own file transfer, zelkctl runs from a shell command, and a POSIX shell script does
what the module does, the monitor API asked with curl or wget where the device has one. The broker password
goes to zelkctl through the command's standard input, never on the connection's command line.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import shlex
import tempfile
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase

ENVIRONMENTS = {"prod": [], "stage": ["-s"], "integration": ["-I"]}
AGENT_ARCHITECTURES = {"amd64": "amd64", "arm64": "arm64", "armhf": "arm7", "armel": "arm5", "i386": "386"}
OUTCOME_RECORD = "/var/lib/zelkctl/last-run.json"
NO_OUTCOME = "no outcome (unreachable, or the run was interrupted)"
NOT_ATTEMPTED = "not attempted"
ENCRYPTED_LINE = re.compile(r"^(Old|New) encrypted password: ")
VERSION = re.compile(r"^[0-9A-Za-z][0-9A-Za-z.+~_-]*$")
# The first bytes of a program as decimal numbers on one line, which the shell can print without Python.
ELF_DUMP = "od -An -v -tu1 -N64"
ELF_MACHINES = {3: "i386", 62: "amd64", 183: "arm64", 40: "arm", 243: "riscv64"}


class StepFailed(Exception):
    """A phase that cannot go on: its message becomes the device's failure."""


class ActionModule(ActionBase):
    # No remote temporary directory up front: only a copy of zelkctl needs one (made then), and each one costs
    # two more commands over the connection.
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("step", "command", "batch_start"))
    PHASES = ("look", "tool", "install")

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super().run(tmp, task_vars)
        self.vars = task_vars or {}
        step = self._task.args.get("step")
        self.command = self._task.args.get("command", "install")
        steps = {"start": self._start, "device": self._device, "summary": self._summary, "census": self._census}
        if step not in steps:
            raise AnsibleError(f"zelkctl: unknown step {step!r}")
        try:
            result.update(steps[step]())
        except StepFailed as e:
            result.update(failed=True, msg=str(e))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    # ----- settings -----

    def var(self, name, default=None):
        if name not in self.vars:
            return default
        return self._templar.template(self.vars[name])

    def fact(self, name, default=None):
        value = self.vars.get(name, default)
        return default if value is None else value

    def check_mode(self):
        return bool(self._task.check_mode)

    def password(self):
        value = self.var("zelkctl_broker_password")
        return "" if value is None else to_text(value)

    def tmpdir(self):
        return str((self.var("zelkctl_run_environment") or {}).get("TMPDIR") or "/tmp")

    # ----- talking to the device -----

    def module(self, args, check_mode=None):
        """Runs zelkctl_device on the device; None when the device has no Python to run it."""
        saved = self._task.check_mode
        if check_mode is not None:
            self._task.check_mode = check_mode
        try:
            done = self._execute_module("zelkctl_device", module_args=args, task_vars=self.vars)
        finally:
            self._task.check_mode = saved
        if done.get("failed") and done.get("rc") in (126, 127) and "module_stderr" in done:
            return None  # the interpreter could not be run: no Python on the device
        if done.get("failed"):
            raise StepFailed(done.get("msg") or "zelkctl_device failed")
        return done

    def shell(self, script, stdin=None):
        """(status, standard output, standard error) of a POSIX shell script run on the device as the play's
        user (with become where the play has it), with no terminal."""
        if hasattr(self._connection, "set_option") and "use_tty" in getattr(self._connection, "_options", {}):
            self._connection.set_option("use_tty", False)
        command = "/bin/sh -c " + shlex.quote(script)
        done = self._low_level_execute_command(command, in_data=stdin, executable=False)
        return done.get("rc", 1), done.get("stdout", ""), done.get("stderr", "")

    def put(self, source, digest, destination, mode):
        """Copies a controller file to the device: beside its place first, checked against `digest`, the
        controller's SHA-256 sum of it, there, then renamed over it (root:root, `mode`)."""
        tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
        staged = self._connection._shell.join_path(tmpdir, "upload")
        self._transfer_file(source, staged)
        self._fixup_perms2([tmpdir, staged], execute=False)
        status, _, error = self.shell(
            f"set -eu\numask 022\nset -- {shlex.quote(staged)} {digest} {shlex.quote(destination)} {mode}\n"
            'mkdir -p -- "$(dirname -- "$3")"\n'
            # What root runs from there must not be changed by anyone else.
            + ('chown 0:0 "$(dirname -- "$3")"\nchmod 0755 "$(dirname -- "$3")"\n' if mode == "0755" else "")
            + 'mv -f -- "$1" "$3.new"\n'
            'sum=$(sha256sum -- "$3.new" | cut -d" " -f1)\n'
            'if [ "$sum" != "$2" ]; then\n'
            '  rm -f -- "$3.new"\n'
            '  echo "the copy of $(basename -- "$3") on the device has SHA-256 $sum, expected $2; it was removed" >&2\n'
            '  exit 1\n'
            'fi\n'
            'chown 0:0 "$3.new"\nchmod "$4" "$3.new"\n'
            '{ sync "$3.new" 2>/dev/null || sync; }\nmv -f -- "$3.new" "$3"\n')
        if status != 0:
            raise StepFailed(error.strip() or f"cannot put {destination} on the device (status {status})")

    # ----- step device: the phases look, tool and install -----

    def phases(self):
        """The phases that the play's tags select (all of them without tags); look goes with the others."""
        run = set(self.vars.get("ansible_run_tags") or ["all"])
        skip = set(self.vars.get("ansible_skip_tags") or [])
        chosen = [p for p in self.PHASES if ({"all", "tagged", p} & run) and p not in skip]
        return ["look"] + [p for p in chosen if p != "look"] if chosen else []

    def _device(self):
        what = "install" if self.command == "install" else "change"
        names = {"look": "Look at the device", "tool": "Put zelkctl on the device",
                 "install": "Install or upgrade the agent" if what == "install" else "Change the broker password"}
        steps = {"look": self._look, "tool": self._tool, "install": self._run}
        phases = self.phases()
        facts, result = {}, {"changed": False}
        for phase in phases:
            try:
                done = steps[phase]()
            except StepFailed as e:
                facts.update(zelkctl_outcome={"result": f"failed before the {what}", "detail": f"{names[phase]}: {e}"},
                             _zelkctl_transcript=[])
                break
            except AnsibleConnectionFailure:
                raise  # the device is unreachable: it has no outcome
            except Exception as e:  # noqa: BLE001 - whatever stops a phase is the device's failure, reported
                facts.update(zelkctl_outcome={"result": f"failed before the {what}" if phase != "install"
                                              else "failed, agent state not known",
                                              "detail": f"{names[phase]}: {to_text(e)}"}, _zelkctl_transcript=[])
                break
            found = done.pop("ansible_facts", {})
            facts.update(found)
            self.vars.update(found)
            result["changed"] |= bool(done.get("changed"))
            if done.get("diff"):
                result["diff"] = done["diff"]
        if "_zelkctl_python" in self.vars and "zelkctl_outcome" in facts:
            facts["zelkctl_outcome"] = {**facts["zelkctl_outcome"],
                                        "connection": "python" if self.vars["_zelkctl_python"] else "raw"}
        if "install" not in phases and "zelkctl_outcome" not in facts:
            facts.update(zelkctl_outcome={"result": f"no {what}: phases {', '.join(phases)} only"},
                         _zelkctl_transcript=[])
        result["ansible_facts"] = facts
        self.vars.update(facts)
        result.update(self._report())
        return result


    def _look(self):
        self.check_settings()
        if self.command == "change-password":
            return self.look_for_password()
        install_dir = self.var("zelkctl_install_dir")
        config_dir = self.var("zelkctl_config_dir")
        unique_id = to_text(self.var("zelkctl_unique_id") or "")
        company = to_text(self.var("zelkctl_company_id"))
        python = True
        look = None
        if not unique_id:
            look = self.module({"install_dir": install_dir, "directory": config_dir, "monitor": False,
                                "tmpdir": self.tmpdir()}, check_mode=False)
            if look is None:
                python = False
                look = self.shell_look(files={}, check_mode=False)
        identity = "given" if unique_id else "kept" if look.get("identity") else "derived"
        if identity == "derived" and self.var("zelkctl_local"):
            raise StepFailed(
                'the device has no identifier file yet and zelkctl_local is true: zelkctl derives a unique ID only '
                'for an install whose settings come from its command line, which cannot set "local"; set '
                "zelkctl_unique_id for this device")
        identifier_file = (self.var("zelkctl_identifier_file") if identity == "given"
                           else look["identity"]["path"] if identity == "kept" else f"{install_dir}/identifier.json")
        wanted = {"company_id": company, "identifier_filepath": identifier_file,
                  "platform": self.var("zelkctl_platform"), "network_configurer": self.var("zelkctl_network_configurer"),
                  "local": bool(self.var("zelkctl_local")), "install_dir": install_dir,
                  "version": to_text(self.var("zelkctl_version"))}
        files = {"bootstrap.json": {"content": nice_json(wanted)}}
        if identity == "given":
            files["identifier.json"] = {"content": nice_json({"company_id": company, "unique_id": unique_id})}
        facts_dir = self.var("zelkctl_facts_dir") or ""
        args = {"install_dir": install_dir, "directory": config_dir, "files": files, "read": ["environment"],
                "program": self.var("zelkctl_static_path"), "monitor_timeout": self.var("zelkctl_monitor_timeout"),
                "tmpdir": self.tmpdir()}
        if facts_dir:
            args.update(fact=fact_script(install_dir), fact_dir=facts_dir)
        probe = self.module(args) if python else None
        if probe is None:
            python = False
            probe = self.shell_look(files=args.get("files", {}), fact=args.get("fact"), fact_dir=facts_dir,
                                    check_mode=self.check_mode(), read_environment=self.command == "install")
        result = {"changed": bool(probe.get("changed")), "ansible_facts": {
            "_zelkctl_probe": strip(probe), "_zelkctl_identity": identity, "_zelkctl_wanted": wanted,
            "_zelkctl_python": python}}
        if probe.get("diff"):
            result["diff"] = probe["diff"]
        return result

    def look_for_password(self):
        args = {"install_dir": self.var("zelkctl_install_dir"), "program": self.var("zelkctl_static_path"),
                "password": self.password(), "monitor_timeout": self.var("zelkctl_monitor_timeout"),
                "tmpdir": self.tmpdir()}
        python = True
        probe = self.module(args, check_mode=False)
        if probe is None:
            python = False
            probe = self.shell_look(files={}, check_mode=False)
        return {"changed": False, "ansible_facts": {"_zelkctl_probe": strip(probe), "_zelkctl_python": python}}

    def check_settings(self):
        if self.command == "install":
            version = to_text(self.var("zelkctl_version") or "")
            if not (version and version != "latest" and VERSION.match(version) and self.var("zelkctl_company_id")
                    and self.var("zelkctl_platform_env") in ENVIRONMENTS
                    and str(self.var("zelkctl_install_dir")).startswith("/")
                    and str(self.var("zelkctl_config_dir")).startswith("/")):
                raise StepFailed(
                    'zelkctl_version must name a concrete release ("latest" is refused: every batch must get the '
                    "same one), zelkctl_company_id must be set, zelkctl_platform_env must be prod, stage or "
                    "integration and the directories absolute")
        if not self.password():
            raise StepFailed("zelkctl_broker_password is not set (keep it in a vault)")

    def shell_look(self, files, check_mode, fact=None, fact_dir="", read_environment=False, preflight=None):
        """What zelkctl_device reports, found by a POSIX shell script on a device without Python."""
        install_dir = self.var("zelkctl_install_dir")
        config_dir = self.var("zelkctl_config_dir")
        script = shell_look_script(install_dir=install_dir, config_dir=config_dir, tmpdir=self.tmpdir(),
                                   program=self.var("zelkctl_static_path"), files=files, fact=fact,
                                   fact_dir=fact_dir, check_mode=check_mode, read_environment=read_environment,
                                   monitor_timeout=self.var("zelkctl_monitor_timeout"), preflight=preflight)
        status, out, err = self.shell(script)
        found = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(" ")
            if key.startswith("z:"):
                try:
                    found.setdefault(key[2:], []).append(json.loads(value))
                except ValueError:
                    found.setdefault(key[2:], []).append(None)
        if status != 0 or "end" not in found:
            raise StepFailed(f"cannot look at the device without Python (status {status}): "
                             f"{(err.strip() or out.strip())[-500:]}")
        return shell_look_result(found, config_dir, install_dir=install_dir, tmpdir=self.tmpdir())

    # ----- step tool -----

    def _tool(self):
        probe = self.fact("_zelkctl_probe", {})
        python = self.fact("_zelkctl_python", True)
        source = self.var("zelkctl_tool_source")
        debs = self.var("zelkctl_debs") or {}
        programs = self.var("zelkctl_static_programs") or {}
        arch = probe.get("architecture")
        way = (source if source in ("deb", "static", "none")
               else "deb" if python and probe.get("apt") and arch in debs else "static")
        if source not in ("auto", "deb", "static", "none") or (way == "deb" and arch not in debs) or (
                way == "static" and arch not in programs):
            raise StepFailed(
                f"zelkctl_tool_source={source}: no zelkctl for architecture {arch} (the userland's; the kernel says "
                f"{probe.get('kernel_architecture')}) in zelkctl_debs / zelkctl_static_programs")
        if way == "deb" and not python:
            raise StepFailed("zelkctl_tool_source=deb: the device has no Python for apt; use the static program")
        changed = False
        if way == "deb":
            changed = self.install_deb(self.controller_path(debs[arch]), arch)
        elif way == "static":
            changed = self.install_static(arch, probe)
        program = ("/usr/sbin/zelkctl" if way == "deb" else self.var("zelkctl_static_path") if way == "static"
                   else self.var("zelkctl_program"))
        return {"changed": changed, "ansible_facts": {"_zelkctl_program": program}}

    def controller_path(self, given):
        given = str(given)
        return given if os.path.isabs(given) else os.path.join(self.vars.get("playbook_dir", "."), given)

    def install_deb(self, source, arch):
        destination = f"{self.var('zelkctl_config_dir')}/zelkctl_{arch}.deb"
        if self.check_mode():
            return True
        status, out, _ = self.shell(f"sha256sum -- {shlex.quote(destination)} 2>/dev/null | cut -d' ' -f1")
        digest = sha256_file(source)
        changed = out.strip() != digest
        if changed:
            self.put(source, digest, destination, "0600")
        done = self._execute_module("ansible.builtin.apt", module_args={"deb": destination, "state": "present"},
                                    task_vars=self.vars)
        if done.get("failed"):
            raise StepFailed(done.get("msg") or "apt failed")
        return changed or bool(done.get("changed"))

    def install_static(self, arch, probe):
        source = self.controller_path(self.var("zelkctl_static_programs")[arch])
        sums = (self.var("zelkctl_static_sums") or {}).get(arch, "")
        sum_file = (self.controller_path(sums) if sums else source + ".sha256" if os.path.isfile(source + ".sha256")
                    else os.path.join(os.path.dirname(source), "zelkctl.sha256"))
        licenses = (source + ".LICENSES" if os.path.isfile(source + ".LICENSES")
                    else os.path.join(os.path.dirname(source), "zelkctl.LICENSES"))
        try:
            with open(sum_file, encoding="utf-8") as f:
                wanted = (f.read().split() or [""])[0].lower()
        except OSError:
            wanted = ""
        try:
            actual = sha256_file(source)
        except OSError as e:
            raise StepFailed(f"cannot read {source}: {e.strerror}") from None
        if not os.path.isfile(licenses):
            raise StepFailed(f"{source} comes without its licence notices ({licenses})")
        if not re.fullmatch(r"[0-9a-f]{64}", wanted) or actual != wanted:
            raise StepFailed(f"{source} does not match {sum_file} (SHA-256 {actual}, sum file says {wanted})")
        present = probe.get("program") or {}
        if (present.get("sha256") == wanted and present.get("mode") == "0755" and present.get("uid") == 0
                and present.get("gid") == 0):
            return False
        if self.check_mode():
            return True
        path = self.var("zelkctl_static_path")
        self.put(licenses, sha256_file(licenses), f"{path}.LICENSES", "0644")
        self.put(source, actual, path, "0755")
        return True

    # ----- step run -----

    def _run(self):
        probe = self.fact("_zelkctl_probe", {})
        if self.command == "change-password":
            return self.run_password(probe)
        wanted = self.fact("_zelkctl_wanted", {})
        installed = probe.get("bootstrap") or {}
        environment = self.var("zelkctl_platform_env")
        current = (not probe.get("written") and all(
            installed.get(key, "" if key != "local" else False) == wanted[key] for key in wanted)
            and ((probe.get("read") or {}).get("environment") or "").strip() == environment
            and probe.get("active") == "active" and probe.get("connected") and not probe.get("interrupted"))
        before = installed.get("version", "none")
        if current:
            return self.outcome({"result": "unchanged", "version": before})
        if self.check_mode():
            return self.dry_run(probe, before)
        install_dir = self.var("zelkctl_install_dir")
        if self.fact("_zelkctl_identity") == "derived":
            settings = ["-c", wanted["company_id"], "-d", install_dir, "-i", wanted["version"], "-n",
                        wanted["network_configurer"]] + ([] if wanted["platform"] == "generic"
                                                         else ["-p", wanted["platform"]])
        else:
            settings = ["-b", f"{self.var('zelkctl_config_dir')}/bootstrap.json"]
        run = self.run_zelkctl(["install", *settings], ENVIRONMENTS[environment])
        files = {"environment": {"content": environment + "\n", "mode": "0600"}} if run["rc"] == 0 else {}
        after = self.look_after(files)
        return self.outcome(self.install_outcome(run, probe, after, before), run, changed=True)

    def run_zelkctl(self, arguments, flags):
        """zelkctl run on the device under its time limit, the password read from standard input."""
        limit = int(self.var("zelkctl_run_timeout") or 0)
        environment = {str(k): str(v) for k, v in (self.var("zelkctl_run_environment") or {}).items()}
        words = [f"{k}={shlex.quote(v)}" for k, v in environment.items() if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k)]
        words += (["timeout", "-s", "TERM", str(limit)] if limit > 0 else [])
        words += [shlex.quote(self.fact("_zelkctl_program"))] + [shlex.quote(a) for a in arguments]
        # zelkctl's status follows its output on a line of its own: a status the shell got from a signal
        # (128 + its number) is not taken for the connection's own failure (255).
        script = ('password=$(cat)\nenv ' + " ".join(words) + ' -P "$password" '
                  + " ".join(shlex.quote(f) for f in flags) + " </dev/null\nprintf '\\nzelkctl-status %s\\n' $?\n")
        shell_status, out, err = self.shell(script, stdin=self.password().encode())
        lines = out.splitlines()
        rc = shell_status if shell_status != 0 else 1
        if len(lines) >= 1 and lines[-1].startswith("zelkctl-status "):
            rc = int(lines[-1].split()[1])
            lines = lines[:-1]
            if lines and lines[-1] == "":
                lines = lines[:-1]
        lines = [line for line in lines if not ENCRYPTED_LINE.match(line)]
        return {"rc": rc, "lines": lines, "timed_out": limit > 0 and rc == 124, "error": err.strip()}

    def look_after(self, files=None):
        if self.fact("_zelkctl_python", True):
            args = {"install_dir": self.var("zelkctl_install_dir"), "monitor": False, "tmpdir": self.tmpdir()}
            if files:
                args.update(directory=self.var("zelkctl_config_dir"), files=files)
            done = self.module(args, check_mode=False)
            if done is not None:
                return done
        return self.shell_look(files=files or {}, check_mode=False)

    def recorded(self, probe, after):
        """The outcome record of the run: the one after it when it differs from the one before (a run turned
        away by another run's lock leaves none of its own)."""
        record = after.get("outcome")
        return record if record and record != probe.get("outcome") else None

    def failure(self, run, record):
        limit = self.var("zelkctl_run_timeout")
        prefix = f"zelkctl was stopped after its time limit of {limit} s: " if run["timed_out"] else ""
        if record and record.get("message"):
            reason = record["message"]
        elif run["rc"] > 128:
            reason = f"zelkctl was ended by signal {run['rc'] - 128}"
        else:
            reason = (f"zelkctl left no outcome record (status {run['rc']}): "
                      + (run["lines"][-1] if run["lines"] else run["error"] or "no output"))
        return prefix + reason

    def install_outcome(self, run, probe, after, before):
        now = (after.get("bootstrap") or {}).get("version", "none")
        if run["rc"] == 0:
            return {"result": "upgraded", "version": to_text(self.var("zelkctl_version")), "previous_version": before}
        record = self.recorded(probe, after)
        keyword = (record or {}).get("outcome", "none")
        detail = self.failure(run, record)
        if keyword == "failed-kept" or after.get("interrupted"):
            return {"result": "failed, previous installation kept in a backup", "version": now,
                    "backups": (record or {}).get("kept", []), "detail": detail}
        if keyword == "failed-unchanged" or (keyword == "none" and after.get("agent_process")
                                             and after.get("agent_process") == probe.get("agent_process")):
            return {"result": "failed, nothing changed", "version": now, "detail": detail}
        if keyword == "failed-no-previous":
            return {"result": "failed, no previous agent", "version": now, "detail": detail}
        if after.get("active") == "active":
            return {"result": "failed and restored", "version": now, "detail": detail}
        return {"result": "failed, agent not running", "version": now, "detail": detail}

    def run_password(self, probe):
        if probe.get("connected_with_password") and not probe.get("interrupted"):
            return self.outcome({"result": "unchanged"})
        if self.check_mode():
            return self.outcome({"result": "would change"})
        run = self.run_zelkctl(["change-password", "-d", self.var("zelkctl_install_dir")], [])
        if run["rc"] == 0:
            return self.outcome({"result": "changed"}, run, changed=True)
        after = self.look_after()
        record = self.recorded(probe, after)
        keyword = (record or {}).get("outcome", "none")
        detail = self.failure(run, record)
        kept = (record or {}).get("kept", [])
        if after.get("switch_journal"):
            outcome = {"result": "failed, previous installation kept in a backup", "backups": kept, "detail": detail}
        elif keyword == "failed-kept" or after.get("state_file"):
            outcome = {"result": "failed, previous configuration kept in a backup", "backups": kept, "detail": detail}
        elif keyword == "failed-unchanged":
            outcome = {"result": "failed, nothing changed", "detail": detail}
        elif after.get("active") == "active":
            outcome = {"result": "failed and restored", "detail": detail}
        else:
            outcome = {"result": "failed, agent not running", "detail": detail}
        return self.outcome(outcome, run, changed=True)

    def dry_run(self, probe, before):
        version = to_text(self.var("zelkctl_version"))
        base = (f"https://{self.var('zelkctl_api_hosts')[self.var('zelkctl_platform_env')]}"
                f"/api/v1/platform/releases/{version}")
        arch = AGENT_ARCHITECTURES.get(probe.get("architecture"), probe.get("architecture"))
        urls = [f"{base}/zelk-assets-{version}.tar.gz", f"{base}/zelk-linux-{arch}-{version}"]
        args = {"install_dir": self.var("zelkctl_install_dir"), "monitor": False, "tmpdir": self.tmpdir(),
                "preflight": True, "release_urls": urls, "controller_time": time.time(),
                "monitor_timeout": self.var("zelkctl_monitor_timeout")}
        looked = self.module(args, check_mode=False) if self.fact("_zelkctl_python", True) else None
        if looked is None:
            looked = self.shell_look(files={}, check_mode=True, preflight={"urls": urls, "time": time.time()})
        preflight = looked["preflight"]
        if preflight["blocked"]:
            return self.outcome({"result": "blocked", "version": before, "detail": "; ".join(preflight["blocked"]),
                                 "preflight": preflight})
        return self.outcome({"result": "would upgrade", "version": version, "previous_version": before,
                             "path": preflight["path"], "preflight": preflight})

    def outcome(self, outcome, run=None, changed=False):
        return {"changed": changed, "zelkctl_outcome": outcome, "ansible_facts": {
            "zelkctl_outcome": outcome, "_zelkctl_transcript": run["lines"] if run else []}}

    # ----- reports on the controller -----

    def _census(self):
        """The device's zelkctl local fact (ansible_local.zelkctl), read with the shell alone: the fact script
        the role put there, run as Ansible's fact gathering would run it."""
        script = shlex.quote(f"{self.var('zelkctl_facts_dir') or '/etc/ansible/facts.d'}/zelkctl.fact")
        status, out, err = self.shell(f"if [ -x {script} ]; then {script}; else echo zelkctl-no-facts; fi")
        if status != 0:
            raise StepFailed(f"the zelkctl fact script failed (status {status}): {err.strip()[-500:]}")
        text = out.strip()
        if text == "zelkctl-no-facts":
            return {"changed": False, "ansible_facts": {"ansible_local": {}}}
        try:
            found = json.loads(text)
        except ValueError:
            found = text
        return {"changed": False, "ansible_facts": {"ansible_local": {"zelkctl": found}}}

    def _start(self):
        """This run's own report directory, dated, beside the reports of earlier runs (which stay), and the link
        "latest" in zelkctl_reports_dir pointed at it."""
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")
        reports = self.var("zelkctl_reports_dir")
        # zelkctl_report_dir names the stamp as this host's fact, which this task is about to set.
        seen = {**self.vars, "hostvars": {"localhost": {"_zelkctl_report_stamp": stamp}}}
        with self._templar.set_temporary_context(available_variables=seen):
            directory = self._templar.template(self.vars["zelkctl_report_dir"])
        try:
            os.makedirs(reports, mode=0o700, exist_ok=True)
            os.mkdir(directory, 0o700)
            link = os.path.join(reports, ".latest.new")
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(directory, link)
            os.replace(link, os.path.join(reports, "latest"))
        except OSError as e:
            raise StepFailed(f"cannot make the report directory {directory}: {e.strerror or e}") from None
        return {"changed": False, "ansible_facts": {"_zelkctl_report_stamp": stamp}}

    def _report(self):
        outcome = self.fact("zelkctl_outcome") or {"result": NO_OUTCOME}
        transcript = self.fact("_zelkctl_transcript") or []
        directory = self.report_dir()
        host = self.vars["inventory_hostname"]
        try:
            write_private(os.path.join(directory, f"{host}.json"),
                          json.dumps({**outcome, "output": transcript}, indent=2, ensure_ascii=False) + "\n")
            write_private(os.path.join(directory, f"{host}.log"), "\n".join(transcript) + "\n" if transcript else "")
        except OSError as e:
            raise StepFailed(f"{summary_line(host, outcome)}; and its report could not be written in {directory}: "
                             f"{e.strerror or e}") from None
        if not str(outcome.get("result", "")).startswith("failed"):
            return {}
        # A failed device fails here, so that the play's batches count it; the summary is rewritten first,
        # since no task of its batch may run after this one (when every device of the batch failed).
        self.write_summary(start=False)
        return {"failed": True, "msg": summary_line(host, outcome)}

    def report_dir(self):
        """This run's report directory, as the batch's first task found it (asking again costs a look at the
        controller's own variables on every device)."""
        return self.vars.get("_zelkctl_report_path") or self.var("zelkctl_report_dir")

    def _summary(self):
        return self.write_summary(start=bool(self._task.args.get("batch_start")))

    def write_summary(self, start):
        """summary.json and summary.txt of the play so far, from the devices' reports in this run's report
        directory (a file read per device, where asking Ansible for every device's variables would cost far
        more on a large fleet). A device of a batch that started but has no report is "no outcome"; one of a
        later batch "not attempted"; which batches started, the summary itself remembers."""
        directory = self.var("zelkctl_report_dir") if start else self.report_dir()
        batch = list(self.vars.get("ansible_play_batch", []))
        summary = os.path.join(directory, "summary.json")
        try:
            with open(summary, encoding="utf-8") as f:
                before = json.load(f)
        except (OSError, ValueError):
            before = {}
        outcomes = {}
        for host in self.vars.get("ansible_play_hosts_all", []):
            try:
                with open(os.path.join(directory, f"{host}.json"), encoding="utf-8") as f:
                    found = json.load(f)
                found.pop("output", None)
            except (OSError, ValueError):
                found = None
            started = (start and host in batch) or (before.get(host) or {}).get("result", NOT_ATTEMPTED) != NOT_ATTEMPTED
            outcomes[host] = found or {"result": NO_OUTCOME if started else NOT_ATTEMPTED}
        lines = [summary_line(host, o) for host, o in outcomes.items()]
        try:
            write_private(summary, json.dumps(outcomes, indent=1, ensure_ascii=False) + "\n")
            write_private(os.path.join(directory, "summary.txt"), "".join(line + "\n" for line in lines))
        except OSError as e:
            raise StepFailed(f"cannot write the summary in {directory}: {e.strerror or e}") from None
        facts = {"_zelkctl_batch": batch, "_zelkctl_report_path": directory} if start else {}
        return {"changed": False, "summary": lines, "ansible_facts": facts}


# ----- helpers -----

def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def nice_json(value):
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def strip(probe):
    """The module's answer without Ansible's own keys."""
    return {k: v for k, v in probe.items() if not k.startswith("_ansible") and k not in ("invocation", "diff")}


def write_private(path, text):
    """Writes a file of the report (the controller's user only), through a new file renamed over it."""
    directory = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(prefix=".", dir=directory)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(temporary, 0o600)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def summary_line(host, outcome):
    line = f"{host}: {outcome.get('result')}"
    if "version" in outcome:
        line += f", version {outcome['version']}"
    if "previous_version" in outcome:
        line += f" (was {outcome['previous_version']})"
    if outcome.get("backups"):
        line += f"; kept: {', '.join(outcome['backups'])}"
    if "detail" in outcome:
        line += f"; {outcome['detail']}"
    return line


def fact_script(install_dir):
    """Ansible's local fact of zelkctl (ansible_local.zelkctl): the installed release and zelkctl's last
    outcome record, read whenever facts are gathered; needs only sh and cat."""
    bootstrap = shlex.quote(f"{install_dir}/zelk/conf/bootstrap.json")
    return (
        "#!/bin/sh\n"
        "# Ansible local facts of zelkctl (ansible_local.zelkctl), read on the device whenever facts are gathered, so\n"
        f"# that any inventory run sees them: the agent release installed in {install_dir} and zelkctl's\n"
        "# outcome record of its last run that changed the device. Written by the zelkctl role; needs only sh and cat.\n"
        "json() {\n"
        "  # A file's JSON as it stands, null when it is missing or empty.\n"
        "  if [ -s \"$1\" ] && [ ! -L \"$1\" ]; then cat -- \"$1\"; else printf 'null'; fi\n"
        "}\n"
        f"printf '{{\"install_dir\": %s, \"bootstrap\": ' {shlex.quote(json.dumps(install_dir))}\n"
        f"json {bootstrap}\n"
        "printf ', \"last_run\": '\n"
        f"json {OUTCOME_RECORD}\n"
        "printf '}\\n'\n")


# The shell twin of zelkctl_device, for a device without Python: each finding is one line "z:<key> <JSON>",
# so that one unreadable file spoils only its own line. JSON files are printed on one line as they stand
# (their line breaks are only between tokens), everything else as JSON strings.
SHELL_LOOK = r"""
set -u
umask 077
str() { printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr -d '\000-\037')"; }
say() { printf 'z:%s %s\n' "$1" "$2"; }
jfile() {
  if [ -f "$1" ] && [ ! -L "$1" ] && [ -s "$1" ] && [ "$(wc -c < "$1")" -le 1048576 ]; then
    tr '\r\n' '  ' < "$1"; echo
  else
    echo null
  fi
}
written() { say written "$(str "$1")"; }
put() {  # directory name mode content: writes the file (root:root, mode) when it differs
  f=$1/$2
  if [ -f "$f" ] && [ ! -L "$f" ] && [ "$(stat -c '%a %u %g' "$f")" = "${3#0} 0 0" ] && printf '%s' "$4" | cmp -s - "$f"; then
    return 0
  fi
  written "$f"
  [ "$check" = 1 ] && return 0
  t=$(mktemp "$1/.$2.XXXXXX") || exit 3
  printf '%s' "$4" > "$t" && chown 0:0 "$t" && chmod "$3" "$t" && { sync "$t" 2>/dev/null || sync; } \
    && mv -f "$t" "$f" || { rm -f "$t"; echo "cannot write $f" >&2; exit 3; }
}
private_dir() {  # a root-only directory (0700), or root's and writable by no one else (0755)
  if [ ! -d "$1" ]; then
    written "$1"; [ "$check" = 1 ] && return 0
    mkdir -p -m "$2" "$1" || { echo "cannot make $1" >&2; exit 3; }
  elif [ "$(stat -c '%a %u %g' "$1")" != "${2#0} 0 0" ] && [ "$2" = 0700 ]; then
    written "$1"; [ "$check" = 1 ] && return 0
    chown 0:0 "$1" && chmod "$2" "$1"
  fi
}
"""

SHELL_LOOK_FINDINGS = r"""
say kernel_architecture "$(str "$(uname -m)")"
if command -v dpkg >/dev/null 2>&1; then say dpkg "$(str "$(dpkg --print-architecture 2>/dev/null)")"; fi
say elf "$(str "$(@ELF_DUMP@ /bin/sh 2>/dev/null | tr '\n' ' ')")"
if command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1; then say apt true; else say apt false; fi
bootstrap="$install_dir/zelk/conf/bootstrap.json"
say bootstrap "$(jfile "$bootstrap")"
named=$(sed -n 's/^[[:space:]]*"identifier_filepath"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$bootstrap" 2>/dev/null | head -n 1)
if [ -n "$named" ]; then say identity_named_path "$(str "$named")"; say identity_named "$(jfile "$named")"; fi
say identity_own "$(jfile "$config_dir/identifier.json")"
say outcome "$(jfile /var/lib/zelkctl/last-run.json)"
active=$(systemctl is-active zelk 2>/dev/null)
say active "$(str "$active")"
if [ "$active" = active ]; then
  say agent_process "$(str "$(systemctl show --property=MainPID,ExecMainStartTimestamp zelk 2>/dev/null | tr '\n' '|')")"
  port=$(sed -n 's/.*"api_port"[[:space:]]*:[[:space:]]*"\{0,1\}\([0-9][0-9]*\).*/\1/p' "$install_dir/zelk/conf/conf.json" 2>/dev/null | head -n 1)
  if [ -n "$port" ]; then
    url="http://localhost:$port/api/v1/monitor/mqttDebug"
    if command -v curl >/dev/null 2>&1; then answer=$(curl -fsS -m "$monitor_timeout" -H 'Accept: application/json' "$url" 2>/dev/null)
    elif command -v wget >/dev/null 2>&1; then answer=$(wget -q -T "$monitor_timeout" -O - "$url" 2>/dev/null)
    else answer=""; fi
    # Only whether a connection is up leaves the device: the answer holds the broker credentials.
    if printf '%s' "$answer" | tr -d ' \t\r\n' | grep -q '"is_connected":true'; then say connected true; fi
  fi
fi
if [ -e "$tmpdir/zelk.upgrade.state" ] || [ -L "$tmpdir/zelk.upgrade.state" ]; then say state_file true; fi
if [ -e "$install_dir/.zelk.staging/switch.json" ] || [ -L "$install_dir/.zelk.staging/switch.json" ]; then
  say switch_journal true
fi
if [ -n "$program" ] && [ -f "$program" ]; then
  say program_sum "$(str "$(sha256sum -- "$program" | cut -d' ' -f1)")"
  say program_owner "$(str "$(stat -L -c '%a %u %g' "$program")")"
fi
"""

SHELL_PREFLIGHT = r"""
free() {  # bytes free for root on the file system of $1, or of its nearest existing parent
  p=$1; while [ ! -e "$p" ] && [ "$p" != / ]; do p=$(dirname "$p"); done
  df -Pk "$p" 2>/dev/null | awk 'NR==2 {print $4 * 1024}'
}
say room_install_dir "$(str "$(free "$install_dir")")"
say room_tmpdir "$(str "$(free "$tmpdir")")"
if [ -f "$install_dir/zelk/zelk" ]; then say used "$(str "$(du -sk "$install_dir/zelk" 2>/dev/null | awk '{print $1 * 1024}')")"; fi
say clock "$(str "$(date +%s)")"
for lock in /run/lock/zelkctl.lock "$tmpdir/zelkctl.lock"; do
  if [ -f "$lock" ] && [ ! -L "$lock" ] && command -v flock >/dev/null 2>&1 && ! flock -n -s "$lock" true 2>/dev/null; then
    say lock_holder "$(str "$(head -c 32 "$lock")")"; break
  fi
done
say enabled "$(str "$(systemctl is-enabled zelk 2>/dev/null)")"
for url in $urls; do
  if command -v curl >/dev/null 2>&1; then
    code=$(curl -sS -o /dev/null -r 0-0 -m "$monitor_timeout" -w '%{http_code}' "$url" 2>/dev/null)
    size=$(curl -sSI -r 0-0 -m "$monitor_timeout" "$url" 2>/dev/null | sed -n 's/^[Cc]ontent-[Rr]ange:.*\/\([0-9]*\).*/\1/p')
    say release "$(str "$url $code ${size:-0}")"
  else
    say release "$(str "$url unknown 0")"
  fi
done
"""


def shell_look_script(install_dir, config_dir, tmpdir, program, files, fact, fact_dir, check_mode, read_environment,
                      monitor_timeout, preflight):
    q = shlex.quote
    lines = [SHELL_LOOK,
             f"install_dir={q(install_dir)} config_dir={q(config_dir)} tmpdir={q(tmpdir)} program={q(program or '')}",
             f"check={1 if check_mode else 0} monitor_timeout={q(str(int(float(monitor_timeout or 5))))}"]
    if files:
        lines.append("private_dir \"$config_dir\" 0700")
        for name, wanted in sorted(files.items()):
            if "/" in name:
                raise StepFailed(f"file name {name!r} has a slash")
            lines.append(f"put \"$config_dir\" {q(name)} {q(str(wanted.get('mode', '0600')))} {q(wanted['content'])}")
    if fact is not None and fact_dir:
        lines.append(f"private_dir {q(fact_dir)} 0755")
        lines.append(f"put {q(fact_dir)} zelkctl.fact 0755 {q(fact)}")
    if read_environment:
        lines.append('if [ -f "$config_dir/environment" ]; then say environment "$(str "$(cat "$config_dir/environment")")"; fi')
    lines.append(SHELL_LOOK_FINDINGS.replace("@ELF_DUMP@", ELF_DUMP))
    if preflight is not None:
        lines.append("urls=" + q(" ".join(preflight["urls"])))
        lines.append(SHELL_PREFLIGHT)
    lines.append("say end true")
    return "\n".join(lines) + "\n"


def first(found, key, default=None):
    values = found.get(key) or [default]
    return values[0] if values[0] is not None else default


def elf_architecture(text):
    try:
        head = [int(b) for b in text.split()]
    except ValueError:
        return None
    if len(head) < 52 or head[:4] != [0x7F, 0x45, 0x4C, 0x46] or head[5] not in (1, 2):
        return None

    def number(offset, size):
        part = head[offset:offset + size]
        return int.from_bytes(bytes(part), "little" if head[5] == 1 else "big")

    name = ELF_MACHINES.get(number(18, 2))
    if name == "arm":
        return "armhf" if number(36, 4) & 0x400 else "armel"
    return name


def shell_look_result(found, config_dir, install_dir="", tmpdir=""):
    """zelkctl_device's answer from the shell script's findings."""
    bootstrap = first(found, "bootstrap")
    bootstrap = bootstrap if isinstance(bootstrap, dict) else None
    identity = None
    candidates = []
    named_path = first(found, "identity_named_path")
    if isinstance(named_path, str) and named_path.startswith("/"):
        candidates.append((named_path, first(found, "identity_named")))
    candidates.append((f"{config_dir}/identifier.json", first(found, "identity_own")))
    for path, content in candidates:
        if isinstance(content, dict) and isinstance(content.get("unique_id"), str) and content["unique_id"]:
            company = content.get("company_id")
            identity = {"path": path, "company_id": company if isinstance(company, str) else "",
                        "unique_id": content["unique_id"]}
            break
    program = None
    owner = (first(found, "program_owner") or "").split()
    if first(found, "program_sum") and len(owner) == 3:
        program = {"sha256": first(found, "program_sum"), "mode": owner[0].rjust(4, "0"), "uid": int(owner[1]),
                   "gid": int(owner[2])}
    agent = dict(part.split("=", 1) for part in (first(found, "agent_process") or "").split("|") if "=" in part)
    pid = agent.get("MainPID", "0").strip()
    outcome = first(found, "outcome")
    state_file = bool(first(found, "state_file", False))
    switch_journal = bool(first(found, "switch_journal", False))
    environment = first(found, "environment")
    answer = {
        "changed": bool(found.get("written")), "written": found.get("written", []),
        "read": {"environment": environment + "\n" if isinstance(environment, str) else None},
        "architecture": first(found, "dpkg") or elf_architecture(first(found, "elf", "")) or first(
            found, "kernel_architecture"),
        "kernel_architecture": first(found, "kernel_architecture"), "apt": bool(first(found, "apt", False)),
        "identity": identity, "outcome": outcome if isinstance(outcome, dict) else None, "bootstrap": bootstrap,
        "active": first(found, "active", ""), "connected": bool(first(found, "connected", False)),
        "connected_with_password": False, "program": program,
        "agent_process": f"{pid} {agent.get('ExecMainStartTimestamp', '').strip()}" if pid not in ("", "0") else "",
        "state_file": state_file, "switch_journal": switch_journal, "interrupted": state_file or switch_journal,
        "connection": "raw"}
    if "clock" in found:
        answer["preflight"] = shell_preflight(found, bootstrap, answer["active"], install_dir, tmpdir)
    return answer


def shell_preflight(found, bootstrap, active, install_dir, tmpdir):
    """What a rollout would meet on a device without Python, decided as zelkctl_device decides it."""
    def number(key):
        try:
            return int(first(found, key))
        except (TypeError, ValueError):
            return None
    used = number("used") or 0
    installed = "used" in found and isinstance(bootstrap, dict)
    room = {"install_dir": number("room_install_dir"), "tmpdir": number("room_tmpdir")}
    path = ("first install" if not installed
            else "staged" if room["install_dir"] is None or room["install_dir"] >= used + (1 << 20) else "in place")
    blocked = []
    statuses, bundle = {}, 0
    for entry in found.get("release", []):
        url, status, size = (str(entry).rsplit(" ", 2) + ["", ""])[:3]
        statuses[url] = status
        bundle = max(bundle, int(size) if size.isdigit() else 0)
        if status not in ("200", "206", "unknown"):
            blocked.append(f"release file {url}: {status}")
    if path == "in place" and room["tmpdir"] is not None and room["tmpdir"] < used + (1 << 20):
        blocked.append(f"no room in {tmpdir} for the backup of the running release ({used} bytes, "
                       f"{room['tmpdir']} free)")
    install_room = room["install_dir"]
    if path == "first install" and install_room is not None and install_room < 2 * bundle:
        blocked.append(f"no room in {install_dir} for the release ({bundle} bytes packed, {install_room} free)")
    clock = number("clock")
    if clock is not None and abs(clock - time.time()) > 86400:
        blocked.append(f"the clock says {datetime.datetime.utcfromtimestamp(clock):%Y-%m-%dT%H:%M:%SZ}: "
                       "certificate checks would fail")
    holder = first(found, "lock_holder")
    if holder is not None:
        blocked.append(f"another zelkctl run (pid {holder.strip() or 0}) is changing the device")
    return {"path": path, "room": room, "running_release_bytes": used, "release_files": statuses,
            "clock": None if clock is None else f"{datetime.datetime.utcfromtimestamp(clock):%Y-%m-%dT%H:%M:%SZ}",
            "lock_holder": holder, "unit": {"active": active, "enabled": first(found, "enabled", "")},
            "connection": "raw", "blocked": blocked}
