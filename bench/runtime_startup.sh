#!/bin/bash
# In-process cost of the shared runtime's start-up (runtime::startSharedRuntime, steps 1 to 11). It runs once
# per process, so each run of zelkctl_bench measures it once, cold; this script runs it RUNS (21) times and
# prints the median, min and max in microseconds.
#
#   bench/runtime_startup.sh [path/to/zelkctl_bench]        (default: build-rel/bench/zelkctl_bench)
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$src_dir/build-rel/bench/zelkctl_bench}
runs=${RUNS:-21}

if [[ ! -x $bench ]]; then
  echo "runtime_startup: no zelkctl_bench at $bench (build it: cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release" \
    "&& cmake --build build-rel -j2 --target zelkctl_bench)" >&2
  exit 1
fi

for ((i = 0; i < runs; i++)); do
  "$bench" --benchmark_filter='^BM_startSharedRuntime/' --benchmark_format=json 2>/dev/null
done | /usr/bin/python3 -c '
import json, statistics, sys
decoder, text, times = json.JSONDecoder(), sys.stdin.read(), []
position = 0
while position < len(text):
    while position < len(text) and text[position].isspace():
        position += 1
    if position == len(text):
        break
    document, position = decoder.raw_decode(text, position)
    times += [b["real_time"] for b in document["benchmarks"]]
print(f"startSharedRuntime over {len(times)} processes: median {statistics.median(times):.1f} us, "
      f"min {min(times):.1f} us, max {max(times):.1f} us")
'
