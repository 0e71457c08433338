#!/bin/sh
# Installs the Debian 12 packages that building, testing and the demo need. Quick when everything is
# already there: apt is only called for what is missing. Needs root; never reads standard input.
#
#   scripts/install-deps.sh           what the native build, its tests, lint and the demo need
#   scripts/install-deps.sh --all     also what every other step of the test command needs (the armhf
#                                     cross-build and qemu, clang's fuzzing runtime, the static builds'
#                                     autotools, lintian, mmdebstrap), with the armhf architecture added
#                                     first: one `apt-get update`, one install
# The machine's apt sources are left as they are: the static builds fetch Debian's source packages through
# an apt configuration of their own (scripts/build-static.sh).
# The scripts of those steps check and install their own packages too, so each still works alone.
set -eu

base="build-essential cmake ccache pkg-config ca-certificates file openssl iproute2 util-linux procps net-tools curl
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libarchive-dev zlib1g-dev libssl-dev
  libre2-dev libprotobuf-dev protobuf-compiler libpaho-mqttpp-dev libpaho-mqtt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy-16 clang-16 shellcheck
  man-db mosquitto mosquitto-clients python3 python3-pytest python3-pytest-xdist python3-pexpect python3-cryptography python3-paho-mqtt python3-seccomp strace tmux hyperfine"
# build-armhf.sh, package-deb.sh armhf, build-static.sh, fuzz.sh, test-static.sh, test-packages.sh and
# test-fleet.sh (whose sshd instances are its own: see there how the package's own is kept from starting).
others="make dpkg-dev autoconf automake libtool crossbuild-essential-armhf qemu-user-static binfmt-support
  libclang-rt-16-dev lintian mmdebstrap arch-test ansible-core openssh-server openssh-client
  python3-ara python3-django python3-djangorestframework python3-django-filters python3-django-cors-headers
  python3-django-health-check python3-tzlocal python3-whitenoise python3-dynaconf python3-ruamel.yaml python3-pygments"
armhf="libc6-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev libarchive-dev zlib1g-dev libssl-dev libre2-dev
  libprotobuf-dev libpaho-mqttpp-dev libpaho-mqtt-dev libgtest-dev libgmock-dev libbenchmark-dev"

mode=${1:-}
case $mode in
  "" | --all) ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo -n "$@"
  else echo "install-deps: this needs root: $*" >&2; exit 1; fi
}
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@" </dev/null; }

update=0
wanted=$base
if [ "$mode" = --all ]; then
  wanted="$wanted $others"
  for p in $armhf; do wanted="$wanted $p:armhf"; done
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "install-deps: adding the armhf architecture"
    as_root dpkg --add-architecture armhf
    update=1
  fi
fi

# What is not installed, asked of dpkg once: a name without an architecture means the machine's own (or all).
# shellcheck disable=SC2086
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' $wanted 2>/dev/null |
  awk -v native="$(dpkg --print-architecture)" -v wanted="$wanted" '
    $1 == "ii" { installed[$2] = 1 }
    END {
      n = split(wanted, w, /[ \t\n]+/)
      for (i = 1; i <= n; i++) {
        p = w[i]
        if (p == "" || installed[p] || (p !~ /:/ && (installed[p ":" native] || installed[p ":all"]))) continue
        printf " %s", p
      }
    }' || :)

if [ -n "$missing" ] || [ $update = 1 ]; then
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  apt_get update
fi
if [ -n "$missing" ]; then
  echo "installing:$missing"
  # openssh-server's scripts would start the machine's own sshd (the fleet test runs sshd instances of its
  # own): while apt runs, a temporary policy-rc.d, when the machine has none, forbids starting services.
  case "$missing " in
    *" openssh-server "* | *" openssh-server:"*)
      if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\n# zelkctl install-deps.sh: no service starts while it installs packages\nexit 101\n' |
          as_root tee /usr/sbin/policy-rc.d >/dev/null
        as_root chmod 0755 /usr/sbin/policy-rc.d
        trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
      fi ;;
  esac
  # shellcheck disable=SC2086
  apt_get install -y --no-install-recommends $missing
fi
