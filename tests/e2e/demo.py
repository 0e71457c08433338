#!/usr/bin/python3
"""A tour of zelkctl in a throwaway sandbox: no device, no platform account, nothing on this machine touched.

Run as root with the built tool:

    sudo /usr/bin/python3 tests/e2e/demo.py --zelkctl build/src/zelkctl

(or set ZELKCTL; `cmake --build build --target demo` does it for you). The sandbox is the one the end-to-end
tests use (sandbox.py): its own mounts, network and processes, a local copy of the platform's release
service and MQTT broker behind a test CA, a service manager and an agent that really run, all gone when the
demo ends. The tool installs a real release there, the agent logs in to the broker with the password the
tool stored, and the service commands stop, start and remove it.
"""

import argparse
import json
import os
import shlex
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True

import sandbox as sandboxes  # noqa: E402 - found through the path set above

VERSION = "4.1.38"
COMPANY = "ACME"
PASSWORD = "demo-Pa55word"
MAC = "02:5a:e1:4b:00:01"


def heading(text):
    print(f"\n=== {text} ===", flush=True)


def masked(text):
    return text.replace(PASSWORD, "********")


def show(box, args, display=None, expect=0):
    """Runs `args` in the sandbox and shows it like a terminal would (the password masked); true when it
    ended with status `expect`. Calls of the service manager are logged for the tool's commands only."""
    print("$ " + masked(display or shlex.join(args)), flush=True)
    own = display is None
    result = box.run(args, timeout=120, env={"SANDBOX_QUIET": "1"} if own else None)
    sys.stdout.write(masked(result.stdout))
    sys.stdout.write(masked(result.stderr))
    print(f"[exit status {result.returncode}]", flush=True)
    return result.returncode == expect


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelkctl", default=os.environ.get("ZELKCTL"), help="the zelkctl program (env ZELKCTL)")
    options = parser.parse_args()
    if not options.zelkctl or not os.access(options.zelkctl, os.X_OK):
        parser.error(f"--zelkctl: give the path of the built program (now: {options.zelkctl!r})")
    os.environ.setdefault("ZELKCTL", options.zelkctl)

    try:
        sandboxes.check_host()
    except sandboxes.SandboxError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory(prefix="zelkctl-demo-") as work:
        work = Path(work)
        heading("Preparing a sandbox: test CA, private /opt and /tmp, release service, MQTT broker, systemd")
        certificates = sandboxes.create_certificates(work / "pki")
        with sandboxes.prepared_host(), sandboxes.Sandbox(work / "sandbox", certificates) as box:
            zelkctl = box.program(options.zelkctl)
            box.init_system("systemd")
            box.add_interface("eth0", MAC)
            box.broker(PASSWORD)
            box.publish_release(VERSION)
            env = box.environments["prod"]
            print(f"release service: {box.platform_url()} (release {VERSION} published)\n"
                  f"MQTT broker:     ssl://{env.broker_host}:443, account 'zelk' with the password the tool will set\n"
                  f"device:          eth0 {MAC}, systemd, nothing installed")

            heading("The tool")
            ok = show(box, [zelkctl, "--help"], "zelkctl --help")
            ok &= show(box, [zelkctl, "version"], "zelkctl version")

            heading("Install the agent, set its broker password, start it and check it reached the broker")
            ok &= show(box, [zelkctl, "install", "-c", COMPANY, "-P", PASSWORD, "-i", VERSION],
                       f"zelkctl install -c {COMPANY} -P {PASSWORD} -i {VERSION}")

            heading("What is on the device now")
            ok &= show(box, ["sh", "-c", "ls -l /opt /opt/zelk /opt/zelk/conf; cat /opt/identifier.json; echo; "
                                         "cat /etc/systemd/system/zelk.service"])
            ok &= show(box, ["systemctl", "status", "zelk"], expect=0)
            status = box.agent_status()
            nimbry = (status or {}).get("nimbry", {})
            connected = nimbry.get("is_connected") is True
            ok &= connected
            print(f"agent {(status or {}).get('version', '?')} on port 7081 reports: is_connected="
                  f"{nimbry.get('is_connected')} to {nimbry.get('credentials', {}).get('broker_url')}")
            logins = [line.split(": ", 1)[1] for line in box.broker_log().splitlines()
                      if "New client connected" in line]
            print("broker saw: " + (logins[-1] if logins else "no login"))
            stored = json.loads(box.text("/opt/zelk/conf/conf.json") or "{}").get("mqtt", {}).get("broker", {})
            print(f"conf.json stores the password encrypted: {stored.get('password', '')[:24]}...")

            heading("Stop, start and remove the agent")
            ok &= show(box, [zelkctl, "stop"], "zelkctl stop")
            ok &= show(box, ["systemctl", "is-active", "zelk"], expect=3)
            ok &= show(box, [zelkctl, "start"], "zelkctl start")
            ok &= show(box, ["systemctl", "is-active", "zelk"])
            ok &= show(box, [zelkctl, "uninstall"], "zelkctl uninstall")
            ok &= show(box, ["sh", "-c", "ls -A /opt; ls /etc/systemd/system"])
            calls = "; ".join("systemctl " + " ".join(c) for c in box.systemctl_calls())
            print(f"the tool's service manager calls: {calls}")
            print(f"release service requests: {len(box.requests())}; the password was never printed")

        heading("Sandbox closed: its processes and mounts are gone")
    print("Demo finished." if ok else "Demo finished, but a step above did not go as it should.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
