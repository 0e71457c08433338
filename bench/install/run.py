#!/usr/bin/python3
"""Install and backup/restore against the shell tools that do the same work, in the end-to-end sandbox.

Run as root with a Release build (no sanitizers):

    sudo /usr/bin/python3 bench/install/run.py --zelkctl build-rel/src/zelkctl [--sizes 64 512] [--runs 5]
    sudo /usr/bin/python3 bench/install/run.py --zelkctl build-rel/src/zelkctl --shape 10mbit --sizes 16 \
        --backup-size 0 --runs 7 --probe build-rel/tests/e2e/zelkctl_probe

For each bundle size (MiB of agent tree, half random bytes and half text, so gzip has real work):

- install: `zelkctl install -t` of the release from the sandbox's HTTPS release service against
  `curl -s URL | tar xz -C /opt` followed by `curl -o` of the agent program. Both start from an empty /opt.
- with --probe (zelkctl_probe of the same build): `zelkctl_probe unpack URL /opt`, the tool's streaming
  install of the bundle alone (httphelper::BodyStream into tgz::UnpackTarGz, as `install` runs them),
  against `curl -s URL | tar xz -C /opt`; and the fixed work of an install: `zelkctl install -t` of a tiny
  release (no extra files) against the reference's commands for it. The install's time less its fixed work,
  over the reference's less its own, is the marginal ratio: what the streaming costs per byte of bundle.
- backup + restore (--backup-size MiB, 0 for none): an installed tree, then a `zelkctl install -t`
  of a release whose program download fails, so the tool backs the tree up, removes it, downloads the
  (tiny) new bundle, fails and restores the tree. Against `tar cf` of the tree, `rm -rf`, `tar xf`. The same
  failed install over a near-empty tree is timed too: the difference is the tool's backup and restore.

With --shape RATE (tc's notation: 10mbit, 2mbit, 512kbit) the sandbox's loopback becomes a slow link: an
MTU of 1500 bytes, like Ethernet, and a token bucket (tbf) at RATE with a 4 KB burst and 400 ms of queue.
Every byte between the client and the release service, in both directions, passes it. tbf drops a packet
larger than its burst, so the MTU must come down: at loopback's own 64 KiB nothing gets through.

Runs alternate between the tool and the reference, so the machine's load drifts equally over both. Peak
memory is the largest VmHWM of any process of the measured command (the tool, or curl/tar), sampled every
5 ms from /proc; the helper programs the tool starts (the service manager simulation, written in Python)
are left out, as are the shells. Prints the medians with their spreads (min..max), the ratio of the
medians and the median and spread of the ratios of each run's pair, and the load average as the
measurements started and ended.
"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests/e2e"))
sys.dont_write_bytecode = True

import releases  # noqa: E402
import sandbox as sandboxes  # noqa: E402

# Runs inside the sandbox: starts a command, samples the memory high-water mark of its processes until it
# ends, and prints {"status", "seconds", "peak_kib"} as JSON.
SAMPLER = r'''
import json, os, subprocess, sys, time
skip = set(sys.argv[1].split(",")) if sys.argv[1] else set()
command = sys.argv[2:]

def tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found

def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
    except OSError:
        return None, 0
    name = status.split("\n", 1)[0].split()[1]
    for line in status.splitlines():
        if line.startswith("VmHWM:"):
            return name, int(line.split()[1])
    return name, 0

peaks = {}
start = time.monotonic()
process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while process.poll() is None:
    for pid in tree(process.pid):
        name, kib = hwm(pid)
        if name and name not in skip:
            peaks[(pid, name)] = max(peaks.get((pid, name), 0), kib)
    time.sleep(0.005)
seconds = time.monotonic() - start
print(json.dumps({"status": process.returncode, "seconds": seconds,
                  "peak_kib": max(peaks.values(), default=0),
                  "by_process": sorted({f"{n}": k for (p, n), k in peaks.items()}.items())}))
'''

SKIPPED = "sh,bash,python3,systemctl,sleep,id,file,ifconfig,dmidecode,hostid,pkill,cat"


def payload(mib: int) -> dict:
    """An agent tree of about `mib` MiB: one program-like file of random bytes and text files."""
    rng = random.Random(7)
    half = mib * 1024 * 1024 // 2
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]
    text = b" ".join(rng.choice(words) for _ in range(200000))
    files = {"zelk/bin/engine": (os.urandom(half), 0o755)}
    chunk = 1024 * 1024
    for i in range(half // chunk):
        start = rng.randrange(len(text) - chunk // 4)
        files[f"zelk/share/data{i:04}.txt"] = text[start:start + chunk // 4] * 4
    return files


def measure(box, sampler, args, skip=SKIPPED):
    result = box.run(["/usr/bin/python3", sampler, skip, *args], timeout=1800)
    if result.returncode != 0:
        raise RuntimeError(f"sampler failed: {result.stderr}")
    return json.loads(result.stdout)


def shape(box, rate: str) -> None:
    """Makes the sandbox's loopback a link of `rate` (see the module's text)."""
    for args in (["ip", "link", "set", "lo", "mtu", "1500"],
                 ["tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "32kbit",
                  "latency", "400ms"]):
        result = box.run(args)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    print(f"loopback shaped: {box.run(['tc', 'qdisc', 'show', 'dev', 'lo']).stdout.strip()}, mtu 1500", flush=True)


def load() -> str:
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def references(bundle_url, program_url):
    """The shell's install of a release: the bundle through curl and tar, then the program through curl."""
    return ["sh", "-c", f"curl -sf '{bundle_url}' | tar xz -C /opt && "
                        f"curl -sf -o /opt/zelk/zelk '{program_url}' && chmod 755 /opt/zelk/zelk"]


def timed(box, sampler, args):
    """One measured run of `args` from an empty /opt; raises when it fails."""
    reset(box)
    outcome = measure(box, sampler, args)
    if outcome["status"] != 0:
        raise RuntimeError(f"{args} failed: {outcome}")
    return outcome


def reset(box):
    box.run(["sh", "-c", "rm -rf /opt/* /etc/systemd/system/zelk.service /tmp/zelk* /tmp/ref*"])


def spread(values) -> str:
    """"median (min..max)" of `values`, in seconds."""
    values = list(values)
    return f"{statistics.median(values):.2f} s ({min(values):.2f}..{max(values):.2f})"


def summary(label, tool, ref, name="zelkctl"):
    t = statistics.median(r["seconds"] for r in tool)
    r = statistics.median(x["seconds"] for x in ref)
    pairs = [a["seconds"] / b["seconds"] for a, b in zip(tool, ref)]
    tm = statistics.median(x["peak_kib"] for x in tool)
    rm = statistics.median(x["peak_kib"] for x in ref)
    print(f"{label} ({len(tool)} runs each): {name} {spread(x['seconds'] for x in tool)}, reference "
          f"{spread(x['seconds'] for x in ref)}; ratio of the medians {t / r:.3f}, of the pairs "
          f"{statistics.median(pairs):.3f} ({min(pairs):.3f}..{max(pairs):.3f}); "
          f"peak RSS {name} {tm / 1024:.1f} MiB, reference {rm / 1024:.1f} MiB (largest process: "
          f"{ref[-1]['by_process']})", flush=True)
    print(f"  runs, {name} / reference: " + "  ".join(f"{a['seconds']:.2f}/{b['seconds']:.2f}"
                                                      for a, b in zip(tool, ref)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--backup-size", type=int, default=256, help="MiB of tree for backup + restore; 0: none")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shape", metavar="RATE", help="shape the sandbox's loopback to RATE (tc: 10mbit)")
    parser.add_argument("--probe", help="zelkctl_probe of the same build: also time its unpack, and the fixed work")
    options = parser.parse_args()
    sandboxes.check_host()
    with tempfile.TemporaryDirectory(prefix="zelkctl-bench-") as work:
        work = Path(work)
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            zelkctl = box.program(options.zelkctl)
            box.init_system("systemd")
            box.add_interface("eth0", "02:5a:e1:4b:00:01")
            sampler = sandboxes.INSIDE_DIR + "/sampler.py"
            (box.directory / "sampler.py").write_text(SAMPLER)
            base = box.platform_url()
            probe = box.program(options.probe) if options.probe else None
            tiny = box.publish_release("9.0.0") if probe else None
            if options.shape:
                shape(box, options.shape)
            print(f"start: {load()}", flush=True)
            for mib in options.sizes:
                version = f"9.{mib}.0"
                release = box.publish_release(version, extra_files=payload(mib))
                print(f"bundle {mib} MiB tree: {len(release.bundle) / 1048576:.1f} MiB compressed", flush=True)
                bundle_url = base + release.bundle_path[len(box._base_path("prod")):]
                program_url = base + release.program_path[len(box._base_path("prod")):]
                reference = references(bundle_url, program_url)
                tool, ref, unpack, unpack_ref, fixed, fixed_ref = [], [], [], [], [], []
                for _ in range(options.runs):
                    tool.append(timed(box, sampler, [zelkctl, "install", "-t", "-c", "ACME", "-u", "bench",
                                                     "-i", version]))
                    ref.append(timed(box, sampler, reference))
                    if probe:
                        unpack.append(timed(box, sampler, [probe, "unpack", bundle_url, "/opt"]))
                        unpack_ref.append(timed(box, sampler,
                                                ["sh", "-c", f"curl -sf '{bundle_url}' | tar xz -C /opt"]))
                        fixed.append(timed(box, sampler, [zelkctl, "install", "-t", "-c", "ACME", "-u", "bench",
                                                          "-i", tiny.version]))
                        fixed_ref.append(timed(box, sampler, references(
                            base + tiny.bundle_path[len(box.base_path()):],
                            base + tiny.program_path[len(box.base_path()):])))
                summary(f"install -t, {mib} MiB tree", tool, ref)
                if probe:
                    summary(f"unpack against curl | tar xz, {mib} MiB tree", unpack, unpack_ref, "zelkctl_probe")
                    summary("install -t of a tiny release (the fixed work)", fixed, fixed_ref)
                    median = lambda runs: statistics.median(x["seconds"] for x in runs)  # noqa: E731
                    tool_part, ref_part = median(tool) - median(fixed), median(ref) - median(fixed_ref)
                    print(f"  marginal: zelkctl less its fixed work {tool_part:.2f} s, reference less its own "
                          f"{ref_part:.2f} s, ratio {tool_part / ref_part:.3f}", flush=True)
                print(f"  {load()}", flush=True)

            mib = options.backup_size
            if mib <= 0:
                return 0
            big = box.publish_release(f"8.{mib}.0", extra_files=payload(mib))
            small = box.publish_release("8.0.0")
            broken = box.publish_release("8.0.1", program_status=404)
            tool, ref, bare = [], [], []
            for _ in range(options.runs):
                # The same failed install over an almost empty tree: what the tool does besides the archive.
                reset(box)
                box.preinstall(small, start=False)
                bare.append(measure(box, sampler, [zelkctl, "install", "-t", "-c", "ACME", "-u", "bench", "-i",
                                                   broken.version]))
                reset(box)
                box.preinstall(big, start=False)
                outcome = measure(box, sampler, [zelkctl, "install", "-t", "-c", "ACME", "-u", "bench", "-i",
                                                 broken.version])
                if not box.path("/opt/zelk/bin/engine").exists():
                    raise RuntimeError(f"the tool did not restore the tree: {outcome}")
                tool.append(outcome)
                reset(box)
                box.preinstall(big, start=False)
                ref.append(measure(box, sampler, ["sh", "-c", "tar cf /tmp/ref.tar -C /opt zelk && rm -rf /opt/zelk"
                                                              " && tar xf /tmp/ref.tar -C /opt"]))
            summary(f"backup + failed install + restore, {mib} MiB tree", tool, ref)
            fixed = statistics.median(x["seconds"] for x in bare)
            archive = statistics.median(x["seconds"] for x in tool) - fixed
            reference = statistics.median(x["seconds"] for x in ref)
            print(f"  the same failed install over a near-empty tree: {fixed:.2f} s; so backup + restore of the "
                  f"{mib} MiB tree: {archive:.2f} s, ratio to tar cf + rm + tar xf {archive / reference:.2f}")
            print(f"  {load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
