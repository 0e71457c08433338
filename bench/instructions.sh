#!/bin/bash
# Start-up in instructions and peak memory, which, unlike wall time, hardly move on a shared machine:
# `zelkctl --help` and `zelkctl version` of each program given, against `/bin/true`.
#
#   bench/instructions.sh [zelkctl...]     (default: build-rel/src/zelkctl and build-static-amd64/zelkctl)
#
# Instructions are counted by valgrind (callgrind, whole process: the dynamic loader, libc and the C++ runtime
# included; programs that `version` starts are not followed). Peak memory is the maximum resident set size
# that GNU time reports (the kernel's ru_maxrss), without valgrind.
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)
if (($# == 0)); then set -- "$src_dir/build-rel/src/zelkctl" "$src_dir/build-static-amd64/zelkctl"; fi
command -v valgrind >/dev/null || { echo "instructions: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # instructions of one run of "$@"
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$@" >/dev/null 2>"$work/err" || :
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/err"
}
peak() {  # peak resident set size in KiB
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || :
  cat "$work/rss"
}

floor=$(count /bin/true)
printf '%-58s %14s %8s %10s\n' "command" "instructions" "x true" "peak KiB"
printf '%-58s %14d %8s %10s\n' "/bin/true" "$floor" "1.0" "$(peak /bin/true)"
for bin in "$@"; do
  [[ -x $bin ]] || { echo "instructions: no program at $bin, skipped"; continue; }
  kind=dynamic
  file -bL "$bin" | grep -Eq 'static(-pie)? linked' && kind=static
  for args in "--help" "version"; do
    n=$(count "$bin" $args)
    printf '%-58s %14d %8.1f %10s\n' "$(basename "$(dirname "$bin")")/$(basename "$bin") $args ($kind)" "$n" \
      "$(awk -v a="$n" -v b="$floor" 'BEGIN { print a / b }')" "$(peak "$bin" $args)"
  done
done
