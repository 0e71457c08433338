#!/bin/sh
# Builds the fuzz targets once and runs each briefly: $FUZZ_SMOKE_SECONDS seconds (default 20) per
# target, one after the other (see scripts/fuzz.sh for the build and the scratch directories). Exits
# non-zero when any target has a finding, after running all of them.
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
failed=""
for target in $(./scripts/fuzz.sh list); do
  FUZZ_NO_BUILD=1 FUZZ_BUILD_DIR="$build" ./scripts/fuzz.sh "$target" "$seconds" || failed="$failed $target"
done
end=$(date +%s)
echo "fuzz smoke: build $((built - start)) s, runs $((end - built)) s, total $((end - start)) s"
if [ -n "$failed" ]; then
  echo "fuzz smoke: findings in:$failed" >&2
  exit 1
fi
