#!/bin/sh
# Builds zelkctl and shows its main job in the demo sandbox: a throwaway mount, network and process
# namespace with a local HTTPS release service, where nothing outside the sandbox is touched.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCTL_BUILD_BENCH=OFF </dev/null
cmake --build "$build" -j"$(nproc)" --target zelkctl </dev/null
exec /usr/bin/python3 tests/e2e/demo.py --zelkctl "$build/src/zelkctl" </dev/null
