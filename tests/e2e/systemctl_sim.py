#!/usr/bin/python3
"""systemctl as the end-to-end sandbox offers it: systemd's service manager for the units in
/etc/systemd/system, without a daemon.

Verbs: enable, disable (with --now), start, stop, restart, is-active, is-enabled, is-failed, show, status,
daemon-reload. Units are files /etc/systemd/system/<name>.service; "zelk" means zelk.service.

- enable links the unit into /etc/systemd/system/<target>.wants/ for each WantedBy= of its [Install]
  section (like systemd; a unit without one is refused with systemd's notice and status 0); disable removes
  those links. Both need the unit file.
- start needs the unit file; it runs the first non-empty ExecStart= of [Service] (absolute path, arguments
  split like a shell) in the background in a session of its own, with WorkingDirectory=, Environment=,
  StandardOutput=/StandardError= (file:, append:, truncate:; otherwise the sandbox journal file
  /run/sandbox/log/journal-<unit>.log), and records its main PID. Type=simple returns at once, also when the
  program cannot be run (the unit then "failed"); Type=exec fails the job in that case.
- stop sends the unit's KillSignal= (SIGTERM) to the process group, then SIGKILL after TimeoutStopSec=
  (default 3 s here, so that a stop stays within the tool's command limit). Stopping a stopped unit
  succeeds; a unit that has no file and does not run is "not loaded" (status 5), as with systemd.

State lives under /run/sandbox/systemd. Every call is appended, before it runs, as one JSON line
{"program", "args", "pid"} to /run/sandbox/log/calls.jsonl (unless SANDBOX_QUIET is set). The control file
/run/sandbox/systemd/behaviour.json lets a test make a verb fail, hang or wait:
    {"start": {"outcome": "fail" | "hang" | "block" | "ok", "status": 1, "message": "...", "seconds": 30,
               "times": 1, "then": "fail" | "ok"}}
"fail" prints the message (systemd's job failure text by default) on standard error and ends with the
status; "hang" sleeps that long and ends with status 1 without acting; "block" appends its pid to
/run/sandbox/systemd/blocked-<verb>, waits until the file /run/sandbox/systemd/release-<verb> exists (at most
"seconds", default 120) and then acts as "then" says: "fail" (the default: the job was canceled, the
message "Job for <unit> canceled.") or "ok"; "times" limits the behaviour to the next N calls of that verb.
A file that cannot be written (a full or read-only file system) fails the verb as systemctl does.
"""

import contextlib
import fcntl
import json
import os
import shlex
import signal
import subprocess
import sys
import time

UNIT_DIR = "/etc/systemd/system"
STATE_DIR = "/run/sandbox/systemd"
CALL_LOG = "/run/sandbox/log/calls.jsonl"
JOURNAL_DIR = "/run/sandbox/log"
DEFAULT_STOP_TIMEOUT = 3.0
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

KNOWN_FLAGS = {"--no-pager", "--no-block", "--no-reload", "--now", "-q", "--quiet", "--system", "--no-ask-password",
               "--full", "-l"}


class Exit(Exception):
    def __init__(self, status, message=""):
        super().__init__(message)
        self.status = status
        self.message = message


def record_call(args):
    if os.environ.get("SANDBOX_QUIET"):
        return
    line = json.dumps({"program": "systemctl", "args": args, "pid": os.getpid()}) + "\n"
    with contextlib.suppress(OSError):
        fd = os.open(CALL_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)


def unit_name(name):
    return name if "." in name else name + ".service"


def unit_path(unit):
    return os.path.join(UNIT_DIR, unit)


def parse_unit(text):
    """[(section, key, value)] in file order: comments dropped, continuation lines joined."""
    options, section, pending = [], "", ""
    for raw in text.splitlines():
        line = pending + raw.strip() if pending else raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, sep, value = line.partition("=")
        if sep:
            options.append((section, key.strip(), value.strip()))
    return options


def values(options, section, key):
    """Values of `key` in `section`, an empty assignment resetting the list, as systemd reads them."""
    found = []
    for s, k, v in options:
        if s == section and k == key:
            found = [] if v == "" else found + [v]
    return found


def last(options, section, key, default=""):
    found = values(options, section, key)
    return found[-1] if found else default


# ----- state -----


def state_path(unit):
    return os.path.join(STATE_DIR, unit + ".json")


def load_state(unit):
    try:
        with open(state_path(unit), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save_state(unit, state):
    os.makedirs(STATE_DIR, exist_ok=True)
    temporary = state_path(unit) + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(temporary, state_path(unit))


def start_time(pid):
    """(start time, state letter) of a process, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[19]), fields[0]


def running(state):
    pid = state.get("pid")
    if not pid:
        return False
    found = start_time(pid)
    return found is not None and found[0] == state.get("starttime") and found[1] not in ("Z", "X")


def active_state(unit, state):
    if running(state):
        return "active"
    return "failed" if state.get("result") not in (None, "success") else "inactive"


def loaded(unit, state):
    return os.path.exists(unit_path(unit)) or running(state)


def wants_links(unit):
    found = []
    with contextlib.suppress(OSError):
        for entry in sorted(os.listdir(UNIT_DIR)):
            if entry.endswith((".wants", ".requires")):
                link = os.path.join(UNIT_DIR, entry, unit)
                if os.path.islink(link) or os.path.exists(link):
                    found.append(link)
    return found


# ----- test control -----


def behaviour(verb):
    """The behaviour a test set for `verb` ({} for normal), counting down "times"."""
    path = os.path.join(STATE_DIR, "behaviour.json")
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(os.path.join(STATE_DIR, "behaviour.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path, encoding="utf-8") as f:
                table = json.load(f)
        except (OSError, ValueError):
            return {}
        chosen = table.get(verb) or {}
        if chosen.get("outcome", "ok") == "ok":
            return {}
        if chosen.get("times") is not None:
            chosen["times"] -= 1
            if chosen["times"] <= 0:
                table.pop(verb)
            temporary = path + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(table, f)
            os.replace(temporary, path)
        return chosen


JOB_FAILED = ('Job for {unit} failed because the control process exited with error code.\n'
              'See "systemctl status {unit}" and "journalctl -xeu {unit}" for details.')


def wait_for_release(verb, chosen):
    """The "block" outcome: tells the test that this call waits, waits to be released, and returns what to
    do next."""
    with open(os.path.join(STATE_DIR, f"blocked-{verb}"), "a", encoding="utf-8") as f:
        f.write(f"{os.getpid()}\n")
    released = os.path.join(STATE_DIR, f"release-{verb}")
    deadline = time.monotonic() + float(chosen.get("seconds", 120))
    while not os.path.exists(released) and time.monotonic() < deadline:
        time.sleep(0.02)
    then = chosen.get("then", "fail")
    if then == "fail":
        return {"outcome": "fail", "message": chosen.get("message")}
    return {"outcome": then}


def apply_behaviour(verb, units):
    chosen = behaviour(verb)
    if chosen.get("outcome") == "block":
        chosen = wait_for_release(verb, chosen)
        if chosen["outcome"] == "fail" and chosen["message"] is None:
            chosen["message"] = f"Job for {units[0] if units else 'unit'} canceled."
    outcome = chosen.get("outcome", "ok")
    if outcome == "hang":
        time.sleep(float(chosen.get("seconds", 30)))
        raise Exit(1, chosen.get("message", f"Job for {units[0] if units else 'unit'} canceled."))
    if outcome == "fail":
        message = chosen.get("message")
        if message is None:
            message = JOB_FAILED.format(unit=units[0] if units else "unit")
        raise Exit(int(chosen.get("status", 1)), message)


# ----- verbs -----


def enable(unit, now):
    path = unit_path(unit)
    if not os.path.exists(path):
        raise Exit(1, f"Failed to enable unit: Unit file {unit} does not exist.")
    with open(path, encoding="utf-8") as f:
        options = parse_unit(f.read())
    targets = [t for v in values(options, "Install", "WantedBy") for t in v.split()]
    required = [t for v in values(options, "Install", "RequiredBy") for t in v.split()]
    if not targets and not required:
        sys.stderr.write(
            "The unit files have no installation config (WantedBy=, RequiredBy=, Also=,\n"
            "Alias= settings in the [Install] section, and DefaultInstance= for template\n"
            "units). This means they are not meant to be enabled or disabled using systemctl.\n")
    for target, kind in [(t, "wants") for t in targets] + [(t, "requires") for t in required]:
        directory = os.path.join(UNIT_DIR, f"{target}.{kind}")
        link = os.path.join(directory, unit)
        if os.path.islink(link) and os.readlink(link) == path:
            continue
        os.makedirs(directory, exist_ok=True)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(link)
        os.symlink(path, link)
        sys.stderr.write(f"Created symlink {link} \u2192 {path}.\n")
    if now:
        start(unit)


def disable(unit, now):
    if not os.path.exists(unit_path(unit)):
        raise Exit(1, f"Failed to disable unit: Unit file {unit} does not exist.")
    if now:
        stop(unit)
    for link in wants_links(unit):
        os.unlink(link)
        sys.stderr.write(f'Removed "{link}".\n')


def start(unit):
    state = load_state(unit)
    if running(state):
        return
    path = unit_path(unit)
    if not os.path.exists(path):
        raise Exit(5, f"Failed to start {unit}: Unit {unit} not found.")
    with open(path, encoding="utf-8") as f:
        options = parse_unit(f.read())
    commands = values(options, "Service", "ExecStart")
    if not commands:
        raise Exit(1, f"Failed to start {unit}: Unit {unit} has a bad unit file setting.")
    command = commands[0].lstrip("@-:+!")
    argv = shlex.split(command)
    if not argv or not argv[0].startswith("/"):
        raise Exit(1, f"Failed to start {unit}: Unit {unit} has a bad unit file setting.")
    service_type = last(options, "Service", "Type", "simple")

    environment = {"PATH": SERVICE_PATH, "LANG": "C.UTF-8", "INVOCATION_ID": os.urandom(16).hex()}
    for line in values(options, "Service", "Environment"):
        for assignment in shlex.split(line):
            key, sep, value = assignment.partition("=")
            if sep:
                environment[key] = value
    journal = os.path.join(JOURNAL_DIR, f"journal-{unit}.log")

    def output(key, default):
        target = last(options, "Service", key, default)
        for prefix, mode in (("file:", "r+b"), ("append:", "ab"), ("truncate:", "wb")):
            if target.startswith(prefix):
                name = target[len(prefix):]
                if mode == "r+b" and not os.path.exists(name):
                    mode = "wb"
                return open(name, mode)  # noqa: SIM115 - handed to the service
        return open(journal, "ab")  # noqa: SIM115

    result = "success"
    pid = None
    files = []
    try:
        files.append(output("StandardOutput", "journal"))
        files.append(output("StandardError", "inherit") if last(options, "Service", "StandardError", "inherit")
                     != "inherit" else files[0])
        cwd = last(options, "Service", "WorkingDirectory", "/").lstrip("-") or "/"
        if not os.path.isdir(cwd):
            raise OSError(f"Changing to the requested working directory failed: {cwd}")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=files[0], stderr=files[1], cwd=cwd,
                                   env=environment, start_new_session=True, close_fds=True)
        pid = process.pid
        process.returncode = 0  # the process is the service's now; it is not waited for here
    except OSError as e:
        result = "exit-code"
        with open(journal, "a", encoding="utf-8") as f:
            f.write(f"{unit}: Failed to start {argv[0]}: {e}\n{unit}: Main process exited, status=203/EXEC\n")
    finally:
        for f in files:
            f.close()
    if pid is None:
        save_state(unit, {"result": result})
        if service_type == "exec":
            raise Exit(1, JOB_FAILED.format(unit=unit))
        return
    found = start_time(pid)
    save_state(unit, {"pid": pid, "starttime": found[0] if found else None, "argv": argv, "result": "success",
                      "started": time.time()})


def stop(unit):
    state = load_state(unit)
    if not loaded(unit, state):
        raise Exit(5, f"Failed to stop {unit}: Unit {unit} not loaded.")
    if not running(state):
        if state:
            save_state(unit, {"result": state.get("result", "success")})
        return
    timeout = DEFAULT_STOP_TIMEOUT
    signal_name = "SIGTERM"
    with contextlib.suppress(OSError, ValueError):
        with open(unit_path(unit), encoding="utf-8") as f:
            options = parse_unit(f.read())
        timeout = float(last(options, "Service", "TimeoutStopSec", str(DEFAULT_STOP_TIMEOUT)).rstrip("s"))
        signal_name = last(options, "Service", "KillSignal", "SIGTERM")
    pid = state["pid"]
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, getattr(signal, signal_name, signal.SIGTERM))
    deadline = time.monotonic() + timeout
    while running(state) and time.monotonic() < deadline:
        time.sleep(0.02)
    if running(state):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pid, signal.SIGKILL)
        deadline = time.monotonic() + 2
        while running(state) and time.monotonic() < deadline:
            time.sleep(0.02)
    save_state(unit, {"result": "success"})


def show(unit, properties):
    state = load_state(unit)
    path = unit_path(unit)
    facts = {
        "Id": unit,
        "LoadState": "loaded" if loaded(unit, state) else "not-found",
        "ActiveState": active_state(unit, state),
        "SubState": "running" if running(state) else ("failed" if active_state(unit, state) == "failed" else "dead"),
        "MainPID": str(state.get("pid", 0) if running(state) else 0),
        "UnitFileState": ("enabled" if wants_links(unit) else "disabled") if os.path.exists(path) else "",
        "FragmentPath": path if os.path.exists(path) else "",
        "ExecMainStartTimestamp": str(state.get("started", "")) if running(state) else "",
        "Result": state.get("result", "success"),
    }
    chosen = properties or list(facts)
    return "".join(f"{p}={facts.get(p, '')}\n" for p in chosen)


def main(argv):
    record_call(argv)
    flags = [a for a in argv if a.startswith("-")]
    words = [a for a in argv if not a.startswith("-")]
    properties = []
    for i, a in enumerate(argv):
        if a == "-p" or a == "--property":
            properties += argv[i + 1].split(",") if i + 1 < len(argv) else []
        elif a.startswith("--property="):
            properties += a.split("=", 1)[1].split(",")
    if properties:
        words = [w for w in words if w not in ",".join(properties).split(",") and w not in properties]
        flags = [f for f in flags if f not in ("-p",) and not f.startswith("--property")]
    for flag in flags:
        if flag not in KNOWN_FLAGS:
            raise Exit(1, f"systemctl: unrecognized option '{flag}'")
    quiet = "-q" in flags or "--quiet" in flags
    now = "--now" in flags
    if not words:
        raise Exit(1, "Too few arguments.")
    verb, units = words[0], [unit_name(u) for u in words[1:]]
    if verb == "daemon-reload":
        apply_behaviour(verb, units)
        return 0
    if verb not in ("enable", "disable", "start", "stop", "restart", "is-active", "is-enabled", "is-failed",
                    "show", "status"):
        raise Exit(1, f'Unknown command verb {verb}.')
    if not units:
        raise Exit(1, "Too few arguments.")
    apply_behaviour(verb, units)
    status = 0
    for unit in units:
        if verb == "enable":
            enable(unit, now)
        elif verb == "disable":
            disable(unit, now)
        elif verb == "start":
            start(unit)
        elif verb == "stop":
            stop(unit)
        elif verb == "restart":
            if loaded(unit, load_state(unit)):
                stop(unit)
            start(unit)
        elif verb in ("is-active", "is-failed"):
            state = active_state(unit, load_state(unit))
            if not quiet:
                print(state)
            wanted = "active" if verb == "is-active" else "failed"
            status = status if state == wanted else 3 if verb == "is-active" else 1
        elif verb == "is-enabled":
            if not os.path.exists(unit_path(unit)):
                raise Exit(1, f"Failed to get unit file state for {unit}: No such file or directory")
            enabled = bool(wants_links(unit))
            if not quiet:
                print("enabled" if enabled else "disabled")
            status = status if enabled else 1
        elif verb == "show":
            sys.stdout.write(show(unit, properties))
        elif verb == "status":
            state = load_state(unit)
            if not loaded(unit, state):
                raise Exit(4, f"Unit {unit} could not be found.")
            active = active_state(unit, state)
            sys.stdout.write(f"\u25cf {unit}\n     Loaded: loaded ({unit_path(unit)})\n     Active: {active}\n")
            if running(state):
                sys.stdout.write(f"   Main PID: {state['pid']} ({os.path.basename(state['argv'][0])})\n")
            status = status if active == "active" else 3
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exit as e:
        if e.message:
            sys.stderr.write(e.message + "\n")
        sys.exit(e.status)
    except OSError as e:
        # A unit file or link that cannot be written: systemctl names the cause and fails.
        verb = next((a for a in sys.argv[1:] if not a.startswith("-")), "")
        sys.stderr.write(f"Failed to {verb} unit: {os.strerror(e.errno) if e.errno else e}\n")
        sys.exit(1)
