#!/bin/bash
# The start-up detection that every command runs, timed through `zelkctl version`, next to a shell script that
# runs the same probes with the same programs (which sh, file /sbin/init, the unit file, the agent program,
# which netplan / nmcli / uci) and prints the version.
#
#   bench/version.sh [path/to/zelkctl]        (default: build-rel/src/zelkctl; ROUNDS=5 RUNS=20)
#
# `zelkctl --help` is timed too: the difference between `version` and `--help` is the detection alone,
# without the cost of starting the process. Prints hyperfine's median of each per round and the median
# over the rounds of the ratios.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
zelkctl=${1:-$src_dir/build-rel/src/zelkctl}
rounds=${ROUNDS:-5}
runs=${RUNS:-20}
[[ -x $zelkctl ]] || { echo "version: no zelkctl at $zelkctl" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "version: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probes.sh" <<'SH'
#!/bin/sh
which sh >/dev/null && sh -c 'file /sbin/init' >/dev/null
[ -f /etc/systemd/system/zelk.service ] && grep -qi '^ExecStart' /etc/systemd/system/zelk.service
[ -e /opt/zelk/zelk ]
which netplan >/dev/null || which nmcli >/dev/null || which uci >/dev/null
echo v4.1.38
SH
chmod +x "$work/probes.sh"

for ((i = 1; i <= rounds; i++)); do
  hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/round$i.json" \
    "$zelkctl version" "$work/probes.sh" "$zelkctl --help" >/dev/null 2>&1
done

/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
tool, script, ratios, detection = [], [], [], []
for i in range(1, rounds + 1):
    results = json.load(open(f"{work}/round{i}.json"))["results"]
    t, s, h = (statistics.median(r["times"]) * 1000 for r in results)
    tool.append(t); script.append(s); ratios.append(t / s); detection.append((t - h) / s)
    print(f"round {i}: zelkctl version {t:.2f} ms, probes.sh {s:.2f} ms, ratio {t / s:.2f}; "
          f"zelkctl --help {h:.2f} ms, so the detection alone {t - h:.2f} ms, ratio {(t - h) / s:.2f}")
print(f"median: zelkctl version {statistics.median(tool):.2f} ms, probes.sh {statistics.median(script):.2f} ms, "
      f"ratio {statistics.median(tool) / statistics.median(script):.2f} "
      f"(round ratios {min(ratios):.2f}..{max(ratios):.2f}); detection alone (version - help) against "
      f"probes.sh: median ratio {statistics.median(detection):.2f}")
PY
