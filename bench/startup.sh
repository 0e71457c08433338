#!/bin/bash
# Whole-process start-up: `zelkctl --help` next to `/bin/true`, timed with hyperfine.
#
#   bench/startup.sh [path/to/zelkctl]        (default: build-rel/src/zelkctl)
#
# Runs ROUNDS (10) short hyperfine rounds. Each round times both commands back to back with no shell in between
# (-N): WARMUP (10) warm-up runs, then RUNS (50) timed runs of each. Short rounds keep the two commands of a round
# close in time, so a shared machine's load drifts less between them. Prints per round the median wall time of
# each command and the ratio of the two medians; then the median over the rounds of each, their ratio, the spread
# of the round ratios, and the mean CPU time (user + system) of each command.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
zelkctl=${1:-$src_dir/build-rel/src/zelkctl}
rounds=${ROUNDS:-10}
runs=${RUNS:-50}
warmup=${WARMUP:-10}

if [[ ! -x $zelkctl ]]; then
  echo "startup: no zelkctl at $zelkctl (build it: cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release &&" \
    "cmake --build build-rel -j2 --target zelkctl)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "startup: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "zelkctl: $zelkctl ($rounds rounds of $runs runs after $warmup warm-up runs)"
for ((i = 1; i <= rounds; i++)); do
  # hyperfine's warnings about outliers are expected on a busy machine; the per-round figures show the spread.
  hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$work/round$i.json" \
    "$zelkctl --help" "/bin/true" >/dev/null 2>&1
done

/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys

work, rounds = sys.argv[1], int(sys.argv[2])
tool, true, ratios, tool_cpu, true_cpu = [], [], [], [], []
print(f"{'round':>5}  {'zelkctl --help':>14}  {'/bin/true':>9}  {'ratio':>5}")
for i in range(1, rounds + 1):
    with open(f"{work}/round{i}.json") as f:
        z, t = json.load(f)["results"]
    zm, tm = z["median"] * 1e3, t["median"] * 1e3
    tool.append(zm); true.append(tm); ratios.append(zm / tm)
    tool_cpu.append((z["user"] + z["system"]) * 1e3); true_cpu.append((t["user"] + t["system"]) * 1e3)
    print(f"{i:>5}  {zm:>11.3f} ms  {tm:>6.3f} ms  {zm / tm:>5.2f}")
mz, mt = statistics.median(tool), statistics.median(true)
print(f"{'all':>5}  {mz:>11.3f} ms  {mt:>6.3f} ms  {mz / mt:>5.2f}   medians over the rounds")
print(f"round ratios: median {statistics.median(ratios):.2f}, min {min(ratios):.2f}, max {max(ratios):.2f}")
cz, ct = statistics.mean(tool_cpu), statistics.mean(true_cpu)
print(f"CPU time (user + system, mean): zelkctl --help {cz:.3f} ms, /bin/true {ct:.3f} ms, ratio {cz / ct:.2f}")
PY
