#!/usr/bin/python3
"""A tour of zelkctl in a throwaway sandbox: no device, no platform account, nothing on this machine touched.

Run as root with the built programs:

    sudo /usr/bin/python3 tests/e2e/demo.py --zelkctl build/src/zelkctl --probe build/tests/e2e/zelkctl_probe

(or set ZELKCTL and ZELKCTL_PROBE; `cmake --build build --target demo` does it for you). The sandbox is the
one the end-to-end tests use (sandbox.py): its own mounts, network and processes, a local copy of the
platform's release service behind a test CA, all gone when the demo ends.
"""

import argparse
import os
import shlex
import stat
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True

import sandbox as sandboxes  # noqa: E402 - found through the path set above


def heading(text):
    print(f"\n=== {text} ===", flush=True)


def show(box, args, display=None):
    """Runs `args` in the sandbox and shows it like a terminal would; true when it ended with status 0."""
    print("$ " + (display or shlex.join(args)), flush=True)
    result = box.run(args)
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"[exit status {result.returncode}]", flush=True)
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", default=os.environ.get("ZELKCTL"), help="the zelkctl program (env ZELKCTL)")
    parser.add_argument("--probe", default=os.environ.get("ZELKCTL_PROBE"),
                        help="the zelkctl_probe program (env ZELKCTL_PROBE)")
    options = parser.parse_args()
    for name, value in (("--zelkctl", options.zelkctl), ("--probe", options.probe)):
        if not value or not os.access(value, os.X_OK):
            parser.error(f"{name}: give the path of the built program (now: {value!r})")

    try:
        sandboxes.check_host()
    except sandboxes.SandboxError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory(prefix="zelkctl-demo-") as work:
        work = Path(work)
        heading("Preparing a sandbox: test CA, private /opt, /data and /tmp, local release service")
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            zelkctl = box.program(options.zelkctl)
            probe = box.program(options.probe)
            print(f"platform URL (prod): {box.platform_url()} -> 127.0.0.1 inside the sandbox")

            heading("The tool's commands")
            ok = show(box, [zelkctl, "--help"], "zelkctl --help")

            heading("Options of install")
            ok &= show(box, [zelkctl, "install", "-h"], "zelkctl install -h")

            heading("Version")
            ok &= show(box, [zelkctl, "version"], "zelkctl version")

            heading("A real HTTPS download from the release service (certificate checked against the test CA)")
            payload = b"#!/bin/sh\necho 'zelk agent (demo build)'\n" + b"#" * 4000 + b"\n"
            box.serve("/api/v1/platform/releases/4.1.38/zelk-demo", payload)
            url = f"{box.platform_url()}/releases/4.1.38/zelk-demo"
            ok &= show(box, [probe, "download", url, "/opt/zelk/zelk", "0777"],
                       f"zelkctl_probe download {url} /opt/zelk/zelk 0777")
            target = box.path("/opt/zelk/zelk")
            if target.exists():
                info = target.stat()
                same = target.read_bytes() == payload
                ok &= same
                print(f"/opt/zelk/zelk: {info.st_size} bytes, mode {stat.filemode(info.st_mode)} "
                      f"({stat.S_IMODE(info.st_mode):04o}), {'identical to' if same else 'DIFFERENT from'} "
                      "what the service sent")
            else:
                ok = False
                print("/opt/zelk/zelk was not written")
            for request in box.requests():
                print(f"release service saw: {request['method']} https://{request['headers'].get('Host')}"
                      f"{request['path']}")

        heading("Sandbox closed: its processes and mounts are gone")
    print("Demo finished." if ok else "Demo finished, but a step above did not go as it should.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
