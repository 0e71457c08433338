#!/bin/bash
# Builds the Debian packages (amd64, armhf) with lintian's check (scripts/package-deb.sh), then installs the
# armhf package with `apt-get install ./zelkctl_*_armhf.deb` into an armhf Debian 12 rootfs run through
# qemu-arm, where `zelkctl version` and `man -w zelkctl` must work. As root.
#
#   scripts/test-packages.sh [packages] [rootfs] [install]   the steps named (all three when none is), in order
#
# packages builds both packages; rootfs makes the armhf rootfs for the armhf package's dependencies (the
# package must exist); install installs the package into it. scripts/test.sh runs the steps apart, making the
# rootfs while it compiles. The armhf package is taken from $ARMHF_BUILD_DIR (default build-deb-armhf).
#
# The rootfs (minbase, man-db and the package's dependencies, made by mmdebstrap from the machine's own Debian
# mirrors, whichever format its apt sources are in) is cached as $ZELKCTL_CACHE/rootfs-armhf-<key> (default
# /var/cache/zelkctl), the key being a hash of the suite, mirrors and package list; each run installs into a
# throwaway overlay (or copy) of it.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${ZELKCTL_CACHE:-/var/cache/zelkctl}
armhf_build=${ARMHF_BUILD_DIR:-$PWD/build-deb-armhf}
t0=$(date +%s)
step() { echo "== test-packages: $* ($(($(date +%s) - t0)) s)"; }
steps=" ${*:-packages rootfs install} "
for s in $steps; do
  case $s in packages | rootfs | install) ;; *) echo "usage: $0 [packages] [rootfs] [install]" >&2; exit 2 ;; esac
done

if [[ $steps == *" packages "* ]]; then
  step "package amd64"
  ./scripts/package-deb.sh amd64 </dev/null
  step "package armhf"
  BUILD_DIR=$armhf_build ./scripts/package-deb.sh armhf </dev/null
fi
deb=$(ls "$armhf_build"/zelkctl_*_armhf.deb)

installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]; }
missing=()
for p in mmdebstrap arch-test qemu-user-static binfmt-support; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends \
    "${missing[@]}" </dev/null
fi
# The rootfs runs its ARM programs through binfmt_misc (mmdebstrap needs it too).
[[ -e /proc/sys/fs/binfmt_misc/register ]] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
[[ -e /proc/sys/fs/binfmt_misc/qemu-arm ]] || update-binfmts --enable qemu-arm

# --- The cached rootfs ------------------------------------------------------------------------------------
# Mirrors: the machine's own Debian mirrors, binary only, as one-line entries whatever the format of its apt
# sources (scripts/debian-mirrors.sh), so the same mirrors give the same key.
sources=$(./scripts/debian-mirrors.sh)
# The package's dependencies, without versions (the mirrors carry the versions the build used).
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//; /^$/d' | sort -u | paste -sd,)
include="man-db,$depends"
key=$(printf '%s\n' bookworm minbase "$include" "$sources" | sha256sum | cut -c1-12)
rootfs=$cache/rootfs-armhf-$key
if [[ $steps == *" rootfs "* && ! -f $rootfs.complete ]]; then
  step "making the armhf rootfs $rootfs (includes $include)"
  umount -R "$rootfs.tmp" 2>/dev/null || :
  rm -rf "$rootfs" "$rootfs.tmp"
  mkdir -p "$cache"
  printf '%s\n' "$sources" >"$cache/rootfs-armhf-$key.list"
  # In a mount namespace of its own, so an interrupted run leaves no mount behind in the cache.
  unshare --mount --propagation private -- mmdebstrap --quiet --arch=armhf --variant=minbase --include="$include" \
    --aptopt='Acquire::Retries "3"' bookworm "$rootfs.tmp" "$cache/rootfs-armhf-$key.list" </dev/null
  mv "$rootfs.tmp" "$rootfs"
  touch "$rootfs.complete"
fi

# --- Install the package into a throwaway copy ----------------------------------------------------------
if [[ $steps != *" install "* ]]; then
  step "done"
  exit 0
fi
[[ -f $rootfs.complete ]] || { echo "test-packages: no rootfs $rootfs (run the rootfs step first)" >&2; exit 1; }
step "apt-get install ./$(basename "$deb") in the armhf rootfs"
work=$(mktemp -d /tmp/zelkctl-rootfs.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/"
# A private mount namespace: every mount below goes away with it.
# shellcheck disable=SC2016 # the inner bash expands its own arguments ($1...) and variables
unshare --mount --propagation private -- bash -euo pipefail -c '
  rootfs=$1 work=$2 deb=$3
  mkdir -p "$work/upper" "$work/overlay" "$work/merged"
  if mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay" "$work/merged" 2>/dev/null; then
    echo "(overlay over the cached rootfs)"
  else
    echo "(no overlayfs here: copying the cached rootfs)"
    cp -a "$rootfs/." "$work/merged/"
  fi
  root=$work/merged
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  cp "$work/$deb" "$root/tmp/"
  uname -m
  # As an administrator would: the package file in the current directory, its dependencies already there.
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "cd /tmp && apt-get install -y ./$deb"
  echo "--- dpkg -L zelkctl"
  chroot "$root" dpkg -L zelkctl
  echo "--- zelkctl version (architecture $(chroot "$root" dpkg --print-architecture))"
  out=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/zelkctl version)
  echo "$out"
  [[ $out == v* ]]
  echo "--- man -w zelkctl"
  page=$(chroot "$root" man -w zelkctl)
  echo "$page"
  [[ $page == /usr/share/man/man8/zelkctl.8.gz ]]
  chroot "$root" file -b /usr/sbin/zelkctl
' rootfs "$rootfs" "$work" "$(basename "$deb")"
step "done"
