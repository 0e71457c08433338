#!/bin/sh
# Builds the fuzz targets once and runs each briefly: $FUZZ_SMOKE_SECONDS seconds (default 20) per
# target, $FUZZ_SMOKE_JOBS targets at a time (default: one per core; libFuzzer runs on one core), each
# run's report printed when it ends (see scripts/fuzz.sh for the build and the scratch directories).
# Exits non-zero when any target has a finding, after running all of them. With --build-only it builds the
# targets and stops (the test command builds them while other work runs, and runs them when nothing does).
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SMOKE_SECONDS:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}
start=$(date +%s)
if ! command -v clang++-16 >/dev/null 2>&1 || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  apt-get update </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang-16 libclang-rt-16-dev </dev/null
fi
./scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DZELKCTL_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCTL_BUILD_TESTS=OFF -DZELKCTL_BUILD_BENCH=OFF </dev/null
fi
cmake --build "$build" -j2 </dev/null
built=$(date +%s)
if [ "${1:-}" = --build-only ]; then
  echo "fuzz smoke: build $((built - start)) s"
  exit 0
fi
jobs=${FUZZ_SMOKE_JOBS:-$(nproc)}
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
run() {
  FUZZ_NO_BUILD=1 FUZZ_BUILD_DIR="$build" ./scripts/fuzz.sh "$1" "$seconds" >"$reports/$1" 2>&1 || echo "$1" >>"$reports/failed"
}
# shellcheck disable=SC2046
set -- $(./scripts/fuzz.sh list)
while [ $# -gt 0 ]; do
  batch=""
  while [ $# -gt 0 ] && [ "$(echo "$batch" | wc -w)" -lt "$jobs" ]; do
    batch="$batch $1"
    shift
  done
  for t in $batch; do run "$t" & done
  wait
  for t in $batch; do cat "$reports/$t"; done
done
failed=$(tr '\n' ' ' 2>/dev/null <"$reports/failed" || :)
end=$(date +%s)
echo "fuzz smoke: build $((built - start)) s, runs $((end - built)) s, total $((end - start)) s"
if [ -n "$failed" ]; then
  echo "fuzz smoke: findings in: $failed" >&2
  exit 1
fi
