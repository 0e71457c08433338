#!/bin/bash
# The parts of a statically linked program that come from elsewhere, from the linker's map (-Map):
#
#   scripts/linked-parts.sh MAP OWN_DIR
#
# prints "<part>\t<archive>" for every library archive the linker took a member from, the archive's path
# resolved (relative paths against MAP's directory, where the link ran), sorted. Archives below OWN_DIR (the
# program's own libraries) are left out. scripts/build-static.sh writes the licence notices from this list.
# Fails on an archive this table does not know, so that nothing is linked in without its notice.
set -euo pipefail
map=$1 own=$(realpath -e "$2")

part_of() {
  case ${1##*/} in
    libc.a | libc_nonshared.a | libm.a | libm-*.a | libmvec.a | libpthread.a | libdl.a | librt.a | libresolv.a)
      echo "GNU C Library (glibc)" ;;
    libstdc++.a | libsupc++.a | libgcc.a | libgcc_eh.a | libatomic.a)
      echo "GCC runtime libraries (libstdc++, libgcc)" ;;
    libssl.a | libcrypto.a) echo "OpenSSL" ;;
    libz.a) echo "zlib" ;;
    libre2.a) echo "RE2" ;;
    libprotobuf.a) echo "Protocol Buffers (protobuf)" ;;
    libpaho-mqtt3as.a) echo "Eclipse Paho MQTT C client" ;;
    libpaho-mqttpp3.a) echo "Eclipse Paho MQTT C++ client" ;;
    libcurl.a) echo "curl (libcurl)" ;;
    libarchive.a) echo "libarchive" ;;
    *) return 1 ;;
  esac
}

# The "Archive member included to satisfy reference by file (symbol)" section: lines "ARCHIVE(MEMBER)", each
# maybe followed by the referring file, with the symbol on an indented line. It ends at the next line that
# starts otherwise.
archives=$(awk '/^Archive member included/ { on = 1; next }
  on && /^[^ \t]+\.a\(/ { sub(/\(.*/, ""); print; next }
  on && /^[^ \t]/ { exit }' "$map" | sort -u)
[[ -n $archives ]] || { echo "linked-parts: $map names no archive member" >&2; exit 1; }
cd "$(dirname "$map")"
out=""
while read -r path; do
  real=$(realpath -e "$path") || { echo "linked-parts: $map names $path, which is not there" >&2; exit 1; }
  [[ $real == "$own"/* ]] && continue
  part=$(part_of "$real") ||
    { echo "linked-parts: $real is linked in, but there is no licence notice for it" >&2; exit 1; }
  out+="$part"$'\t'"$real"$'\n'
done <<<"$archives"
printf '%s' "$out" | LC_ALL=C sort -u
