#!/usr/bin/python3
"""The bytes a download cut three times takes, in the end-to-end sandbox.

Run as root with a Release build (no sanitizers):

    sudo /usr/bin/python3 bench/resume/run.py --zelkctl build-rel/src/zelkctl \\
        --probe build-rel/tests/e2e/zelkctl_probe [--size 16] [--runs 5]

A release with an agent tree of --size MiB (the payload of bench/install/run.py) is published. For each run
three cut points are drawn at random (seeded by the run's number) over the bundle. The release service answers
the first request of the bundle with its first part and closes the connection at the first cut, the resumed
request's answer at the second, the next at the third; the fourth answer is whole. Every answer is what the
request asked for (200, or 206 from the asked byte when If-Range holds), so a client that resumes where it
stopped receives every byte of the bundle once.

- probe: `zelkctl_probe download --stats --pause 100` of the bundle (httphelper::DownloadFile, as the tool
  downloads the agent program), which prints the body bytes it received over all its transfers. The file it
  wrote is compared with the bundle.
- install: `zelkctl install -t` of a release whose bundle is served so (the bundle is unpacked as it arrives).
  Its pauses between transfers are its own (1, 2, 4 s). The bytes are those the release service wrote for
  the bundle's requests, from its log.

For each: the bytes over the bundle's size, median with min..max over the runs, and the transfers made.
"""

import argparse
import os
import random
import re
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests/e2e"))
sys.path.insert(0, str(HERE.parent / "install"))
sys.dont_write_bytecode = True

import sandbox as sandboxes  # noqa: E402
from run import payload  # noqa: E402  (bench/install/run.py)

CUTS = 3


def cuts(size: int, seed: int) -> list[int]:
    """The lengths of the first CUTS answers: each ends at one of CUTS distinct points drawn over `size`."""
    points = sorted(random.Random(seed).sample(range(1, size), CUTS))
    return [b - a for a, b in zip([0, *points], points)]


def sent_bytes(box, path: str) -> list[int]:
    """The body bytes the release service wrote for each GET of `path`, from its log."""
    pattern = re.compile(r"^\d+ GET (\S+) sent (\d+) body bytes$")
    text = (box.directory / "log/release-service.log").read_text(errors="replace")
    return [int(m.group(2)) for m in map(pattern.match, text.splitlines()) if m and m.group(1) == path]


def spread(values, digits=4) -> str:
    values = list(values)
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}..{max(values):.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", required=True)
    parser.add_argument("--probe", required=True, help="zelkctl_probe of the same build")
    parser.add_argument("--size", type=int, default=16, help="MiB of agent tree")
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    sandboxes.check_host()
    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
    with tempfile.TemporaryDirectory(prefix="zelkctl-bench-") as work:
        work = Path(work)
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            zelkctl = box.program(options.zelkctl)
            probe = box.program(options.probe)
            box.init_system("systemd")
            box.add_interface("eth0", "02:5a:e1:4b:00:01")
            files = payload(options.size)
            release = box.publish_release("9.3.0", extra_files=files)
            bundle = release.bundle
            print(f"{options.size} MiB tree, bundle {len(bundle)} bytes; {CUTS} cuts a download", flush=True)
            base = box.platform_url()
            prefix = box.base_path()

            ratios, transfers = [], []
            for run in range(options.runs):
                lengths = cuts(len(bundle), run)
                path = f"{prefix}/bench/cut{run}/bundle.tar.gz"
                box.serve(path, bundle, headers={"Content-Type": "application/gzip"},
                          turns=[{"cut": n} for n in lengths])
                box.run(["rm", "-f", "/tmp/cut.tar.gz"])
                result = box.run([probe, "download", "--stats", "--pause", "100", base + path[len(prefix):],
                                  "/tmp/cut.tar.gz", "644"], timeout=600)
                found = re.search(r"^transfers: (\d+) received: (\d+)$", result.stdout, re.MULTILINE)
                if result.returncode != 0 or not found:
                    raise RuntimeError(f"the probe failed: {result.stdout} {result.stderr}")
                if box.path("/tmp/cut.tar.gz").read_bytes() != bundle:
                    raise RuntimeError("the probe's file is not the bundle")
                received = int(found.group(2))
                sent = sent_bytes(box, path)
                ratios.append(received / len(bundle))
                transfers.append(int(found.group(1)))
                print(f"  probe run {run}: cuts after {lengths}, {found.group(1)} transfers, received {received}"
                      f" ({received / len(bundle):.4f} x the bundle); the service sent {sum(sent)} {sent}",
                      flush=True)
            print(f"probe, {CUTS} cuts: received / bundle {spread(ratios)}, transfers "
                  f"{statistics.median(transfers)} ({options.runs} runs)", flush=True)

            ratios, transfers = [], []
            for run in range(options.runs):
                box.run(["sh", "-c", "rm -rf /opt/* /etc/systemd/system/zelk.service /tmp/zelk*"])
                version = f"9.4.{run}"
                release = box.publish_release(version, extra_files=files)
                lengths = cuts(len(release.bundle), run)
                box.serve(release.bundle_path, release.bundle, headers={"Content-Type": "application/gzip"},
                          turns=[{"cut": n} for n in lengths])
                result = box.run([zelkctl, "install", "-t", "-c", "ACME", "-u", "bench", "-i", version],
                                 timeout=600)
                if result.returncode != 0:
                    raise RuntimeError(f"install failed: {result.stdout}")
                sent = sent_bytes(box, release.bundle_path)
                ratios.append(sum(sent) / len(release.bundle))
                transfers.append(len(sent))
                print(f"  install run {run}: cuts after {lengths}, the service sent {sum(sent)} {sent} "
                      f"({sum(sent) / len(release.bundle):.4f} x the bundle of {len(release.bundle)})", flush=True)
            print(f"install, {CUTS} cuts: sent / bundle {spread(ratios)}, transfers {statistics.median(transfers)}"
                  f" ({options.runs} runs)", flush=True)
    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
