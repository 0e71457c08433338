#!/usr/bin/python3 -S
"""An outside program simulated in the end-to-end sandbox (file, uname, rdb, dmidecode, hostid, ...).

Installed as /run/sandbox/bin/<name>, a link to this script; /run/sandbox/sim/<name>.json says how it
answers:

    {"rules": [{"args": ["/sbin/init"], "stdout": "...", "stderr": "", "status": 0, "delay": 0}],
     "otherwise": {"exec": "/usr/bin/file"} | {"stdout": "...", "stderr": "...", "status": 1}}

The first rule whose "args" equal the arguments answers; "otherwise" answers the rest, by running the real
program or with fixed output. Every call is appended, before it is answered, as one JSON line
{"program", "args", "pid"} to /run/sandbox/log/calls.jsonl (unless SANDBOX_QUIET is set).
"""

import json
import os
import sys
import time

SIM_DIR = "/run/sandbox/sim"
CALL_LOG = "/run/sandbox/log/calls.jsonl"


def answer(rule):
    if rule.get("exec"):
        os.execv(rule["exec"], [rule["exec"], *sys.argv[1:]])
    if rule.get("delay"):
        time.sleep(float(rule["delay"]))
    sys.stdout.write(rule.get("stdout", ""))
    sys.stdout.flush()
    sys.stderr.write(rule.get("stderr", ""))
    sys.stderr.flush()
    return int(rule.get("status", 0))


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if not os.environ.get("SANDBOX_QUIET"):
        line = json.dumps({"program": name, "args": args, "pid": os.getpid()}) + "\n"
        try:
            fd = os.open(CALL_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)
        except OSError:
            pass
    try:
        with open(os.path.join(SIM_DIR, name + ".json"), encoding="utf-8") as f:
            table = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"{name}: simulation not configured: {e}\n")
        return 127
    for rule in table.get("rules", []):
        if rule.get("args") == args:
            return answer(rule)
    return answer(table.get("otherwise", {"stderr": f"{name}: unexpected arguments {args}\n", "status": 2}))


if __name__ == "__main__":
    sys.exit(main())
