#!/bin/bash
# Builds zelkctl with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test: the unit tests
# and the end-to-end tests, which run the real binary as root in a namespace sandbox; lint (clang-format,
# clang-tidy, shellcheck, include cycles); then the armhf cross-build and its unit tests under qemu; a short run of every fuzz target;
# the static programs and the Debian packages proved.
#
# Made for 2 cores: the compiles and clang-tidy run one at a time, each on every core (the static libraries
# of both architectures together, one core each), and what mostly waits runs in the background meanwhile:
# the end-to-end suite against the sanitizer build (from the unit tests on), the end-to-end suite against the
# static program (from when it is built, so that its slow cases are done before the compiles are), the fleet
# proof of the Ansible role against that program (scripts/test-fleet.sh) and the making of the armhf rootfs (after the armhf package). The fuzz targets run when nothing else does. A
# background step's output is printed when the script waits for it. Every step's duration is printed
# ("=== test: STEP: N s"), and a table of them at the end, where the end-to-end steps also give their cases
# passed and failed and name the failed ones. Everything is installed up front (scripts/install-deps.sh
# --all, one `apt-get update`).
set -euo pipefail
cd "$(dirname "$0")/.."
# Objects are cached by ccache with paths relative to the checkout, so a clone elsewhere reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${BUILD_DIR:-build-test}
armhf_build=${ARMHF_BUILD_DIR:-$PWD/build-armhf}

# The steps' job control and timing: step, background, join (scripts/lib/steps.sh).
# shellcheck source=scripts/lib/steps.sh
source scripts/lib/steps.sh

step "install packages" ./scripts/install-deps.sh --all

# -O1, as AddressSanitizer advises, and line tables only: the reports still name files and lines, and the
# build takes a quarter to a third less time than at -O2 -g. The optimising builds below (armhf, static, package)
# keep every -O2 warning an error.
build_test() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON
  cmake --build "$build" -j"$(nproc)"
}
step "build (sanitizers)" build_test
step "unit and packaging tests" ctest --test-dir "$build" --output-on-failure -E '^e2e$'
# The end-to-end suite mostly waits (for the agent, the connection check, a stalled download): it runs
# while the static programs, lint and the armhf build use the cores.
background "e2e (sanitizers)" ctest --test-dir "$build" --output-on-failure -R '^e2e$'

# The static programs: the libraries built from Debian's source packages, for both architectures at once
# (their configure scripts run on one core), then the amd64 program, so the whole end-to-end suite can run
# against it in the background while lint and the other builds run; the armhf program is tried in an empty
# chroot under qemu.
static_libraries() {
  local rc=0
  JOBS=1 ./scripts/build-static.sh armhf --deps-only >"$logs/static-armhf-libraries.log" 2>&1 &
  local armhf=$!
  JOBS=1 ./scripts/build-static.sh amd64 --deps-only || rc=$?
  wait $armhf || rc=$?
  cat "$logs/static-armhf-libraries.log"
  return $rc
}
step "static libraries (amd64, armhf)" static_libraries
step "static amd64" env PROBE=1 ./scripts/build-static.sh amd64
background "e2e (static amd64)" ./scripts/test-static.sh e2e
# The Ansible role and playbooks against a fleet of sandboxed devices, each with its own sshd, with the static
# amd64 program: mostly waiting for the agents' connection checks. It starts here, before lint, although lint
# keeps both cores busy when it has no cached results (a fresh machine: 20 to 30 minutes) and a rollout then
# takes many times its ~75 s (the time limit of a run on the fleet, in tests/fleet/fleet.py, allows for it):
# every step after lint compiles too, so starting later would not spare the fleet the load, and where those
# compiles are quick (ccache) the fleet, ~5 minutes alone, would outlast them and lengthen the whole run.
background "fleet (static amd64)" ./scripts/test-fleet.sh build-static-amd64/zelkctl

# clang-format, shellcheck, the include cycles of the tool's modules and clang-tidy (the checks in .clang-tidy;
# a source found clean before is not checked again until it changes) over the tree.
step "lint" ./scripts/lint.sh "$build"

# The 32-bit ARMv7 cross-build with the Debian package's flags, its unit tests run under qemu; the armhf
# package is then made from that same build (lintian checks it).
step "armhf build and unit tests" env BUILD_DIR="$armhf_build" ./scripts/build-armhf.sh
step "armhf package" env BUILD_DIR="$armhf_build" ./scripts/package-deb.sh armhf
# The armhf Debian 12 rootfs for installing that package: downloads, and dpkg under qemu, mostly one core;
# made while the rest compiles.
background "armhf rootfs" env ARMHF_BUILD_DIR="$armhf_build" ./scripts/test-packages.sh rootfs

step "static armhf" ./scripts/build-static.sh armhf
step "static armhf in an empty chroot" ./scripts/test-static.sh chroot

# The amd64 Debian package (lintian checks it).
step "amd64 package" ./scripts/package-deb.sh amd64

# Every fuzz target for a short while (clang-16 build in build-fuzz; see scripts/fuzz.sh): built now, run
# one per core once nothing else runs, so each has a core to itself, as it would alone.
step "fuzz build" ./scripts/fuzz-smoke.sh --build-only
join "e2e (sanitizers)"
join "e2e (static amd64)"
join "fleet (static amd64)"
join "armhf rootfs"
step "fuzz smoke runs" ./scripts/fuzz-smoke.sh

# The armhf package installed with apt into the armhf rootfs.
step "armhf package installed" env ARMHF_BUILD_DIR="$armhf_build" ./scripts/test-packages.sh install

steps_passed
