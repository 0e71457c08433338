#!/bin/bash
# Cross-builds zelkctl and its unit tests for 32-bit ARMv7 (Debian armhf) and runs the tests under qemu-arm.
# The build has the Debian package's settings (Release at -O2 with Debian's hardening flags, scripts/deb-flags.sh),
# so the tests run on the code that ships, and `BUILD_DIR=build-armhf scripts/package-deb.sh armhf` makes the
# package from this very build without compiling anything again.
#
#   scripts/build-armhf.sh [--clean] [extra cmake configure arguments...]
#
# Installs the cross compiler, qemu and the armhf -dev packages first when any are missing (needs root or sudo);
# when everything is there it only checks. BUILD_DIR (default: build-armhf in the source tree) and JOBS (default: 2)
# may be set in the environment. End-to-end tests are not registered in a cross-build, so ctest runs the unit tests.
set -euo pipefail

start=$(date +%s.%N)
src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$src_dir/build-armhf}
jobs=${JOBS:-2}

clean=0
if [[ ${1:-} == --clean ]]; then
  clean=1
  shift
fi

# Tools that run on the build machine, then the libraries we link, as armhf.
host_packages=(cmake make pkg-config file protobuf-compiler nlohmann-json3-dev crossbuild-essential-armhf
  qemu-user-static)
armhf_packages=(libcurl4-openssl-dev libspdlog-dev libfmt-dev libarchive-dev zlib1g-dev libssl-dev libre2-dev
  libprotobuf-dev libpaho-mqttpp-dev libpaho-mqtt-dev libgtest-dev libgmock-dev libbenchmark-dev)

as_root() {
  if [[ $(id -u) == 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -n "$@"
  else
    echo "build-armhf: packages are missing and this needs root: $*" >&2
    exit 1
  fi
}

installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]; }

wanted=("${host_packages[@]}")
for p in "${armhf_packages[@]}"; do wanted+=("$p:armhf"); done
missing=()
for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done

if ((${#missing[@]})); then
  echo "build-armhf: installing ${missing[*]}"
  need_update=0
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    need_update=1
  fi
  # A package apt has never heard of means the indices are stale (or lack armhf): refresh them once.
  for p in "${missing[@]}"; do
    if ! apt-cache show "$p" >/dev/null 2>&1; then need_update=1; fi
  done
  if ((need_update)); then as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null; fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null
fi

if ((clean)); then rm -rf "$build_dir"; fi

# shellcheck source=scripts/deb-flags.sh
source "$src_dir/scripts/deb-flags.sh"
deb_release_flags armhf with-tests
export CCACHE_BASEDIR=$src_dir CCACHE_NOHASHDIR=1
cmake -S "$src_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/armhf-toolchain.cmake" \
  "${deb_cmake_flags[@]}" -DZELKCTL_BUILD_TESTS=ON -DZELKCTL_BUILD_BENCH=ON "$@" </dev/null
cmake --build "$build_dir" -j"$jobs" </dev/null
file -b "$build_dir/src/zelkctl"
ctest --test-dir "$build_dir" --output-on-failure </dev/null

end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "build-armhf: done in %.1f s\n", b - a }'
