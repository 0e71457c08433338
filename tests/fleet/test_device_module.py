"""The role's module zelkctl_device, by its parts that read the device: the userland's architecture from a
program's ELF header, and the device's existing identity. The rest of it is proven on the fleet."""

import importlib.util
import json
import struct
import subprocess

import pytest

from fleet import ANSIBLE_DIR

_LOADED = importlib.util.spec_from_file_location("zelkctl_device",
                                                 ANSIBLE_DIR / "roles/zelkctl/library/zelkctl_device.py")
device = importlib.util.module_from_spec(_LOADED)
_LOADED.loader.exec_module(device)


def elf_header(bits, little, machine, flags=0):
    """The first 64 bytes of an ELF program: class, byte order, machine and (32-bit layout) flags."""
    order = "<" if little else ">"
    head = bytearray(64)
    head[:6] = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1 if little else 2])
    struct.pack_into(order + "H", head, 18, machine)
    struct.pack_into(order + "I", head, 36 if bits == 32 else 48, flags)
    return bytes(head)


@pytest.mark.parametrize("header,name", [
    (elf_header(32, True, 40, 0x05000400), "armhf"),  # EABI5, hard float: Raspberry Pi OS, Debian armhf
    (elf_header(32, True, 40, 0x05000200), "armel"),  # EABI5, soft float
    (elf_header(64, True, 183), "arm64"),
    (elf_header(64, True, 62), "amd64"),
    (elf_header(32, True, 3), "i386"),
    (elf_header(64, True, 2), None),  # SPARC: no program of ours
    (b"#!/bin/sh\n" + bytes(60), None),
    (b"\x7fELF", None),
])
def test_the_userland_architecture_is_the_one_its_programs_are_built_for(tmp_path, header, name):
    program = tmp_path / "sh"
    program.write_bytes(header)
    assert device.elf_architecture(str(program)) == name


def test_the_host_programs_architecture_is_dpkgs():
    dpkg = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True)
    assert device.elf_architecture("/usr/bin/dash") == dpkg.stdout.strip()
    assert device.userland_architecture() == dpkg.stdout.strip()


def test_the_identity_is_the_identifier_file_the_installation_names_else_the_roles_own(tmp_path):
    installed = tmp_path / "opt-identifier.json"
    own = tmp_path / "role"
    own.mkdir()
    bootstrap = {"identifier_filepath": str(installed), "version": "4.1.40"}

    assert device.identity(bootstrap, str(own)) is None
    (own / "identifier.json").write_text(json.dumps({"company_id": "ACME", "unique_id": "02:77:00:00:00:0a"}))
    assert device.identity(bootstrap, str(own)) == {"path": str(own / "identifier.json"), "company_id": "ACME",
                                                    "unique_id": "02:77:00:00:00:0a"}
    installed.write_text(json.dumps({"company_id": "ACME", "unique_id": "by-hand"}))
    assert device.identity(bootstrap, str(own))["unique_id"] == "by-hand"
    # Only a file that holds a unique ID is an identity; a link is not followed.
    for text in ('{"company_id": "ACME", "unique_id": ""}', "[]", "not json"):
        installed.write_text(text)
        assert device.identity(bootstrap, None) is None, text
    installed.unlink()
    installed.symlink_to(own / "identifier.json")
    assert device.identity(bootstrap, None) is None
    assert device.identity({"identifier_filepath": "relative.json"}, None) is None
