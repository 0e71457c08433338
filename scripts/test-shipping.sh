#!/bin/bash
# The two forms the tool ships in, built and proved (part of the test command; as root):
#   scripts/test-static.sh    the static programs for amd64 and armhf: no shared libraries, a SHA-256 sum that
#                             verifies and licence notices for every library inside, --help and version
#                             in an empty armhf chroot under qemu-arm, the end-to-end suite against amd64;
#   scripts/test-packages.sh  the Debian packages for amd64 and armhf (lintian without errors), and the armhf
#                             package installed with apt into an armhf Debian 12 rootfs.
# Dependencies built from source and the rootfs are cached under /var/cache/zelkctl, so a second run mostly
# rebuilds zelkctl itself (through ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
./scripts/test-static.sh </dev/null
t1=$(date +%s)
./scripts/test-packages.sh </dev/null
t2=$(date +%s)
echo "test-shipping: static programs $((t1 - t0)) s, packages and rootfs $((t2 - t1)) s, total $((t2 - t0)) s"
