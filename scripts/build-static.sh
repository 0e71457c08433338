#!/bin/bash
# Builds a self-contained static zelkctl (no NEEDED entries, glibc included) for a Debian architecture:
#
#   scripts/build-static.sh amd64|armhf|arm64 [--deps-only|--sources-only]
#
# Result: $BUILD_DIR/zelkctl (stripped; BUILD_DIR defaults to build-static-ARCH in the checkout), shipped with
# $BUILD_DIR/zelkctl.LICENSES (the licences of everything linked into it, from Debian's copyright files) and
# $BUILD_DIR/zelkctl.sha256 (`sha256sum -c zelkctl.sha256` there checks it); the unstripped program is
# $BUILD_DIR/src/zelkctl, its link map $BUILD_DIR/src/zelkctl.map. With PROBE=1 the end-to-end test probe is built too
# ($BUILD_DIR/tests/e2e/zelkctl_probe).
#
# OpenSSL, zlib, RE2, protobuf and the Paho C client come from Debian's static archives; spdlog and fmt are used
# header-only. libcurl, libarchive and the Paho C++ client are built from Debian's own source packages (same
# versions as the installed -dev packages, with Debian's patch series applied) with only what the tool uses,
# and cached under $ZELKCTL_CACHE (default /var/cache/zelkctl) as <arch>/<lib>-<version>-<options hash>, so a
# second run only builds zelkctl itself (--deps-only: only those libraries, into the cache; --sources-only: only
# their source packages, into $ZELKCTL_CACHE/sources). Nothing but Debian packages and source packages is
# downloaded, and the machine's apt configuration is left as it is (see "Debian source packages" below).
# Needs root (or sudo). JOBS defaults to 2.
set -euo pipefail

arch=${1:-}
deps_only=0 sources_only=0
case ${2:-} in
  "") ;;
  --deps-only) deps_only=1 ;;
  --sources-only) sources_only=1 ;;
  *) arch=usage ;;
esac
src_dir=$(cd "$(dirname "$0")/.." && pwd)
case $arch in
  amd64) triplet=x86_64-linux-gnu toolchain="" cross_pkgs=() ;;
  armhf) triplet=arm-linux-gnueabihf toolchain=$src_dir/cmake/armhf-toolchain.cmake
    cross_pkgs=(crossbuild-essential-armhf qemu-user-static) ;;
  arm64) triplet=aarch64-linux-gnu toolchain=$src_dir/cmake/arm64-toolchain.cmake
    cross_pkgs=(crossbuild-essential-arm64 qemu-user-static) ;;
  *) echo "usage: $0 amd64|armhf|arm64 [--deps-only|--sources-only]" >&2; exit 2 ;;
esac
build_dir=${BUILD_DIR:-$src_dir/build-static-$arch}
cache=${ZELKCTL_CACHE:-/var/cache/zelkctl}
jobs=${JOBS:-2}
start=$(date +%s.%N)
log() { echo "build-static[$arch]: $*"; }

as_root() {
  if [[ $(id -u) == 0 ]]; then "$@"
  elif command -v sudo >/dev/null; then sudo -n "$@"
  else echo "build-static: this needs root: $*" >&2; exit 1; fi
}
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@" </dev/null; }
installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]; }

# --- Packages --------------------------------------------------------------------------------------------
host_pkgs=(build-essential cmake ccache make pkg-config file dpkg-dev autoconf automake libtool
  protobuf-compiler nlohmann-json3-dev "${cross_pkgs[@]}")
target_pkgs=(libc6-dev libssl-dev zlib1g-dev libre2-dev libprotobuf-dev libpaho-mqtt-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libarchive-dev libpaho-mqttpp-dev libgtest-dev libgmock-dev)
wanted=("${host_pkgs[@]}")
for p in "${target_pkgs[@]}"; do wanted+=("$p:$arch"); done
missing=()
for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  if [[ $arch != $(dpkg --print-architecture) ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
  fi
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

# --- Debian source packages ------------------------------------------------------------------------------
# `apt-get source` runs on an apt configuration of its own under $cache/apt-source, so the machine's apt
# sources, lists and caches stay as they are: its sources list holds a deb-src twin of every Debian mirror the
# machine installs from (scripts/debian-mirrors.sh; signed by Debian's archive keys), so the source fetched is
# that of exactly the binary packages installed; its lists and package caches are its own. None of the
# machine's apt.conf.d is read (its update hooks would refresh the machine's own catalogues): only the
# machine's download settings (Acquire::*, proxies among them) are carried over.
as_root mkdir -p "$cache/sources" "$cache/$arch"
apt_dir=$cache/apt-source
apt_source() { as_root env APT_CONFIG="$apt_dir/apt.conf" DEBIAN_FRONTEND=noninteractive apt-get -q "$@" </dev/null; }
# Writes the private configuration (a run that finds it unchanged keeps its lists); updates its lists when
# they are missing, older than the machine's or made from other mirrors, or when asked (update=1). Runs in
# fetch_source's subshell: the umask is that subshell's. Root reads all of it as configuration: no one else
# may write it; apt.conf, which may hold a proxy's password, is root's only.
private_apt() {
  local update=${1:-0} sources keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed=""
  umask 022
  [[ -f $keyring ]] && signed="[signed-by=$keyring] "
  sources=$("$src_dir/scripts/debian-mirrors.sh" | sed "s|^deb |deb-src $signed|")
  mkdir -p "$apt_dir/apt.conf.d" "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache"
  rm -f "$apt_dir/apt.conf.new"
  (
    umask 077
    {
      printf 'Dir::Etc::main "%s";\nDir::Etc::parts "%s";\n' "$apt_dir/empty.conf" "$apt_dir/apt.conf.d"
      printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$apt_dir/sources.list" \
        "$apt_dir/sources.list.d"
      printf 'Dir::State::lists "%s";\nDir::Cache "%s";\n' "$apt_dir/lists" "$apt_dir/cache"
      apt-config dump Acquire
    } >"$apt_dir/apt.conf.new"
  )
  : >"$apt_dir/empty.conf"
  mv "$apt_dir/apt.conf.new" "$apt_dir/apt.conf"
  if [[ $(cat "$apt_dir/sources.list" 2>/dev/null) != "$sources" ]]; then
    printf '%s\n' "$sources" >"$apt_dir/sources.list"
    update=1
  fi
  [[ -f $apt_dir/updated && $apt_dir/updated -nt /var/lib/apt/lists ]] || update=1
  if ((update)); then
    log "updating the source package lists ($apt_dir)" >&2
    rm -f "$apt_dir/updated"
    apt_source update >&2
    touch "$apt_dir/updated"
  fi
}

# The source of a binary package's installed version: "name version".
source_of() { dpkg-query -W -f='${source:Package} ${source:Version}' "$1:$arch"; }

# The .dsc of a source package in the cache (fetched the first time; with the lists updated once more when
# they do not have that version yet).
fetch_source() {
  local name=$1 version=$2
  local dsc="$cache/sources/${name}_${version#*:}.dsc"
  # Under a lock: the builds for two architectures may fetch the same source package at the same time.
  (
    flock 8
    if [[ ! -f $dsc ]]; then
      log "fetching source package $name $version" >&2
      private_apt
      cd "$cache/sources"
      chown _apt: . 2>/dev/null || :
      apt_source source --download-only "$name=$version" >&2 || {
        private_apt 1
        apt_source source --download-only "$name=$version" >&2
      }
    fi
  ) 8>"$cache/sources/.fetch.lock"
  echo "$dsc"
}

# Extracts a source package into $3 with Debian's patch series applied, except the patches named after it
# (curl's series ends with the patches that make its GnuTLS and NSS flavours; Debian's OpenSSL flavour is
# built without them).
unpack() {
  local name=$1 version=$2 dest=$3
  shift 3
  local dsc
  dsc=$(fetch_source "$name" "$version")
  dpkg-source --skip-patches -x "$dsc" "$dest" >/dev/null
  local patch
  while read -r patch; do
    [[ -z $patch || $patch == \#* ]] && continue
    local skip=0 s
    for s in "$@"; do [[ $patch == "$s" ]] && skip=1; done
    if ((skip)); then log "$name: leaving out $patch"; continue; fi
    patch -d "$dest" -p1 -s -f <"$dest/debian/patches/$patch"
  done < <(sed 's/[[:space:]]*#.*//' "$dest/debian/patches/series" 2>/dev/null || :)
}

# Compilers and flags for the dependencies. Debian's hardening flags, no debug information.
if [[ $arch == $(dpkg --print-architecture) ]]; then
  cc=gcc host_flag=()
else
  cc=$triplet-gcc host_flag=(--host="$triplet")
fi
dep_cflags="-O2 -fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections"
cmake_cross=()
[[ -n $toolchain ]] && cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
export PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig PKG_CONFIG_PATH=""
compiler_id=$($cc --version | head -1)

# Builds one dependency into its cache prefix unless it is there already; prints the prefix.
#   cached LIB BINARY-PACKAGE RECIPE-FUNCTION OPTIONS...
cached() {
  local lib=$1 pkg=$2 recipe=$3
  shift 3
  local name version
  read -r name version < <(source_of "$pkg")
  local key
  key=$(printf '%s\n' "$arch" "$compiler_id" "$dep_cflags" "$@" \
    "$(dpkg-query -W -f='${Version}' "libssl-dev:$arch" "zlib1g-dev:$arch" "libpaho-mqtt-dev:$arch")" |
    sha256sum | cut -c1-12)
  local prefix="$cache/$arch/$lib-${version//[:~]/_}-$key"
  if [[ ! -f $prefix/.complete ]]; then
    (
      flock 9
      [[ -f $prefix/.complete ]] && exit 0
      local t0 work
      t0=$(date +%s)
      work=$(mktemp -d "$cache/$arch/.build-$lib.XXXXXX")
      trap 'rm -rf "$work"' EXIT
      log "building $lib $version from Debian's source (options: $*)" >&2
      local skip_patches
      read -ra skip_patches <<<"${SKIP_PATCHES:-}"
      unpack "$name" "$version" "$work/src" "${skip_patches[@]}" >&2
      rm -rf "$prefix"
      "$recipe" "$work/src" "$work/prefix" "$@" >"$work/build.log" 2>&1 || {
        tail -40 "$work/build.log" >&2
        echo "build-static: building $lib failed" >&2
        exit 1
      }
      printf '%s\n' "$lib $version" "options: $*" "compiler: $compiler_id" "cflags: $dep_cflags" \
        >"$work/prefix/BUILD-INFO"
      cp "$work/build.log" "$work/prefix/build.log"
      mv "$work/prefix" "$prefix"
      touch "$prefix/.complete"
      log "$lib built in $(($(date +%s) - t0)) s" >&2
    ) 9>"$cache/$arch/.$lib.lock"
  fi
  echo "$prefix"
}

build_curl() {
  local src=$1 prefix=$2
  shift 2
  cd "$src"
  autoreconf -fi
  ./configure "${host_flag[@]}" CC="$cc" CFLAGS="$dep_cflags" --prefix="$prefix" "$@"
  make -C lib -j"$jobs"
  make -C lib install
  make -C include install
  install -D -m 0644 libcurl.pc "$prefix/lib/pkgconfig/libcurl.pc"
}

build_libarchive() {
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$src/_build" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$dep_cflags" \
    "$@"
  cmake --build "$src/_build" -j"$jobs" --target archive_static
  install -D -m 0644 "$src/_build/libarchive/libarchive.a" "$prefix/lib/libarchive.a"
  install -D -m 0644 -t "$prefix/include" "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h"
}

build_paho_cpp() {
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$src/_build" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$dep_cflags" -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" "$@"
  cmake --build "$src/_build" -j"$jobs" --target paho-mqttpp3-static
  install -D -m 0644 "$src/_build/src/libpaho-mqttpp3.a" "$prefix/lib/libpaho-mqttpp3.a"
  install -d "$prefix/include/mqtt"
  install -m 0644 -t "$prefix/include/mqtt" "$src"/src/mqtt/*.h
}

# libcurl: HTTP and HTTPS through OpenSSL (with Debian's certificate bundle and directory), proxies, gzip
# content encoding through zlib, the threaded resolver. No other protocol, TLS library or compression, and
# none of IDN, PSL, HTTP/2, SSH, RTMP, GSSAPI or LDAP.
curl_options=(--disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --with-zlib --enable-threaded-resolver --enable-proxy
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
  --without-libidn2 --without-libpsl --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-brotli
  --without-zstd --without-libssh2 --without-libssh --without-librtmp --without-gssapi --without-hyper
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3
  --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-ftp --disable-file
  --disable-manual --disable-docs --disable-ntlm-wb --disable-unix-sockets)
# libarchive: the library only, reading and writing tar (the zlib filter for .tar.gz); no other compression,
# no crypto, no ACLs or extended attributes, no iconv, no XML (so no xar format).
archive_options=(-DBUILD_SHARED_LIBS=OFF -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF
  -DENABLE_UNZIP=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
  -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_LZMA=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF
  -DENABLE_ZSTD=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_CNG=OFF -DENABLE_ZLIB=ON -DENABLE_WERROR=OFF)
# Paho C++: the static library only, with TLS, on top of Debian's libpaho-mqtt3as.
paho_options=(-DPAHO_BUILD_STATIC=ON -DPAHO_BUILD_SHARED=OFF -DPAHO_WITH_SSL=ON -DPAHO_BUILD_SAMPLES=OFF
  -DPAHO_BUILD_DOCUMENTATION=OFF -DPAHO_BUILD_TESTS=OFF)

if ((sources_only)); then
  for pkg in libcurl4-openssl-dev libarchive-dev libpaho-mqttpp-dev; do
    read -r name version <<<"$(source_of "$pkg")"
    log "source of $pkg: $(fetch_source "$name" "$version")"
  done
  exit 0
fi
curl_prefix=$(SKIP_PATCHES="90_gnutls.patch 99_nss.patch" cached curl libcurl4-openssl-dev build_curl "${curl_options[@]}")
archive_prefix=$(cached libarchive libarchive-dev build_libarchive "${archive_options[@]}")
paho_prefix=$(cached paho-cpp libpaho-mqttpp-dev build_paho_cpp "${paho_options[@]}")
if ((deps_only)); then
  log "libraries ready: $curl_prefix $archive_prefix $paho_prefix"
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "build-static: libraries done in %.1f s\n", b - a }'
  exit 0
fi

# --- zelkctl itself --------------------------------------------------------------------------------------
export CCACHE_BASEDIR=$src_dir CCACHE_NOHASHDIR=1
tests=OFF targets=(zelkctl)
if [[ ${PROBE:-0} == 1 ]]; then tests=ON targets+=(zelkctl_probe); fi
mkdir -p "$build_dir"
# -O2 rather than Release's -O3: smaller code, a quicker build, and start-up does not feel the difference.
cmake -S "$src_dir" -B "$build_dir" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DZELKCTL_STATIC=ON \
  -DZELKCTL_STATIC_PREFIX="$curl_prefix;$archive_prefix;$paho_prefix" -DZELKCTL_BUILD_BENCH=OFF \
  -DZELKCTL_BUILD_TESTS=$tests </dev/null >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}" </dev/null

strip_tool="strip"
[[ $arch != $(dpkg --print-architecture) ]] && strip_tool=$triplet-strip
$strip_tool -s -o "$build_dir/zelkctl" "$build_dir/src/zelkctl"
if readelf -d "$build_dir/zelkctl" | grep -q NEEDED || ! file -b "$build_dir/zelkctl" | grep -Eq 'static(-pie|ally)? linked'; then
  echo "build-static: $build_dir/zelkctl is not self-contained:" >&2
  file -b "$build_dir/zelkctl" >&2
  readelf -d "$build_dir/zelkctl" >&2
  exit 1
fi
log "$(file -b "$build_dir/zelkctl" | cut -d, -f1-2), $(stat -c %s "$build_dir/zelkctl") bytes stripped: $build_dir/zelkctl"

# --- Licence notices and checksum ------------------------------------------------------------------------
# zelkctl.LICENSES: zelkctl's own copyright file, then, for every part of the program that comes from
# elsewhere, the Debian copyright file of the package it was built from. The parts are the archives the
# linker took members from (scripts/linked-parts.sh reads them from the link map; it fails on an archive it
# has no part for) and the libraries whose code comes in through their headers.

# write_notices MAP OUTPUT
write_notices() {
  local map=$1 out=$2 notes
  rm -rf "$build_dir"/.notices.* # left by a run that failed here
  notes=$(mktemp -d "$build_dir/.notices.XXXXXX")
  # Per part: its archives, where it came from, which copyright file, and that file's path here.
  declare -A archives=() origin=() named=() text=()
  # Archives from the prefixes built above come from Debian source packages: their debian/copyright.
  declare -A built_from=(["$curl_prefix"]=libcurl4-openssl-dev ["$archive_prefix"]=libarchive-dev
    ["$paho_prefix"]=libpaho-mqttpp-dev)
  from_source() {
    local part=$1 name version
    [[ -z ${text[$part]:-} ]] || return 0
    read -r name version <<<"$(source_of "$2")"
    dpkg-source --skip-patches -x "$(fetch_source "$name" "$version")" "$notes/$name" >/dev/null
    origin[$part]="Debian source package $name $version, built by scripts/build-static.sh"
    named[$part]="debian/copyright of the source package $name $version"
    text[$part]=$notes/$name/debian/copyright
  }
  # Everything else comes from an installed package: its /usr/share/doc/<package>/copyright.
  from_package() {
    local part=$1 pkg=$2 src
    src=$(dpkg-query -W -f='${Package} ${Version} (source ${source:Package})' "$pkg")
    [[ ${origin[$part]:-} == *"$src"* ]] && return 0
    origin[$part]+="${origin[$part]:+; }Debian package $src"
    local file=/usr/share/doc/${pkg%%:*}/copyright real
    real=$(realpath -e "$file") || { echo "build-static: $pkg has no $file" >&2; return 1; }
    # Two packages of one source (libgcc-12-dev, libstdc++-12-dev) share one copyright file.
    [[ " ${text[$part]:-} " == *" $real "* ]] && return 0
    named[$part]+="${named[$part]:+, }$file"
    text[$part]+=" $real"
  }
  local parts real part prefix pkg
  parts=$("$src_dir/scripts/linked-parts.sh" "$map" "$build_dir")
  while IFS=$'\t' read -r part real; do
    archives[$part]+=" ${real##*/}"
    for prefix in "${!built_from[@]}"; do
      if [[ $real == "$prefix"/* ]]; then
        from_source "$part" "${built_from[$prefix]}"
        continue 2
      fi
    done
    pkg=$(dpkg-query -S "$real" 2>/dev/null | head -1 | cut -d: -f1) || :
    [[ -n $pkg ]] || { echo "build-static: no installed Debian package holds $real" >&2; return 1; }
    [[ $pkg == *-cross ]] || pkg=$pkg:$arch
    from_package "$part" "$pkg"
  done <<<"$parts"
  # Libraries whose code reaches the program through their headers: fmt, spdlog and nlohmann-json always;
  # Paho C++ through its inline and template code (mqtt::exception, mqtt::token) even when the linker takes
  # nothing from its archive.
  local headers=" none (headers only: their code is compiled into zelkctl's own objects)"
  part="Eclipse Paho MQTT C++ client"
  if [[ -z ${archives[$part]:-} ]]; then
    archives[$part]=$headers
    from_source "$part" libpaho-mqttpp-dev
  fi
  archives[fmt]=$headers
  from_package fmt "libfmt-dev:$arch"
  archives[spdlog]=$headers
  from_package spdlog "libspdlog-dev:$arch"
  part="JSON for Modern C++ (nlohmann-json)"
  archives[$part]=$headers
  from_package "$part" nlohmann-json3-dev

  local version rule="================================================================================"
  version=$(sed -n 's/^project(zelkctl VERSION \([0-9.]*\).*/\1/p' "$src_dir/CMakeLists.txt")
  {
    echo "Licences of the software in zelkctl $version, the static program for $arch"
    echo
    echo "This program is zelkctl with the parts below linked into it. A section for each follows: the"
    echo "Debian copyright file of the package it was built from, as Debian ships it."
    echo
    echo "  zelkctl"
    printf '  %s\n' "${!archives[@]}" | LC_ALL=C sort
    printf '\n%s\nSection: zelkctl\nCopyright file: packaging/copyright\n%s\n' "$rule" "$rule"
    cat "$src_dir/packaging/copyright"
    while read -r part; do
      printf '\n%s\nSection: %s\nFrom: %s\nLinked from:%s\nCopyright file: %s\n%s\n' "$rule" "$part" \
        "${origin[$part]}" "${archives[$part]}" "${named[$part]}" "$rule"
      local f
      for f in ${text[$part]}; do cat "$f"; done
    done < <(printf '%s\n' "${!archives[@]}" | LC_ALL=C sort)
  } >"$out.tmp"
  mv "$out.tmp" "$out"
  rm -rf "$notes"
}
write_notices "$build_dir/src/zelkctl.map" "$build_dir/zelkctl.LICENSES"
# zelkctl.sha256 in sha256sum's format: `sha256sum -c zelkctl.sha256` in the build directory checks it.
(cd "$build_dir" && sha256sum zelkctl >zelkctl.sha256)
log "licence notices: $build_dir/zelkctl.LICENSES ($(grep -c '^Section: ' "$build_dir/zelkctl.LICENSES") sections)"
log "SHA-256: $build_dir/zelkctl.sha256 ($(cut -c1-16 "$build_dir/zelkctl.sha256")...)"
awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "build-static: done in %.1f s\n", b - a }'
