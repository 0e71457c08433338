#!/bin/bash
# Prints the machine's Debian mirrors as one-line apt entries, one per mirror and suite, sorted:
#
#   deb http://deb.debian.org/debian/ bookworm main
#
# Whatever the format of apt's sources (one-line sources.list and sources.list.d/*.list, or deb822
# sources.list.d/*.sources): apt itself reads them (`apt-get indextargets`), so APT_CONFIG or Dir::Etc
# settings apply. Only binary entries whose Release file names Debian as its origin are taken, so apt must
# have fetched the lists once (apt-get update); source entries and other vendors' repositories are left out.
# Fails when no Debian mirror is found.
set -euo pipefail

# One line per index file apt knows: kind, identifier, origin, repository, suite, component.
# shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
entries=$(apt-get indextargets --format '$(TARGET_OF) $(IDENTIFIER) $(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)')
mirrors=$(awk '$1 == "deb" && $2 == "Packages" && $3 == "Debian" && NF == 6 { print $4, $5, $6 }' <<<"$entries" |
  LC_ALL=C sort -u |
  awk '{ key = $1 " " $2 } key != last { if (line) print line; line = "deb " key; last = key } { line = line " " $3 }
    END { if (line) print line }')
if [[ -z $mirrors ]]; then
  echo "debian-mirrors: apt knows no Debian mirror (no Release file with Origin: Debian; apt-get update?)" >&2
  exit 1
fi
echo "$mirrors"
