#!/bin/bash
# Peak memory and throughput of the tgz package on generated agent-like trees.
#   bench/tgz/run.sh <build-dir> [size-in-MB ...]      (default sizes: 10 200; RUNS=5 timed runs each)
# Build the benchmark without sanitizers, e.g.:
#   cmake -S . -B build-bench -DZELKCTL_BUILD_TESTS=OFF && cmake --build build-bench -j2 --target tgz_bench
set -euo pipefail
BENCH=$(cd "${1:?usage: run.sh <build-dir> [size-in-MB ...]}" && pwd)/bench/tgz/tgz_bench
shift
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 200)
RUNS=${RUNS:-5}
WORK=$(mktemp -d /tmp/zelk-tgz-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# A tree of about $2 MB at $1: 40 % one program (random bytes), 30 % libraries of 256 KiB (random),
# 30 % small text files of 8 KiB (compressible) spread over directories.
make_tree() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
total = mb * 1024 * 1024
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10))) for _ in range(5000)]
pool = ' '.join(rng.choice(words) for _ in range(300000)).encode()
os.makedirs(f"{root}/conf"); os.makedirs(f"{root}/lib"); os.makedirs(f"{root}/log", mode=0o700)
with open(f"{root}/zelk", "wb") as f: f.write(os.urandom(total * 4 // 10))
os.chmod(f"{root}/zelk", 0o755)
for i in range(total * 3 // 10 // (256 * 1024)):
    with open(f"{root}/lib/lib{i:04}.so", "wb") as f: f.write(os.urandom(256 * 1024))
for i in range(total * 3 // 10 // 8192):
    d = f"{root}/www/{i // 100:03}"
    os.makedirs(d, exist_ok=True)
    start = rng.randrange(len(pool) - 8192)
    with open(f"{d}/page{i:05}.html", "wb") as f: f.write(pool[start:start + 8192])
with open(f"{root}/conf/conf.json", "w") as f: f.write('{"mqtt":{"broker":{}},"platform":{}}')
PY
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
now() { date +%s.%N; }

printf '%-8s %-9s %-9s %-12s %-12s %-12s %-12s %-14s %-14s %-8s\n' tree files bundle \
  tar_peak_kib tar_base_kib untar_peak_kib untar_base_kib 'ours_s(med)' 'tar_xzf_s(med)' ratio
for mb in "${SIZES[@]}"; do
  tree="$WORK/t$mb/zelk"
  make_tree "$tree" "$mb"
  files=$(find "$tree" -type f | wc -l)
  tar -C "$WORK/t$mb" -czf "$WORK/bundle$mb.tar.gz" zelk
  bundle=$(du -m "$WORK/bundle$mb.tar.gz" | cut -f1)

  tarline=$("$BENCH" tar "$tree" "$WORK/backup$mb.tar")
  rm -f "$WORK/backup$mb.tar"
  mkdir -p "$WORK/out"
  untarline=$("$BENCH" gunzip-untar "$WORK/bundle$mb.tar.gz" "$WORK/out")
  gnu_peak=$( { /usr/bin/time -f '%M' tar -xzf "$WORK/bundle$mb.tar.gz" -C "$WORK/out" ; } 2>&1 | tail -1)
  rm -rf "$WORK/out"

  ours=() ; theirs=()
  for _ in $(seq "$RUNS"); do
    mkdir "$WORK/out"
    ours+=("$("$BENCH" gunzip-untar "$WORK/bundle$mb.tar.gz" "$WORK/out" | field seconds)")
    rm -rf "$WORK/out"; mkdir "$WORK/out"
    t0=$(now); tar -xzf "$WORK/bundle$mb.tar.gz" -C "$WORK/out"; t1=$(now)
    theirs+=("$(echo "$t1 - $t0" | bc -l)")
    rm -rf "$WORK/out"
  done
  o=$(printf '%s\n' "${ours[@]}" | median); g=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-8s %-9s %-9s %-12s %-12s %-12s %-12s %-14.3f %-14.3f %-8.2f\n' "${mb}MB" "$files" "${bundle}MB" \
    "$(echo "$tarline" | field peak_rss_kib)" "$(echo "$tarline" | field peak_rss_before_kib)" \
    "$(echo "$untarline" | field peak_rss_kib)" "$(echo "$untarline" | field peak_rss_before_kib)" \
    "$o" "$g" "$(echo "$o / $g" | bc -l)"
  echo "  GNU tar -xzf peak RSS: ${gnu_peak} KiB; runs (ours): ${ours[*]}; runs (tar xzf): ${theirs[*]}"
  rm -rf "$WORK/t$mb" "$WORK/bundle$mb.tar.gz"
done
