#!/bin/bash
# Proves the Ansible role and playbooks (ansible/) against a fleet of sandboxed devices (tests/fleet, as
# root): each device an end-to-end sandbox with its own sshd, reached from a controller network namespace
# over veth pairs; ansible-playbook runs there.
#
#   scripts/test-fleet.sh [ZELKCTL] [pytest arguments...]
#
# ZELKCTL defaults to the static amd64 program (build-static-amd64/zelkctl); its SHA-256 file is
# zelkctl.sha256 beside it, made by the test when missing. ZELK_FLEET_DEVICES sets the number of devices
# (default 8).
#
# What it needs and lacks is installed first (ansible-core, openssh-server, openssh-client, and Debian's ARA
# with what its offline client needs; no recommended packages). The openssh-server package's scripts would start the machine's own sshd: while apt runs, a
# temporary /usr/sbin/policy-rc.d (when the machine has none) forbids starting services, and it is removed
# afterwards. The fleet's sshd instances are the test's own, in the devices' namespaces.
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)
zelkctl=${1:-$src_dir/build-static-amd64/zelkctl}
(($# > 0)) && shift
if [[ ! -x $zelkctl ]]; then
  echo "test-fleet: no zelkctl program at $zelkctl (scripts/build-static.sh amd64 makes it)" >&2
  exit 2
fi

# Debian's ARA (python3-ara) records playbook runs; its offline client needs Django and the server's parts.
packages=(ansible-core openssh-server openssh-client python3-ara python3-django python3-djangorestframework
  python3-django-filters python3-django-cors-headers python3-django-health-check python3-tzlocal python3-whitenoise
  python3-dynaconf python3-ruamel.yaml python3-pygments)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "test-fleet: installing ${missing[*]}"
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# zelkctl test-fleet.sh: no service starts while it installs packages\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    made_policy=1
    trap '[[ $made_policy == 1 ]] && rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends \
    "${missing[@]}" </dev/null
  if ((made_policy)); then
    rm -f "$policy"
    made_policy=0
  fi
fi

ZELKCTL=$(realpath "$zelkctl")
export ZELKCTL PYTHONDONTWRITEBYTECODE=1
echo "test-fleet: ZELKCTL=$ZELKCTL, ${ZELK_FLEET_DEVICES:-8} devices"
cd "$src_dir/tests/fleet"
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" .
