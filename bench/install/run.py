#!/usr/bin/python3
"""Install and backup/restore against the shell tools that do the same work, in the end-to-end sandbox.

Run as root with a Release build (no sanitizers):

    sudo /usr/bin/python3 bench/install/run.py --zelkctl build-rel/src/zelkctl [--sizes 64 512] [--runs 5]

For each bundle size (MiB of agent tree, half random bytes and half text, so gzip has real work):

- install: `zelkctl install -t` of the release from the sandbox's HTTPS release service against
  `curl -s URL | tar xz -C /opt` followed by `curl -o` of the agent program. Both start from an empty /opt.
- backup + restore (first size only, unless --backup-size): an installed tree, then a `zelkctl install -t`
  of a release whose program download fails, so the tool backs the tree up, removes it, downloads the
  (tiny) new bundle, fails and restores the tree. Against `tar cf` of the tree, `rm -rf`, `tar xf`. The same
  failed install over a near-empty tree is timed too: the difference is the tool's backup and restore.

Runs alternate between the tool and the reference, so the machine's load drifts equally over both. Peak
memory is the largest VmHWM of any process of the measured command (the tool, or curl/tar), sampled every
5 ms from /proc; the helper programs the tool starts (the service manager simulation, written in Python)
are left out, as are the shells. Prints the medians and their ratios.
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


def reset(box):
    box.run(["sh", "-c", "rm -rf /opt/* /etc/systemd/system/zelk.service /tmp/zelk* /tmp/ref*"])


def summary(label, tool, ref):
    t = statistics.median(r["seconds"] for r in tool)
    r = statistics.median(x["seconds"] for x in ref)
    tm = statistics.median(x["peak_kib"] for x in tool)
    rm = statistics.median(x["peak_kib"] for x in ref)
    print(f"{label}: zelkctl {t:.2f} s, reference {r:.2f} s, time ratio {t / r:.2f}; "
          f"peak RSS zelkctl {tm / 1024:.1f} MiB, reference {rm / 1024:.1f} MiB (largest process: "
          f"{ref[-1]['by_process']})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--backup-size", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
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
            for mib in options.sizes:
                version = f"9.{mib}.0"
                release = box.publish_release(version, extra_files=payload(mib))
                print(f"bundle {mib} MiB tree: {len(release.bundle) / 1048576:.1f} MiB compressed", flush=True)
                bundle_url = base + release.bundle_path[len(box._base_path("prod")):]
                program_url = base + release.program_path[len(box._base_path("prod")):]
                reference = ["sh", "-c", f"curl -sf '{bundle_url}' | tar xz -C /opt && "
                                         f"curl -sf -o /opt/zelk/zelk '{program_url}' && chmod 755 /opt/zelk/zelk"]
                tool, ref = [], []
                for _ in range(options.runs):
                    reset(box)
                    tool.append(measure(box, sampler, [zelkctl, "install", "-t", "-c", "ACME", "-u", "bench",
                                                       "-i", version]))
                    if tool[-1]["status"] != 0:
                        raise RuntimeError(f"zelkctl install failed: {tool[-1]}")
                    reset(box)
                    ref.append(measure(box, sampler, reference))
                    if ref[-1]["status"] != 0:
                        raise RuntimeError(f"reference failed: {ref[-1]}")
                summary(f"install -t, {mib} MiB tree", tool, ref)

            mib = options.backup_size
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
