#!/usr/bin/python3
"""An interrupted upgrade's way out, and the disk an install needs, in the end-to-end sandbox.

Run as root, preferably with a Release build (no sanitizers):

    sudo /usr/bin/python3 bench/interrupt/run.py --zelkctl build-rel/src/zelkctl [--size 64] [--runs 7]

- Signal to exit: an agent tree of --size MiB (half random bytes, half text; see bench/install/run.py) is
  installed under /opt and its agent runs. `zelkctl install` of a new release is started; its program
  download stalls, after the old tree has been archived and removed. Then SIGINT, SIGTERM or SIGHUP is sent
  and the time until the process has ended is taken: the handlers, removing the new files, unpacking the old
  tree, the unit, enabling and starting the agent. The agent is checked to run the old release afterwards.
  Median and maximum per signal.
- Peak disk use: `zelkctl install -t` of a release with a --size MiB tree, into an empty /opt and as an upgrade
  over an installed tree of the same size, while the space in use on /opt (and on TMPDIR) is sampled from
  statfs every millisecond. The peak is given as a multiple of the installed tree (what the new tree takes on
  /opt at the end, `du`); for the upgrade it includes the old tree while that is still there.
"""

import argparse
import signal
import statistics
import sys
import tempfile
import threading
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


class DiskSampler:
    """Samples the bytes in use on the file systems at `points` (inside) until stopped."""

    def __init__(self, box, points):
        self.box = box
        self.points = points
        self.peaks = dict.fromkeys(points, 0)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            for point in self.points:
                self.peaks[point] = max(self.peaks[point], self.box.usage(point)[0])
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def disk_once(box, zelkctl, release, over):
    reset(box)
    if over is not None:
        box.preinstall(over, start=False)
    with DiskSampler(box, ("/opt", "/tmp")) as sampler:
        result = box.run([zelkctl, "install", "-t", "-c", "ACME", "-u", "bench", "-i", release.version], timeout=900)
    if result.returncode != 0:
        raise RuntimeError(f"install failed: {result.stdout}")
    tree = box.run(["du", "-s", "-B1", "/opt/zelk"])
    installed = int(tree.stdout.split()[0])
    return {p: sampler.peaks[p] / installed for p in ("/opt", "/tmp")}, installed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", required=True)
    parser.add_argument("--size", type=int, default=64, help="MiB of agent tree")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", choices=("signals", "disk"), help="measure one of the two")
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
            for label, over in (("into an empty /opt", None), ("upgrade over an installed tree", old)) \
                    if options.only != "signals" else ():
                runs = [disk_once(box, zelkctl, new, over) for _ in range(3)]
                installed = runs[0][1]
                opt = max(r[0]["/opt"] for r in runs)
                tmp = max(r[0]["/tmp"] for r in runs)
                print(f"install -t {label}: peak on /opt {opt:.2f} x the installed tree ({installed / 1048576:.1f} "
                      f"MiB), peak on TMPDIR {tmp:.2f} x (largest of 3 runs)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
