#!/bin/sh
# Runs one libFuzzer target for a while: scripts/fuzz.sh TARGET SECONDS
#   TARGET: one of fuzz/<TARGET>_fuzz.cpp, or "list" to print them.
# Builds the fuzzing configuration first (clang-16 with ASan and UBSan, in $FUZZ_BUILD_DIR, default
# build-fuzz; installed when missing), unless FUZZ_NO_BUILD=1. The committed corpus fuzz/corpus/TARGET
# seeds the run; what the run finds goes to a scratch corpus outside the tree, and crash inputs to an
# artifacts directory: both under $FUZZ_WORK_DIR (default ${TMPDIR:-/tmp}/zelkctl-fuzz)/TARGET. Exits
# non-zero on a finding (crash, sanitizer report, broken invariant, timeout, out of memory).
set -eu
cd "$(dirname "$0")/.."
targets=""
for f in fuzz/*_fuzz.cpp; do
  f=${f#fuzz/}
  targets="$targets${targets:+ }${f%_fuzz.cpp}"
done
if [ "${1:-}" = list ]; then echo "$targets"; exit 0; fi
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS   (targets: $targets)" >&2
  exit 2
fi
target=$1
seconds=$2
case " $targets " in
  *" $target "*) ;;
  *) echo "unknown target '$target' (targets: $targets)" >&2; exit 2 ;;
esac

# The longest input worth trying: deep nesting needs room (10,000 levels are 20,002 bytes), archives
# need a few tar blocks and compressed data; command lines and lists are short.
case $target in
  bootstrap | config_password) max_len=32768 ;;
  tgz | bundle_stream) max_len=65536 ;;
  cli) max_len=1024 ;;
  *) max_len=4096 ;;
esac

build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  if ! command -v clang++-16 >/dev/null 2>&1 || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
    apt-get update </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y clang-16 libclang-rt-16-dev </dev/null
  fi
  ./scripts/install-deps.sh
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DZELKCTL_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DZELKCTL_BUILD_TESTS=OFF -DZELKCTL_BUILD_BENCH=OFF </dev/null
  fi
  cmake --build "$build" -j2 --target "fuzz_$target" </dev/null
fi

work=${FUZZ_WORK_DIR:-${TMPDIR:-/tmp}/zelkctl-fuzz}/$target
mkdir -p "$work/corpus" "$work/artifacts"
# Scratch files of the target (the tgz target unpacks there), removed after the run whatever happened.
rm -rf "$work/tmp" && mkdir "$work/tmp"
log=$work/log
echo "fuzz_$target for ${seconds}s: corpus $work/corpus (seeds fuzz/corpus/$target), findings $work/artifacts, log $log"
status=0
TMPDIR="$work/tmp" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" "fuzz/corpus/$target" \
  </dev/null >"$log" 2>&1 || status=$?
rm -rf "$work/tmp"
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || :
echo "corpus: $(find "$work/corpus" -type f | wc -l) files in the scratch corpus"
if [ "$status" -ne 0 ] || [ -n "$(ls "$work/artifacts")" ]; then
  echo "fuzz_$target: FINDING (status $status); inputs in $work/artifacts:" >&2
  ls -l "$work/artifacts" >&2
  grep -E 'ERROR|SUMMARY|invariant broken|runtime error' "$log" | head -20 >&2
  exit 1
fi
echo "fuzz_$target: no findings"
