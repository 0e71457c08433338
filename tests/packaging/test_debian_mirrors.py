"""scripts/debian-mirrors.sh derives the Debian mirrors that scripts/test-packages.sh builds its rootfs from
(and keys its cache with). apt itself reads the sources here, pointed by APT_CONFIG at a directory of fake
sources and fetched lists: the same mirrors written in any format (one-line sources.list, one-line
sources.list.d/*.list, deb822 *.sources, or a mix) give the same lines; source entries, other vendors'
repositories and entries apt never fetched are left out."""

import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "debian-mirrors.sh"

RELEASE = "Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {suite}\nComponents: main contrib\n" \
          "Architectures: amd64\n"

# What apt has fetched: (repository without scheme, suite, origin, components).
FETCHED = [("mirror.test/debian", "bookworm", "Debian", ["main", "contrib"]),
           ("mirror.test/debian", "bookworm-updates", "Debian", ["main"]),
           ("mirror.test/debian-security", "bookworm-security", "Debian", ["main"]),
           ("vendor.test/apt", "bookworm", "Vendor", ["main"])]

EXPECTED = ("deb http://mirror.test/debian-security/ bookworm-security main\n"
            "deb http://mirror.test/debian/ bookworm contrib main\n"
            "deb http://mirror.test/debian/ bookworm-updates main\n")

ONE_LINE_DEBIAN = ("deb http://mirror.test/debian bookworm main contrib\n"
                   "deb http://mirror.test/debian bookworm-updates main\n")
ONE_LINE_SECURITY = "deb http://mirror.test/debian-security bookworm-security main\n"
# Entries every case adds and the result must not show.
ONE_LINE_OTHERS = ("deb-src http://mirror.test/debian bookworm main\n"
                   "deb http://vendor.test/apt bookworm main\n"
                   "deb http://never-fetched.test/debian bookworm main\n")
DEB822_DEBIAN = """Types: deb
# a comment between the fields
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.test/debian
Suites: bookworm
Components: contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
DEB822_SECURITY = """Types: deb deb-src
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main
"""
DEB822_OTHERS = """Types: deb-src
URIs: http://mirror.test/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://vendor.test/apt http://never-fetched.test/debian
Suites: bookworm
Components: main
"""

# sources.list, then the files of sources.list.d.
CASES = {
    "deb822 in sources.list.d": (None, {"debian.sources": DEB822_DEBIAN + "\n" + DEB822_SECURITY,
                                         "others.sources": DEB822_OTHERS}),
    "one-line sources.list only": (ONE_LINE_DEBIAN + ONE_LINE_SECURITY + ONE_LINE_OTHERS, {}),
    "one-line in sources.list.d": ("", {"debian.list": ONE_LINE_DEBIAN, "security.list": ONE_LINE_SECURITY,
                                        "others.list": ONE_LINE_OTHERS}),
    "one-line and deb822 mixed": (ONE_LINE_DEBIAN + ONE_LINE_OTHERS, {"security.sources": DEB822_SECURITY}),
}


def apt_root(tmp_path, sources_list, parts, fetched=FETCHED):
    lists = tmp_path / "lists"
    (lists / "partial").mkdir(parents=True)
    for repo, suite, origin, components in fetched:
        stem = f"{repo.replace('/', '_')}_dists_{suite}"
        (lists / f"{stem}_InRelease").write_text(RELEASE.format(origin=origin, suite=suite))
        for component in components:
            (lists / f"{stem}_{component}_binary-amd64_Packages").write_text("")
            (lists / f"{stem}_{component}_source_Sources").write_text("")
    etc = tmp_path / "etc"
    (etc / "sources.list.d").mkdir(parents=True)
    if sources_list is not None:
        (etc / "sources.list").write_text(sources_list)
    for name, text in parts.items():
        (etc / "sources.list.d" / name).write_text(text)
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::Etc::sourcelist "{etc}/sources.list";\nDir::Etc::sourceparts "{etc}/sources.list.d";\n'
                      f'Dir::State::Lists "{lists}";\nAPT::Architecture "amd64";\n'
                      'APT::Architectures { "amd64"; };\n')
    return config


def mirrors(config):
    return subprocess.run([str(SCRIPT)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "APT_CONFIG": str(config), "LC_ALL": "C"})


@pytest.mark.parametrize("case", CASES)
def test_the_same_mirrors_in_any_format(tmp_path, case):
    done = mirrors(apt_root(tmp_path, *CASES[case]))
    assert done.returncode == 0, done.stderr
    assert done.stdout == EXPECTED


def test_no_debian_mirror_fails(tmp_path):
    done = mirrors(apt_root(tmp_path, None, {"others.sources": DEB822_OTHERS}))
    assert done.returncode == 1
    assert done.stdout == ""
    assert "apt knows no Debian mirror" in done.stderr
