#!/usr/bin/python3
"""An upgrade's downtime, the bytes it writes and the disk it needs: two builds side by side, in the
end-to-end sandbox.

Run as root, with the two programs to compare (defaults: /work/baseline/zelkctl and
/work/main/build-test/src/zelkctl):

    sudo /usr/bin/python3 bench/upgrade/run.py [--baseline OLD/zelkctl] [--new NEW/zelkctl]
    sudo /usr/bin/python3 bench/upgrade/run.py --cases 10mbit 404 --runs 5 --out /tmp/upgrade.md

The device (as tests/e2e/faults.py prepares one) runs release 4.1.40 under /opt, enabled and logged in to the
sandbox's broker; its tree holds an incompressible file of --size MiB (default 16). Each run upgrades it
with `zelkctl install -c ACME -u ... -i VERSION` (no -t: the tool starts the new agent and checks its
connection) to a release whose tree holds another incompressible file of the same size. The device is laid
out afresh before every run. The runs alternate between the two programs (baseline first in even runs, the
new one first in odd runs), so that the machine's load drifts equally over both.

Cases (--cases, default all of them):

- 1mbit, 10mbit: a successful upgrade, the bundle served at 125 000 or 1 250 000 bytes a second of payload
  (the release service's `trickle`, on the bundle's route only: the catalogue, the program, the monitor API and
  the broker are not slowed). 1mbit takes more than two minutes a run: --slow-runs (default 3) runs each.
- 404: an upgrade whose bundle is not found (the catalogue lists the release, its bundle answers 404), at
  full speed. The tool fails; the old agent must run again afterwards.

The reference for the downtime: after each pair of runs (one per program), `systemctl restart zelk` of the
agent that then runs (the simulated service manager stops it and starts it again), measured the same way.
It is one agent restart, under the load of the moment: the same service manager and agent programs that an
upgrade starts, without the tool.

Each run is started by a sampler inside the sandbox (a Python program) that measures, while the command runs:

- Downtime. A thread asks the agent's monitor API (GET /api/v1/monitor/mqttDebug on 127.0.0.1, as the
  suite's `agent_status` does, with a 1 s limit) every 50 ms, from 0.3 s before the command starts until the
  agent answers again after the command has ended (at most 60 s). An outage is a run of probes without an
  answer; its length is taken from the completion of the last answered probe before it to the completion of
  the first answered probe after it. The downtime is the longest outage (0 when every probe was answered).
  Its resolution is the probe period plus a probe's own time, about 50 to 60 ms.
- Bytes written to /opt (the installation's file system) and to /tmp (TMPDIR): each is its own tmpfs, and a
  second thread reads their bytes in use (statvfs, whole pages) every millisecond; the bytes written are the
  sum of the increases between successive readings. tmpfs has no block device, so /proc/<pid>/io
  write_bytes stays 0 there; the increase of usage counts each page a file gains. It misses a file that is
  written and removed within one millisecond, and rewrites in place (the tool does neither with large files);
  a rename writes nothing. The agents' own log lines count too: the simulated agent logs a line (about 75
  bytes) for every probe it answers, so an agent that keeps running through a 1 Mbit/s download adds about
  0.2 MiB to /opt that the tool did not write (the write() figure below leaves it out).
  As a cross-check, `write() bytes`: the wchar of /proc/self/io of the sampler, which reaps the tool, and so
  takes the write() calls of the tool and of every program it waited for, to any file, pipe or terminal
  (sockets written with send() are not counted; the new agent, left running, is not counted).
- Peak use of /opt: the largest reading of its bytes in use, given in MiB and as a multiple of the new
  tree's size (the new release laid out in /opt as an installation, with the identifier file, before its agent
  has run: measured once at the start), which is what a device's partition must offer for the upgrade.

Every figure is the median of the runs (with min..max). For every run the sampler also notes whether the
staging directory /opt/.zelk.staging appeared, which tells whether a program took the staged path.
The load average (uptime) is printed at the start and after each case, and the 1-minute one after every
run.
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests/e2e"))
sys.dont_write_bytecode = True

import faults  # noqa: E402
import releases  # noqa: E402
import sandbox as sandboxes  # noqa: E402

BASELINE = "/work/baseline/zelkctl"
NEW = "/work/main/build-test/src/zelkctl"
CASES = ("1mbit", "10mbit", "404")
RATES = {"1mbit": 125_000, "10mbit": 1_250_000}  # bytes of payload a second
STAGING = "/opt/.zelk.staging"
MIB = 1024 * 1024

# Runs inside the sandbox: probes the agent's monitor API and samples /opt and /tmp in two threads while a
# command runs, then until the agent answers again; prints what it saw as JSON (see the module's text).
SAMPLER = r'''
import http.client, json, os, subprocess, sys, threading, time
port, output, staging = int(sys.argv[1]), sys.argv[2], sys.argv[3]
command = sys.argv[4:]
POINTS = ("/opt", "/tmp")
PERIOD, LIMIT, LEAD = 0.05, 1.0, 0.3

def used(point):
    info = os.statvfs(point)
    return (info.f_blocks - info.f_bfree) * info.f_frsize

probes = []          # (started, ended, answered, version)
done = threading.Event()
command_over = [None]

def probe():
    started = time.monotonic()
    version = None
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
        connection.request("GET", "/api/v1/monitor/mqttDebug")
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        if answer.status == 200:
            version = json.loads(body).get("version", "")
    except (OSError, ValueError, http.client.HTTPException):
        pass
    return started, time.monotonic(), version is not None, version

def monitor():
    while True:
        started, ended, answered, version = probe()
        probes.append((started, ended, answered, version))
        over = command_over[0]
        # After the command: until an answer that began after it ended, and a little beyond, at most 60 s.
        if over is not None and ((answered and started > over and ended > over + 0.3) or ended > over + 60):
            break
        time.sleep(max(0.0, started + PERIOD - time.monotonic()))
    done.set()

disk = {"peak": {p: 0 for p in POINTS}, "growth": {p: 0 for p in POINTS}, "samples": 0, "staging": False}
disk_stop = threading.Event()

def sample_disk():
    last = {p: used(p) for p in POINTS}
    disk["start"] = dict(last)
    disk["peak"] = dict(last)
    while not disk_stop.is_set():
        for p in POINTS:
            now = used(p)
            if now > last[p]:
                disk["growth"][p] += now - last[p]
            last[p] = now
            if now > disk["peak"][p]:
                disk["peak"][p] = now
        if not disk["staging"] and os.path.lexists(staging):
            disk["staging"] = True
        disk["samples"] += 1
        time.sleep(0.001)
    disk["end"] = {p: used(p) for p in POINTS}

def wchar():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])

watcher = threading.Thread(target=monitor)
sampler = threading.Thread(target=sample_disk)
sampler.start()
watcher.start()
time.sleep(LEAD)
written = wchar()
began = time.monotonic()
with open(output, "wb") as out:
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
    status = process.wait()
ended = time.monotonic()
written = wchar() - written
disk_stop.set()
sampler.join()
command_over[0] = ended
done.wait()
watcher.join()

answered = [p for p in probes if p[2]]
outages, last_answer, failing = [], None, 0
for started, finished, ok, _ in probes:
    if ok:
        if failing and last_answer is not None:
            outages.append({"from": last_answer - began, "to": finished - began, "seconds": finished - last_answer,
                            "failed_probes": failing})
        last_answer, failing = finished, 0
    else:
        failing += 1
if failing:
    outages.append({"from": (last_answer or began) - began, "to": None, "seconds": None, "failed_probes": failing})
print(json.dumps({"status": status, "seconds": ended - began, "wchar": written, "disk": disk,
                  "probes": len(probes), "failed": sum(not p[2] for p in probes), "outages": outages,
                  "first_version": answered[0][3] if answered else None,
                  "last_version": answered[-1][3] if answered else None}))
'''


def ctest_environment(program: str) -> None:
    """Takes the platform hosts and the architecture name that the e2e suite is given (ZELK_*_HOST,
    ZELK_ARCH_NAME) from the CTest file of the build that holds `program`, for the variables not set."""
    build = Path(program).resolve().parent.parent
    ctest = build / "tests/e2e/CTestTestfile.cmake"
    if not ctest.exists():
        return
    found = re.search(r'ENVIRONMENT "([^"]*)"', ctest.read_text())
    for item in (found.group(1).split(";") if found else []):
        name, _, value = item.partition("=")
        if (name.startswith("ZELK_") and name.endswith("_HOST") or name == "ZELK_ARCH_NAME") and value:
            os.environ.setdefault(name, value)


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def incompressible(mib: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(mib * MIB)


def reset(box, old):
    """The device as faults.prepare_device leaves it, with `old` (the large old release) installed."""
    box.run(["systemctl", "stop", "zelk"], env={"SANDBOX_QUIET": "1"})
    box.run(["sh", "-c", f"rm -rf /opt/* {STAGING} /etc/systemd/system/zelk.service "
                         "/etc/systemd/system/*.wants/zelk.service /tmp/* /tmp/.[!.]*"])
    box.preinstall(old, password=faults.OLD_PASSWORD, company_id=faults.COMPANY, unique_id=faults.UNIQUE_ID)
    box.path("/opt/zelk/zelk").chmod(0o755)
    box.wait_for_agent(connected=True, timeout=30)


def sampled(box, args, timeout=1200) -> dict:
    """Runs `args` inside under the sampler; its JSON, with the command's output."""
    output = sandboxes.INSIDE_DIR + "/log/upgrade.out"
    result = box.run(["/usr/bin/python3", sandboxes.INSIDE_DIR + "/upgrade_sampler.py", str(releases.API_PORT),
                      output, STAGING, *args], timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"the sampler failed: {result.stderr}")
    measured = json.loads(result.stdout)
    measured["output"] = (box.directory / "log/upgrade.out").read_text(errors="replace")
    return measured


def downtime(run: dict) -> float:
    lengths = [o["seconds"] for o in run["outages"]]
    if any(length is None for length in lengths):
        raise RuntimeError(f"the agent did not answer again: {run['outages']}\n{run['output']}")
    return max(lengths, default=0.0)


def one_run(box, zelkctl, case, old, new, broken) -> dict:
    reset(box, old)
    if case == "404":
        run = sampled(box, faults.install_args(zelkctl, broken.version))
        expected = (1, faults.OLD)
    else:
        run = sampled(box, faults.install_args(zelkctl, new.version))
        expected = (0, new.version)
    if (run["status"], run["last_version"]) != expected:
        raise RuntimeError(f"{case}: status {run['status']}, agent {run['last_version']} (expected {expected})\n"
                           f"{run['output']}")
    run["downtime"] = downtime(run)
    return run


def restart_run(box) -> dict:
    """The reference: `systemctl restart zelk` of the agent that runs now, measured as an upgrade is."""
    before = box.agent_status()
    run = sampled(box, ["systemctl", "restart", "zelk"])
    if run["status"] != 0 or run["last_version"] != (before or {}).get("version"):
        raise RuntimeError(f"restart: status {run['status']}, agent {run['last_version']}\n{run['output']}")
    run["downtime"] = downtime(run)
    return run


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values, unit="", digits=2) -> str:
    values = list(values)
    if not values:
        return "-"
    m = statistics.median(values)
    return f"{m:.{digits}f}{unit} ({min(values):.{digits}f}..{max(values):.{digits}f})"


def ratio(new, old) -> str:
    if old == 0:
        return "-" if new == 0 else "inf"
    return f"{new / old:.3f}"


METRICS = (
    # label, value of one run, unit, digits
    ("downtime (s)", lambda r: r["downtime"], "", 2),
    ("outages (probes unanswered)", lambda r: sum(o["failed_probes"] for o in r["outages"]), "", 0),
    ("command's wall time (s)", lambda r: r["seconds"], "", 1),
    ("bytes written to /opt (MiB)", lambda r: r["disk"]["growth"]["/opt"] / MIB, "", 1),
    ("bytes written to /tmp (MiB)", lambda r: r["disk"]["growth"]["/tmp"] / MIB, "", 1),
    ("write() bytes, tool + children (MiB)", lambda r: r["wchar"] / MIB, "", 1),
    ("peak use of /opt (MiB)", lambda r: r["disk"]["peak"]["/opt"] / MIB, "", 1),
    ("peak use of /tmp (MiB)", lambda r: r["disk"]["peak"]["/tmp"] / MIB, "", 1),
)


def table(results: dict, runs: dict, tree: float) -> list[str]:
    """Markdown rows: for each case and metric, the median (min..max) of each program and the ratio of the
    medians (new / baseline)."""
    lines = ["| case | figure | baseline | new | new / baseline |", "|---|---|---|---|---|"]
    for case, by_program in results.items():
        count = f"{runs[case]} runs each"
        restarts = [r["downtime"] for r in by_program["reference"]]
        lines.append(f"| {case} ({count}) | agent restart's downtime, reference ({len(restarts)} runs, s) | "
                     f"{spread(restarts)} | (the same runs) | |")
        for label, value, unit, digits in METRICS:
            old = [value(r) for r in by_program["baseline"]]
            new = [value(r) for r in by_program["new"]]
            lines.append(f"| {case} ({count}) | {label} | {spread(old, unit, digits)} | {spread(new, unit, digits)} | "
                         f"{ratio(median(new), median(old))} |")
        old = [r["disk"]["peak"]["/opt"] / tree for r in by_program["baseline"]]
        new = [r["disk"]["peak"]["/opt"] / tree for r in by_program["new"]]
        lines.append(f"| {case} ({count}) | peak use of /opt / new tree | {spread(old, ' x', 3)} | "
                     f"{spread(new, ' x', 3)} | {ratio(median(new), median(old))} |")
        staged = [sum(r["disk"]["staging"] for r in by_program[p]) for p in ("baseline", "new")]
        lines.append(f"| {case} ({count}) | runs that made {STAGING} | {staged[0]} | {staged[1]} | |")
    return lines


def goals(results: dict) -> list[str]:
    """The goals of the staged upgrade against the medians: a successful upgrade's downtime about one agent
    restart plus 1 s, the same over both links; none for a failed download."""
    lines = [""]
    medians = {case: {name: median([r["downtime"] for r in runs]) for name, runs in by_program.items() if runs}
               for case, by_program in results.items()}
    for case in RATES:
        if case in medians:
            new, restart = medians[case]["new"], medians[case]["reference"]
            lines.append(f"- {case}: new downtime {new:.2f} s, {new - restart:.2f} s more than a restart then "
                         f"({restart:.2f} s; goal: at most a restart + 1 s = {restart + 1:.2f} s); baseline "
                         f"{medians[case]['baseline']:.2f} s")
    if all(case in medians for case in RATES):
        slow, fast = (medians[case]["new"] for case in RATES)
        extra = [medians[case]["new"] - medians[case]["reference"] for case in RATES]
        lines.append(f"- new downtime 1mbit / 10mbit: {ratio(slow, fast)}; beyond a restart: {extra[0]:.2f} s "
                     f"and {extra[1]:.2f} s (goal: about equal)")
    if "404" in medians:
        lines.append(f"- 404: new downtime {medians['404']['new']:.2f} s (goal: 0); baseline "
                     f"{medians['404']['baseline']:.2f} s")
    return lines if len(lines) > 1 else []


def describe(path: str) -> str:
    info = os.stat(path)
    digest = hashlib.sha256(Path(path).read_bytes()).hexdigest()[:16]
    built = datetime.datetime.fromtimestamp(info.st_mtime).isoformat(timespec="seconds")
    return f"{path} (sha256 {digest}..., modified {built}, {info.st_size} bytes)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default=BASELINE, help=f"today's zelkctl (default {BASELINE})")
    parser.add_argument("--new", default=NEW, help=f"the zelkctl to compare with it (default {NEW})")
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--runs", type=int, default=5, help="runs per program of each case but 1mbit")
    parser.add_argument("--slow-runs", type=int, default=3, help="runs per program of the 1mbit case")
    parser.add_argument("--size", type=int, default=16, help="MiB of incompressible file in each release's tree")
    parser.add_argument("--out", help="also write the results (markdown) to this file")
    parser.add_argument("--json", help="also write every run's measurements (JSON) to this file")
    options = parser.parse_args()
    ctest_environment(options.new)
    sandboxes.check_host()
    report = [f"load at the start: {uptime()}"]
    print(report[0], flush=True)
    with tempfile.TemporaryDirectory(prefix="zelkctl-bench-") as work:
        work = Path(work)
        # Copies: a build that finishes during the runs does not change the program under measurement.
        programs = {}
        for name, path in (("baseline", options.baseline), ("new", options.new)):
            programs[name] = work / f"{name}-zelkctl"
            shutil.copy2(path, programs[name])
            report.append(f"{name}: {describe(path)}")
            print(report[-1], flush=True)
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            inside = {name: box.program(path) for name, path in programs.items()}
            (box.directory / "upgrade_sampler.py").write_text(SAMPLER)
            box.init_system("systemd")
            box.broker(faults.OLD_PASSWORD)
            old = faults.publish_new(box, faults.OLD, extra_files={"zelk/share/blob.bin": incompressible(
                options.size, 21)})
            new = faults.publish_new(box, faults.NEW, extra_files={"zelk/share/blob.bin": incompressible(
                options.size, 22)})
            broken = faults.publish_new(box, faults.RETRY)
            box.serve(broken.bundle_path, b"Not Found\n", status=404)
            report.append(f"{options.size} MiB file in each tree; new bundle {len(new.bundle) / MIB:.1f} MiB")
            print(report[-1], flush=True)

            # The new tree as a successful upgrade leaves it in /opt (tree, identifier file), before its agent
            # has logged anything.
            reset(box, old)
            box.run(["systemctl", "stop", "zelk"], env={"SANDBOX_QUIET": "1"})
            box.run(["sh", "-c", "rm -rf /opt/*"])
            box.preinstall(new, start=False)
            tree = box.usage("/opt")[0]
            report.append(f"new tree in /opt: {tree / MIB:.1f} MiB")
            print(report[-1], flush=True)

            results, runs = {}, {}
            for case in [c for c in CASES if c in options.cases]:
                count = options.slow_runs if case == "1mbit" else options.runs
                runs[case] = count
                if case in RATES:
                    box.serve(new.bundle_path, new.bundle, trickle=RATES[case],
                              headers={"Content-Type": "application/gzip"})
                results[case] = {"baseline": [], "new": [], "reference": []}
                for number in range(count):
                    order = ["baseline", "new"] if number % 2 == 0 else ["new", "baseline"]
                    for name in order + ["reference"]:
                        if name == "reference":
                            run = restart_run(box)
                        else:
                            run = one_run(box, inside[name], case, old, new, broken)
                        run["load"] = os.getloadavg()
                        results[case][name].append(run)
                        print(f"{case} run {number + 1} {name}: downtime {run['downtime']:.2f} s, wall "
                              f"{run['seconds']:.1f} s, /opt +{run['disk']['growth']['/opt'] / MIB:.1f} MiB "
                              f"(peak {run['disk']['peak']['/opt'] / MIB:.1f}), /tmp "
                              f"+{run['disk']['growth']['/tmp'] / MIB:.1f} MiB, write() "
                              f"{run['wchar'] / MIB:.1f} MiB, staged {run['disk']['staging']}, "
                              f"{run['disk']['samples']} disk samples, {run['probes']} probes, load {run['load'][0]:.2f}",
                              flush=True)
                report.append(f"load after {case}: {uptime()}")
                print(report[-1], flush=True)
            rows = table(results, runs, tree)
    rows += goals(results)
    text = "\n".join(report) + "\n\n" + "\n".join(rows) + "\n"
    print("\n" + "\n".join(rows), flush=True)
    if options.json:
        Path(options.json).write_text(json.dumps(results, indent=1))
    if options.out:
        Path(options.out).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
