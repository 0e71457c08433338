#!/bin/sh
# Runs the end-to-end suite (tests/e2e, as root in namespace sandboxes) against any zelkctl program:
#
#   scripts/e2e.sh ZELKCTL [PROBE] [pytest arguments...]
#
# PROBE is the test probe (zelkctl_probe) built from the same sources; it defaults to $ZELKCTL_PROBE, then
# to the probe of the static amd64 build and of the test build. The platform hosts default to the
# deployment values (set ZELK_*_HOST when the program was built with others). Every test has a sandbox of its
# own and most of a test is waiting, so the suite runs on $ZELK_E2E_WORKERS parallel workers (pytest-xdist,
# default 4, as the suite registered with ctest); `-n 0` among the pytest arguments runs it in this process.
set -eu
src_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 ZELKCTL [PROBE] [pytest arguments...]" >&2
  exit 2
fi
ZELKCTL=$(realpath "$1")
shift
probe=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  probe=$1
  shift
fi
for candidate in "$probe" "${ZELKCTL_PROBE:-}" "$src_dir/build-static-amd64/tests/e2e/zelkctl_probe" \
  "$src_dir/build-test/tests/e2e/zelkctl_probe"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    probe=$candidate
    break
  fi
done
if [ -z "$probe" ] || [ ! -x "$probe" ]; then
  echo "e2e: no test probe: give one, or build it (PROBE=1 scripts/build-static.sh amd64)" >&2
  exit 2
fi
ZELKCTL_PROBE=$(realpath "$probe")
export ZELKCTL ZELKCTL_PROBE PYTHONDONTWRITEBYTECODE=1
echo "e2e: ZELKCTL=$ZELKCTL ZELKCTL_PROBE=$ZELKCTL_PROBE"
cd "$src_dir/tests/e2e"
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "${ZELK_E2E_WORKERS:-4}" "$@" .
