#!/bin/bash
# Builds the self-contained static programs and proves them (as root):
#   1. scripts/build-static.sh for amd64 (with the end-to-end probe) and armhf, each program with a SHA-256
#      sum that verifies and licence notices with a section for zelkctl and every library linked in;
#   2. the armhf program runs `--help` and `version` under qemu-arm in an otherwise empty chroot: only the
#      program, a CA bundle, resolv.conf, hosts and /tmp;
#   3. the whole end-to-end suite runs against the static amd64 program (scripts/e2e.sh).
#
#   scripts/test-static.sh [build] [chroot] [e2e]     the steps named (all three when none is), in that order
# SKIP_E2E=1 leaves out step 3. scripts/test.sh runs the steps apart, to overlap them with other work.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
step() { echo "== test-static: $* ($(($(date +%s) - t0)) s)"; }
steps=" ${*:-build chroot e2e} "
for s in $steps; do
  case $s in build | chroot | e2e) ;; *) echo "usage: $0 [build] [chroot] [e2e]" >&2; exit 2 ;; esac
done

# What ships beside a program: its sum verifies, and its licence notices hold a section with text for
# zelkctl and for every library in it.
bundled=("zelkctl" "GNU C Library (glibc)" "GCC runtime libraries (libstdc++, libgcc)" "OpenSSL" "zlib" "RE2"
  "Protocol Buffers (protobuf)" "curl (libcurl)" "libarchive" "Eclipse Paho MQTT C client"
  "Eclipse Paho MQTT C++ client" "fmt" "spdlog" "JSON for Modern C++ (nlohmann-json)")
check_shipped() {
  local dir=$1 part
  (cd "$dir" && sha256sum --quiet --strict -c zelkctl.sha256) ||
    { echo "test-static: $dir/zelkctl.sha256 does not verify" >&2; exit 1; }
  [[ $(<"$dir/zelkctl.sha256") =~ ^[0-9a-f]{64}\ \ zelkctl$ ]] ||
    { echo "test-static: $dir/zelkctl.sha256 is not one 'HEX  zelkctl' line" >&2; exit 1; }
  for part in "${bundled[@]}"; do
    # The section's header block (5 lines at most, between two rules), then the copyright text.
    awk -v part="Section: $part" '$0 == part { on = 1; next }
      on && /^====/ { body = 1; next } body && /^====/ { exit } body && /[A-Za-z]/ { n++ }
      END { exit !(n >= 3) }' "$dir/zelkctl.LICENSES" ||
      { echo "test-static: $dir/zelkctl.LICENSES has no section with text for $part" >&2; exit 1; }
  done
  local sections
  sections=$(grep -c '^Section: ' "$dir/zelkctl.LICENSES")
  ((sections == ${#bundled[@]})) ||
    { echo "test-static: $dir/zelkctl.LICENSES has $sections sections, ${#bundled[@]} expected:" >&2
      grep '^Section: ' "$dir/zelkctl.LICENSES" >&2; exit 1; }
  echo "  $dir: zelkctl.sha256 verifies, zelkctl.LICENSES has its $sections sections"
}

if [[ $steps == *" build "* ]]; then
  step "static amd64"
  PROBE=1 ./scripts/build-static.sh amd64 </dev/null
  check_shipped build-static-amd64
  step "static armhf"
  ./scripts/build-static.sh armhf </dev/null
  check_shipped build-static-armhf
fi

# --- The armhf program in an empty chroot -----------------------------------------------------------------
# The kernel runs ARM programs through qemu-arm when binfmt_misc knows it (with the F flag the emulator needs
# no copy inside the chroot); otherwise the emulator is put into the chroot and named explicitly.
enable_qemu_binfmt() {
  [[ -e /proc/sys/fs/binfmt_misc/register ]] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || return 1
  if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]]; then
    update-binfmts --enable qemu-arm >/dev/null 2>&1 || return 1
  fi
  grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-arm && grep -q '^flags: .*F' /proc/sys/fs/binfmt_misc/qemu-arm
}

if [[ $steps == *" chroot "* ]]; then
  step "armhf program in an empty chroot"
  check_shipped build-static-armhf
  root=$(mktemp -d /tmp/zelkctl-chroot.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  install -m 0755 build-static-armhf/zelkctl "$root/zelkctl"
  install -D -m 0644 /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
  printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
  install -d -m 1777 "$root/tmp"
  runner=()
  if ! enable_qemu_binfmt; then
    echo "test-static: binfmt_misc has no qemu-arm: the emulator goes into the chroot as /qemu-arm-static"
    install -m 0755 /usr/bin/qemu-arm-static "$root/qemu-arm-static"
    runner=(/qemu-arm-static)
  fi
  echo "chroot contents:"
  (cd "$root" && find . -mindepth 1 | sort | sed 's/^/  /')
  help=$(chroot "$root" "${runner[@]}" /zelkctl --help)
  grep -q '^usage: zelkctl <Command>' <<<"$help" || { echo "$help"; echo "test-static: unexpected --help" >&2; exit 1; }
  echo "  --help: $(wc -l <<<"$help") lines, status 0"
  version=$(chroot "$root" "${runner[@]}" /zelkctl version)
  [[ $version == "v$(sed -n 's/^project(zelkctl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ]] ||
    { echo "test-static: unexpected version output: $version" >&2; exit 1; }
  echo "  version: $version, status 0"
  file -b build-static-armhf/zelkctl
fi

# --- The whole end-to-end suite against the static amd64 program -------------------------------------------
if [[ $steps == *" e2e "* && ${SKIP_E2E:-0} != 1 ]]; then
  step "end-to-end suite against the static amd64 program"
  ./scripts/e2e.sh build-static-amd64/src/zelkctl build-static-amd64/tests/e2e/zelkctl_probe </dev/null
fi
step "done"
