#!/usr/bin/python3
"""Rollout of the Ansible role to a fleet of sandboxed devices (tests/fleet/fleet.py): wall time, the tool's
own cost on a device and the controller's cost per device.

    bench/fleet.py [--sizes 8 16 32] [--runs 3] [--zelkctl build-static-amd64/zelkctl] [--out FILE]

For each fleet size a fleet is built once (every device on an old release, a new release for every run
published). For each Ansible forks setting (the default 5, and the device count) the rollout playbook runs
`--runs` times with its default batches (a canary, 1 %, 10 %, the rest), each run upgrading every device to
the next release and then run again, when every device is up to date; the forks settings alternate run by
run, so that a drift of the machine's load touches both.

Measured:
- the rollout's wall time (ansible-playbook, start to end);
- the controller's CPU time (user + system of ansible-playbook and the processes it waited for: its forks
  and ssh clients; the ssh connection masters, which outlive a task, are not counted) per device;
- per device, the tool's peak RSS and CPU time during the upgrade: the role runs the tool through a wrapper
  (the role's zelkctl_program, with zelkctl_tool_source none) that samples /proc/<pid>/status VmHWM and
  /proc/<pid>/stat (the tool's own user + system time) every 10 ms until the tool ends, and takes wait4's
  rusage for the tool together with the programs it ran and waited for (systemctl, the simulated one here,
  which is a Python program: it dominates that figure).

Figures are medians; the machine is shared and noisy, so read ratios (16 devices / 8 devices, forks 5 /
forks N) rather than absolute seconds.

From the sizes together: the controller's CPU per device at scale (the slope of a least-squares line through
the whole runs' CPU seconds against the device count, at forks = devices: what each further device costs,
without the run's fixed start-up and report), and a projection to 5,000 devices with the default batches
(1, 50, then 200 at a time) and 20 forks (the example ansible.cfg): the controller's CPU for the whole rollout,
and its wall time as the number of waves of `forks` devices times one wave's time here (on a real fleet, one
device's upgrade, mostly its download). The peak RSS of ansible-playbook (the largest of its processes) tells
the controller's memory.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import resource
import statistics
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests/fleet"))

import fleet as fleets  # noqa: E402

WRAPPER = r"""#!/usr/bin/python3
# Runs zelkctl and records its peak RSS and CPU time (bench/fleet.py).
import json, os, subprocess, sys, time
child = subprocess.Popen([os.environ["ZELKCTL_MEASURED"], *sys.argv[1:]])
hwm = cpu = 0
tick = os.sysconf("SC_CLK_TCK")
while True:
    try:
        with open(f"/proc/{child.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
        with open(f"/proc/{child.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] != "Z":
                cpu = max(cpu, (int(fields[11]) + int(fields[12])) / tick)
    except (OSError, IndexError, ValueError):
        pass
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        break
    time.sleep(0.01)
with open(f"/run/sandbox/log/measured-{time.time_ns()}.json", "w") as f:
    json.dump({"command": sys.argv[1] if len(sys.argv) > 1 else "", "peak_rss_kib": hwm, "cpu_s": cpu,
               "with_children_cpu_s": usage.ru_utime + usage.ru_stime,
               "with_children_peak_rss_kib": usage.ru_maxrss}, f)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def default_batches(count, cap=200):
    sizes = [1, min(math.ceil(count * 0.01), cap), min(math.ceil(count * 0.10), cap)]
    while sum(sizes) < count:
        sizes.append(cap)
    out, left = [], count
    for size in sizes:
        if left <= 0:
            break
        out.append(min(size, left))
        left -= size
    return out


def slope(points):
    """(per device, fixed) of the least-squares line through (devices, seconds)."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")
    return b, my - b * mx


def median(values):
    return statistics.median(values) if values else float("nan")


def bench_size(certificates, size: int, runs: int, zelkctl: Path, work: Path) -> dict:
    versions = [f"5.0.{i}" for i in range(1, 2 * runs + 1)]

    def prepare(device):
        fleets.prepare_device(device)
        for version in versions:
            device.box.publish_release(version)
        wrapper = device.box.directory / "bin/zelkctl-measured"
        wrapper.write_text(WRAPPER)
        wrapper.chmod(0o755)

    fleet = fleets.Fleet(work / f"fleet-{size}", certificates, size, zelkctl)
    fleet.start(prepare)
    try:
        inside = fleet.devices[0].box.program(fleet.static_program()[0])
        for device in fleet.devices[1:]:
            device.box.program(fleet.static_program()[0])
        results = {5: [], size: []}
        plan = [forks for _ in range(runs) for forks in (5, size)]
        for version, forks in zip(versions, plan):
            for device in fleet.devices:
                for old in (device.box.directory / "log").glob("measured-*.json"):
                    old.unlink()
            run = fleet.playbook("rollout.yml", forks=forks, zelkctl_version=version,
                                 zelkctl_broker_password=fleets.OLD_PASSWORD, zelkctl_tool_source="none",
                                 zelkctl_program="/run/sandbox/bin/zelkctl-measured",
                                 zelkctl_run_environment={"ZELKCTL_MEASURED": inside})
            if run.returncode != 0:
                raise SystemExit(f"rollout of {version} to {size} devices failed:\n{run.output[-4000:]}")
            outcomes = {o["result"] for o in fleet.summary().values()}
            if outcomes != {"upgraded"}:
                raise SystemExit(f"rollout of {version}: outcomes {outcomes}")
            tools = []
            for device in fleet.devices:
                tools += [json.loads(p.read_text()) for p in (device.box.directory / "log").glob("measured-*.json")]
            results[forks].append({"wall": run.wall, "controller_cpu_per_device": run.cpu / size, "tools": tools,
                                   "controller_peak_rss_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss})
            print(f"  {size} devices, forks {forks}, {version}: {run.wall:.1f} s wall, "
                  f"{run.cpu / size:.2f} s controller CPU per device", flush=True)
            # The same rollout again: every device is up to date, zelkctl does not run.
            again = fleet.playbook("rollout.yml", forks=forks, zelkctl_version=version,
                                   zelkctl_broker_password=fleets.OLD_PASSWORD, zelkctl_tool_source="none",
                                   zelkctl_program="/run/sandbox/bin/zelkctl-measured",
                                   zelkctl_run_environment={"ZELKCTL_MEASURED": inside})
            outcomes = {o["result"] for o in fleet.summary().values()}
            if again.returncode != 0 or outcomes != {"unchanged"}:
                raise SystemExit(f"rollout of {version} again: outcomes {outcomes}\n{again.output[-4000:]}")
            results[forks][-1]["unchanged_controller_cpu_per_device"] = again.cpu / size
            results[forks][-1]["unchanged_wall"] = again.wall
            print(f"  {size} devices, forks {forks}, {version} again: {again.wall:.1f} s wall, "
                  f"{again.cpu / size:.2f} s controller CPU per device", flush=True)
        return results
    finally:
        fleet.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 16, 32])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--zelkctl", default=os.environ.get("ZELKCTL", str(REPO / "build-static-amd64/zelkctl")))
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    fleets.check_host()
    zelkctl = Path(args.zelkctl).resolve()
    work = Path(tempfile.mkdtemp(prefix="zelkctl-bench-fleet-"))
    certificates = fleets.sandboxes.create_certificates(work / "pki")
    all_results = {}
    with fleets.sandboxes.prepared_host():
        for size in args.sizes:
            print(f"fleet of {size} devices", flush=True)
            all_results[size] = bench_size(certificates, size, args.runs, zelkctl, work)

    lines = [f"# Fleet rollout figures ({datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC)", "",
             f"Program: {zelkctl}; {args.runs} runs per setting, medians; machine: {os.cpu_count()} cores, "
             f"load average at the end {os.getloadavg()[0]:.1f}. Default batches: a canary, 1 %, 10 %, the rest "
             "(8, 16 and 32 devices: 1+1+1+5, 1+1+2+12, 1+1+4+26).", "",
             "| devices | forks | rollout wall (s) | controller CPU / device (s) | up to date: wall (s) | "
             "up to date: controller CPU / device (s) | tool peak RSS (MiB) | tool CPU (s) | "
             "tool + children CPU (s) |", "|---|---|---|---|---|---|---|---|---|"]
    walls = {}
    for size, by_forks in all_results.items():
        for forks, runs in by_forks.items():
            tools = [t for r in runs for t in r["tools"] if t["command"] == "install"]
            wall = median([r["wall"] for r in runs])
            walls[(size, "default" if forks == 5 else "N")] = wall
            lines.append(f"| {size} | {forks} | {wall:.1f} | "
                         f"{median([r['controller_cpu_per_device'] for r in runs]):.2f} | "
                         f"{median([r['unchanged_wall'] for r in runs]):.1f} | "
                         f"{median([r['unchanged_controller_cpu_per_device'] for r in runs]):.2f} | "
                         f"{median([t['peak_rss_kib'] for t in tools]) / 1024:.1f} | "
                         f"{median([t['cpu_s'] for t in tools]):.2f} | "
                         f"{median([t['with_children_cpu_s'] for t in tools]):.2f} |")
    a, b = args.sizes[0], args.sizes[-1]
    if a != b:
        lines += ["", f"Growth from {a} to {b} devices (ratio of median wall times): "
                  f"forks 5: {walls[(b, 'default')] / walls[(a, 'default')]:.2f}, "
                  f"forks = devices: {walls[(b, 'N')] / walls[(a, 'N')]:.2f}."]
        # What each further device costs the controller, from the whole runs at forks = devices.
        up = [(size, median([r["controller_cpu_per_device"] for r in by[size]]) * size)
              for size, by in all_results.items()]
        same = [(size, median([r["unchanged_controller_cpu_per_device"] for r in by[size]]) * size)
                for size, by in all_results.items()]
        up_slope, up_fixed = slope(up)
        same_slope, same_fixed = slope(same)
        # One wave's time: the largest fleet's rollout at forks = devices, a wave per batch.
        largest = all_results[b][b]
        wave = median([r["wall"] for r in largest]) / len(default_batches(b))
        batches = default_batches(5000)
        waves = sum(math.ceil(size / 20) for size in batches)
        rss = max(r.get("controller_peak_rss_kib", 0) for by in all_results.values() for runs in by.values()
                  for r in runs) / 1024
        lines += ["", "| controller, per further device | upgraded | up to date |", "|---|---|---|",
                  f"| CPU seconds (slope over {', '.join(map(str, args.sizes))} devices) | {up_slope:.2f} | "
                  f"{same_slope:.2f} |",
                  f"| fixed CPU seconds of a run | {up_fixed:.1f} | {same_fixed:.1f} |", "",
                  f"Projection to 5,000 devices, default batches ({len(batches)} batches: "
                  f"{', '.join(map(str, batches[:3]))}, ...), 20 forks: {waves} waves of up to 20 devices; "
                  f"controller CPU {5000 * up_slope + up_fixed:.0f} s for the upgrade "
                  f"({5000 * same_slope + same_fixed:.0f} s when every device is up to date); "
                  f"wall time {waves} x one wave ({wave:.0f} s here) = {waves * wave / 3600:.1f} h, during which "
                  f"the controller is busy {(5000 * up_slope + up_fixed) / (waves * wave):.2f} cores on average; "
                  f"ansible-playbook's peak RSS here {rss:.0f} MiB."]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)
    (work / "results.json").write_text(json.dumps({str(k): v for k, v in all_results.items()}, indent=1))
    print(f"raw results: {work}/results.json")


if __name__ == "__main__":
    main()
