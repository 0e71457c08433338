"""The example inventory of the Ansible role names the Debian package this build makes: the same version."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_the_example_package_is_this_versions():
    version = re.search(r"project\(zelkctl VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    example = (REPO / "ansible/inventory/group_vars/zelk_devices/main.yml").read_text()
    named = re.findall(r"zelkctl_([0-9][^_]*)_(\w+)\.deb", example)
    assert named and all(v == version for v, _ in named), (version, named)
    defaults = (REPO / "ansible/roles/zelkctl/defaults/main.yml").read_text()
    assert all(v == version for v in re.findall(r"zelkctl_([0-9][^_]*)_\w+\.deb", defaults)), defaults
