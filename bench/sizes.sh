#!/bin/bash
# Sizes of the zelkctl executables and the shared libraries each one loads directly.
#
#   bench/sizes.sh [amd64 zelkctl] [armhf zelkctl]   (defaults: build-rel/src/zelkctl, build-armhf/src/zelkctl)
#
# For each binary: its size as built, the size of a copy stripped of all symbols (`strip -s`, or
# `arm-linux-gnueabihf-strip -s` for ARM; what would ship on a device), the build type from the build
# directory's CMakeCache.txt, and its NEEDED entries (`readelf -d`: the libraries the loader opens first; their
# own dependencies come on top). A missing binary is reported and skipped.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
binaries=("${1:-$src_dir/build-rel/src/zelkctl}" "${2:-$src_dir/build-armhf/src/zelkctl}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for bin in "${binaries[@]}"; do
  if [[ ! -f $bin ]]; then
    echo "== $bin: missing, skipped"
    echo
    continue
  fi
  machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
  strip_tool="strip"
  [[ $machine == ARM ]] && strip_tool=arm-linux-gnueabihf-strip
  cp "$bin" "$work/zelkctl"
  "$strip_tool" -s "$work/zelkctl"
  cache=$(dirname "$bin")/../CMakeCache.txt
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache" 2>/dev/null || :)
  mapfile -t needed < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

  echo "== $bin"
  echo "   $(file -b "$bin" | cut -d, -f1-3)"
  echo "   build type: ${build_type:-unknown}"
  printf '   size: %d B, stripped: %d B (%.1f KiB)\n' "$(stat -c %s "$bin")" "$(stat -c %s "$work/zelkctl")" \
    "$(awk -v s="$(stat -c %s "$work/zelkctl")" 'BEGIN { print s / 1024 }')"
  echo "   NEEDED (${#needed[@]}): ${needed[*]}"
  echo
done
