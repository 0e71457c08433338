#!/usr/bin/python3
"""An interrupted upgrade's way out, and the disk an install needs, in the end-to-end sandbox.

Run as root, preferably with a Release build (no sanitizers):

    sudo /usr/bin/python3 bench/interrupt/run.py --zelkctl build-rel/src/zelkctl [--size 64] [--runs 7]
    sudo /usr/bin/python3 bench/interrupt/run.py --zelkctl build-rel/src/zelkctl --only disk [--disk-runs 3] [--steps 8]

- Signal to exit: an agent tree of --size MiB (half random bytes, half text; see bench/install/run.py) is
  installed under /opt and its agent runs. `zelkctl install` of a new release is started; its program
  download stalls, after the old tree has been archived and removed. Then SIGINT, SIGTERM or SIGHUP is sent
  and the time until the process has ended is taken: the handlers, removing the new files, unpacking the old
  tree, the unit, enabling and starting the agent. The agent is checked to run the old release afterwards.
  Median and maximum per signal.
- Peak disk use: `zelkctl install -t` of a release with a --size MiB tree into an empty /opt, and as an upgrade
  over an installed tree of the same size, once with TMPDIR on another file system (/tmp, its own tmpfs) and
  once with TMPDIR=/opt/tmp, on the install partition, where the backup of the old tree then lies too. A
  sampler inside the sandbox starts the command and reads the bytes in use on /opt and /tmp (statvfs; tmpfs
  counts whole pages) in a loop with a 0.2 ms sleep until it ends. The peak on /opt is given as a multiple
  of what the install leaves on /opt (the new tree, and the identifier file), the largest of --disk-runs
  runs. As a cross-check that cannot miss a short peak, the upgrades are then run on an /opt limited in
  size: a bisection (--steps runs) finds the smallest limit with which the upgrade still succeeds, given
  as the same multiple. That limit is what a device's partition must offer.
"""

import argparse
import json
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests/e2e"))
sys.path.insert(0, str(HERE.parent / "install"))
sys.dont_write_bytecode = True

import sandbox as sandboxes  # noqa: E402
from run import payload  # noqa: E402  (bench/install/run.py)

SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


def reset(box):
    box.run(["systemctl", "stop", "zelk"], env={"SANDBOX_QUIET": "1"})
    box.run(["sh", "-c", "rm -rf /opt/* /etc/systemd/system/zelk.service "
                         "/etc/systemd/system/multi-user.target.wants/zelk.service /tmp/zelk*"])


def interrupt_once(box, zelkctl, old, new, number):
    reset(box)
    box.preinstall(old)
    box.wait_for_agent(connected=False, timeout=20)
    asked = sum(r["path"] == new.program_path for r in box.requests())
    command = box.launch([zelkctl, "install", "-c", "ACME", "-u", "bench", "-i", new.version])
    sandboxes.wait_until(lambda: sum(r["path"] == new.program_path for r in box.requests()) > asked,
                         "the stalled download", 600, command, interval=0.01)
    started = time.monotonic()
    command.send_signal(number)
    result = command.wait(None)
    seconds = time.monotonic() - started
    status = box.wait_for_agent(connected=False, timeout=20)
    if result.returncode != 1 or status.get("version") != old.version:
        raise RuntimeError(f"the old agent is not back: {result} {status}")
    return seconds


# Runs inside the sandbox: starts a command (TMPDIR as given) with its output to a file, samples the bytes in
# use on the file systems at the given points until it ends, and prints the peaks, the bytes in use at the
# start and at the end and the number of samples as JSON.
DISK_SAMPLER = r'''
import json, os, subprocess, sys, time
points, output, tmpdir = sys.argv[1].split(","), sys.argv[2], sys.argv[3]
command = sys.argv[4:]

def used(point):
    info = os.statvfs(point)
    return (info.f_blocks - info.f_bfree) * info.f_frsize

start = {p: used(p) for p in points}
peaks = dict(start)
samples = 0
with open(output, "wb") as out:
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env={**os.environ, "TMPDIR": tmpdir})
    while process.poll() is None:
        for p in points:
            peaks[p] = max(peaks[p], used(p))
        samples += 1
        time.sleep(0.0002)
print(json.dumps({"status": process.returncode, "peaks": peaks, "start": start,
                  "end": {p: used(p) for p in points}, "samples": samples}))
'''

POINTS = ("/opt", "/tmp")


def disk_reset(box, over, tmpdir):
    reset(box)
    if over is not None:
        box.preinstall(over, start=False)
    if tmpdir.startswith("/opt/"):
        box.run(["mkdir", "-m", "1777", tmpdir])


def install_sampled(box, zelkctl, release, tmpdir):
    """`install -t` of `release` under the disk sampler: its JSON, with the command's output."""
    sampler = sandboxes.INSIDE_DIR + "/disk_sampler.py"
    output = sandboxes.INSIDE_DIR + "/log/disk_install.out"
    (box.directory / "disk_sampler.py").write_text(DISK_SAMPLER)
    result = box.run(["/usr/bin/python3", sampler, ",".join(POINTS), output, tmpdir, zelkctl, "install", "-t",
                      "-c", "ACME", "-u", "bench", "-i", release.version], timeout=900)
    if result.returncode != 0:
        raise RuntimeError(f"disk sampler failed: {result.stderr}")
    measured = json.loads(result.stdout)
    measured["output"] = (box.directory / "log/disk_install.out").read_text(errors="replace")
    return measured


def disk_once(box, zelkctl, release, over, tmpdir):
    """Peak bytes on /opt and TMPDIR's file system during one install, as multiples of what it left on /opt."""
    disk_reset(box, over, tmpdir)
    measured = install_sampled(box, zelkctl, release, tmpdir)
    if measured["status"] != 0:
        raise RuntimeError(f"install failed: {measured['output']}")
    left = measured["end"]["/opt"]
    return {p: measured["peaks"][p] / left for p in POINTS}, left, measured["samples"]


def smallest_limit(box, zelkctl, release, over, tmpdir, left, steps):
    """The smallest size of /opt (bytes, to within the last step) with which the install succeeds: bisection
    between what is in use before it (fails unless the new tree is no larger) and 3 x `left`."""
    full = os.statvfs(box.path("/opt")).f_blocks * os.statvfs(box.path("/opt")).f_frsize

    def succeeds(size):
        disk_reset(box, over, tmpdir)
        used_before = box.usage("/opt")[0]
        if size < used_before:
            return False
        box.limit("/opt", size=size)
        try:
            return install_sampled(box, zelkctl, release, tmpdir)["status"] == 0
        finally:
            box.limit("/opt", size=full)

    disk_reset(box, over, tmpdir)
    low, high = box.usage("/opt")[0] - sandboxes.PAGE_SIZE, 3 * left
    if not succeeds(high):
        raise RuntimeError(f"the install fails even with {high} bytes on /opt")
    for _ in range(steps):
        middle = (low + high) // 2 // sandboxes.PAGE_SIZE * sandboxes.PAGE_SIZE
        if middle <= low or middle >= high:
            break
        if succeeds(middle):
            high = middle
        else:
            low = middle
    return low, high


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", required=True)
    parser.add_argument("--size", type=int, default=64, help="MiB of agent tree")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", choices=("signals", "disk"), help="measure one of the two")
    parser.add_argument("--disk-runs", type=int, default=3, help="sampled installs per case")
    parser.add_argument("--steps", type=int, default=8, help="bisection steps per upgrade case; 0: none")
    options = parser.parse_args()
    sandboxes.check_host()
    with tempfile.TemporaryDirectory(prefix="zelkctl-bench-") as work:
        work = Path(work)
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            zelkctl = box.program(options.zelkctl)
            box.init_system("systemd")
            files = payload(options.size)
            old = box.publish_release("9.0.0", extra_files=files)
            stalled = box.publish_release("9.0.1", program_stall=True)
            print(f"{options.size} MiB tree, bundle {len(old.bundle) / 1048576:.1f} MiB compressed", flush=True)

            for name, number in SIGNALS.items() if options.only != "disk" else ():
                times = [interrupt_once(box, zelkctl, old, stalled, number) for _ in range(options.runs)]
                print(f"{name} during the upgrade's download to exit, old agent back: median "
                      f"{statistics.median(times):.2f} s, max {max(times):.2f} s, min {min(times):.2f} s "
                      f"({options.runs} runs: {' '.join(f'{t:.2f}' for t in sorted(times))})", flush=True)

            new = box.publish_release("9.0.2", extra_files=files)
            cases = (("into an empty /opt, TMPDIR=/tmp", None, "/tmp"),
                     ("upgrade, TMPDIR=/tmp (another file system)", old, "/tmp"),
                     ("upgrade, TMPDIR=/opt/tmp (the install partition)", old, "/opt/tmp"))
            print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
            for label, over, tmpdir in cases if options.only != "signals" else ():
                runs = [disk_once(box, zelkctl, new, over, tmpdir) for _ in range(options.disk_runs)]
                left = runs[0][1]
                opt = max(r[0]["/opt"] for r in runs)
                tmp = max(r[0]["/tmp"] for r in runs)
                samples = min(r[2] for r in runs)
                print(f"install -t {label}: peak on /opt {opt:.3f} x what the install leaves there "
                      f"({left / 1048576:.1f} MiB), peak on /tmp {tmp:.3f} x (largest of {options.disk_runs} runs, "
                      f"at least {samples} samples each)", flush=True)
                if over is not None and options.steps > 0:
                    low, high = smallest_limit(box, zelkctl, new, over, tmpdir, left, options.steps)
                    print(f"  smallest /opt with which it succeeds: {high / left:.3f} x (fails at "
                          f"{low / left:.3f} x; {high - low} bytes apart)", flush=True)
            print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
