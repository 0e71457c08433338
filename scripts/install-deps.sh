#!/bin/sh
# Installs the Debian 12 packages that building, testing and the demo need. Quick when everything is
# already there: apt is only called for what is missing. Needs root; never reads standard input.
set -eu

packages="build-essential cmake ccache pkg-config ca-certificates file openssl iproute2 util-linux procps net-tools curl
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libarchive-dev zlib1g-dev libssl-dev
  libre2-dev libprotobuf-dev protobuf-compiler libpaho-mqttpp-dev libpaho-mqtt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy-16
  man-db mosquitto mosquitto-clients python3 python3-pytest python3-pytest-xdist python3-pexpect python3-cryptography python3-paho-mqtt tmux hyperfine"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing </dev/null
fi
