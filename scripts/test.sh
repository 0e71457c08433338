#!/bin/sh
# Builds zelkctl with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test: the unit tests
# and the end-to-end tests, which run the real binary as root in a namespace sandbox; clang-format and
# clang-tidy; then the armhf cross-build and its unit tests under qemu; a short run of every fuzz target;
# the static programs and the Debian packages proved.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Objects are cached by ccache with paths relative to the checkout, so a clone elsewhere reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON </dev/null
cmake --build "$build" -j"$(nproc)" </dev/null
ctest --test-dir "$build" --output-on-failure </dev/null

# clang-format and clang-tidy (the checks in .clang-tidy) over the tree.
./scripts/lint.sh "$build" </dev/null

# The 32-bit ARMv7 cross-build, with its unit tests run under qemu-arm.
BUILD_DIR=${ARMHF_BUILD_DIR:-$PWD/build-armhf} ./scripts/build-armhf.sh </dev/null

# Every fuzz target for a short while (clang-16 build in build-fuzz; see scripts/fuzz.sh).
./scripts/fuzz-smoke.sh </dev/null

# The two forms the tool ships in, proved on device-like systems: the static programs (armhf in an empty
# chroot under qemu, the whole end-to-end suite against amd64) and the Debian packages (lintian, and the
# armhf one installed with apt into an armhf Debian 12 rootfs).
./scripts/test-shipping.sh </dev/null
