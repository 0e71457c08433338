#!/bin/bash
# Builds the Debian package of the normal (dynamically linked) Release build and checks it with lintian:
#
#   scripts/package-deb.sh amd64|armhf
#
# Result: $BUILD_DIR/zelkctl_<version>_<arch>.deb (BUILD_DIR defaults to build-deb-ARCH in the checkout) and
# $BUILD_DIR/lintian.txt. Fails when lintian reports an error. Installs what it needs from Debian's packages
# first (root or sudo). JOBS defaults to 2. BUILD_DIR may be a build configured before with the same flags
# (scripts/build-armhf.sh's): the package is then made from the objects already there.
set -euo pipefail

arch=${1:-}
src_dir=$(cd "$(dirname "$0")/.." && pwd)
case $arch in
  amd64) cmake_cross=() ;;
  armhf) cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/armhf-toolchain.cmake") ;;
  *) echo "usage: $0 amd64|armhf" >&2; exit 2 ;;
esac
build_dir=${BUILD_DIR:-$src_dir/build-deb-$arch}
jobs=${JOBS:-2}
start=$(date +%s.%N)

as_root() {
  if [[ $(id -u) == 0 ]]; then "$@"
  elif command -v sudo >/dev/null; then sudo -n "$@"
  else echo "package-deb: this needs root: $*" >&2; exit 1; fi
}
installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]; }
wanted=(cmake ccache make pkg-config file dpkg-dev lintian protobuf-compiler nlohmann-json3-dev)
[[ $arch == armhf ]] && wanted+=(crossbuild-essential-armhf)
for p in libcurl4-openssl-dev libspdlog-dev libfmt-dev libarchive-dev zlib1g-dev libssl-dev libre2-dev \
  libprotobuf-dev libpaho-mqttpp-dev libpaho-mqtt-dev; do wanted+=("$p:$arch"); done
missing=()
for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "package-deb: installing ${missing[*]}"
  if [[ $arch != $(dpkg --print-architecture) ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q update </dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends \
    "${missing[@]}" </dev/null
fi

# Release at -O2 with Debian's hardening flags (scripts/deb-flags.sh, shared with scripts/build-armhf.sh).
# shellcheck source=scripts/deb-flags.sh
source "$src_dir/scripts/deb-flags.sh"
export CCACHE_BASEDIR=$src_dir CCACHE_NOHASHDIR=1
# A new build directory gets neither unit tests nor benchmarks; one configured before keeps what it has (and
# the flags that go with it), so the package can be made from the build whose unit tests ran (test.sh
# packages armhf from build-armhf).
parts=() with_tests=""
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  parts=(-DZELKCTL_BUILD_TESTS=OFF -DZELKCTL_BUILD_BENCH=OFF)
elif grep -qx 'ZELKCTL_BUILD_TESTS:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  with_tests=with-tests
fi
deb_release_flags "$arch" $with_tests
cmake -S "$src_dir" -B "$build_dir" "${cmake_cross[@]}" "${deb_cmake_flags[@]}" "${parts[@]}" </dev/null >/dev/null
cmake --build "$build_dir" -j"$jobs" </dev/null
rm -f "$build_dir"/zelkctl_*.deb
(cd "$build_dir" && cpack -G DEB </dev/null >cpack.log 2>&1) || { cat "$build_dir/cpack.log"; exit 1; }
deb=$(ls "$build_dir"/zelkctl_*_"$arch".deb)
dpkg-deb -f "$deb"
dpkg-deb -c "$deb" | awk '{ print $1, $NF }'

# lintian: errors fail the build; warnings and notes are listed.
lintian --no-tag-display-limit --info "$deb" >"$build_dir/lintian.txt" 2>&1 || :
cat "$build_dir/lintian.txt"
if grep -q '^E:' "$build_dir/lintian.txt"; then
  echo "package-deb: lintian reports errors for $deb" >&2
  exit 1
fi
echo "package-deb: $deb ($(stat -c %s "$deb") bytes), lintian: $(grep -c '^E:' "$build_dir/lintian.txt") errors," \
  "$(grep -c '^W:' "$build_dir/lintian.txt") warnings"
awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "package-deb: done in %.1f s\n", b - a }'
