"""The role's module zelkctl_device, by its parts that read the device: the userland's architecture from a
program's ELF header, and the device's existing identity; and the shell script that does the same on a device
without Python, run for real. The rest of them is proven on the fleet."""

import hashlib
import importlib.util
import json
import stat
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


# The role's action plugin: on a device without Python, a shell script does what the module does.
_PLUGIN = importlib.util.spec_from_file_location("zelkctl_action", ANSIBLE_DIR / "roles/zelkctl/action_plugins/zelkctl.py")
plugin = importlib.util.module_from_spec(_PLUGIN)
_PLUGIN.loader.exec_module(plugin)


@pytest.mark.parametrize("header,name", [
    (elf_header(32, True, 40, 0x05000400), "armhf"),
    (elf_header(32, True, 40, 0x05000200), "armel"),
    (elf_header(64, True, 183), "arm64"),
    (elf_header(64, True, 62), "amd64"),
    (elf_header(64, True, 2), None),
    (b"\x7fELF", None),
])
def test_without_python_the_architecture_comes_from_od(tmp_path, header, name):
    program = tmp_path / "sh"
    program.write_bytes(header)
    dumped = subprocess.run(["/bin/sh", "-c", f"{plugin.ELF_DUMP} {program}"], capture_output=True, text=True,
                            check=True).stdout
    assert plugin.elf_architecture(dumped) == name


def look(tmp_path, files=None, check_mode=False):
    """The shell twin of zelkctl_device run for real with /bin/sh, over an installation under tmp_path."""
    script = plugin.shell_look_script(
        install_dir=str(tmp_path / "opt"), config_dir=str(tmp_path / "role"), tmpdir=str(tmp_path / "tmp"),
        program=str(tmp_path / "zelkctl"), files=files or {}, fact=None, fact_dir="", check_mode=check_mode,
        read_environment=True, monitor_timeout=1, preflight=None)
    done = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    found = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(" ")
        try:
            found.setdefault(key[2:], []).append(json.loads(value))
        except ValueError:
            found.setdefault(key[2:], []).append(None)
    return plugin.shell_look_result(found, str(tmp_path / "role"))


def test_without_python_the_device_is_read_and_the_roles_files_written_as_the_module_does(tmp_path):
    conf = tmp_path / "opt/zelk/conf"
    conf.mkdir(parents=True)
    named = tmp_path / "opt/identifier.json"
    bootstrap = {"company_id": "ACME", "identifier_filepath": str(named), "version": "4.1.40"}
    (conf / "bootstrap.json").write_text(json.dumps(bootstrap, indent=2) + "\n")
    named.write_text(json.dumps({"company_id": "ACME", "unique_id": "by-hand"}, indent=2))
    # A record that is not JSON spoils only itself.
    (tmp_path / "zelkctl").write_bytes(b"\x7fELF program")
    (tmp_path / "zelkctl").chmod(0o755)
    (tmp_path / "tmp").mkdir()
    (tmp_path / "tmp/zelk.upgrade.state").write_text("{}")
    wanted = {"bootstrap.json": {"content": '{\n  "version": "4.2.0"\n}\n'}, "odd 'name'.json": {"content": "$x `y`\n"}}

    # In a dry run nothing is written, but what would be is named.
    dry = look(tmp_path, wanted, check_mode=True)
    assert sorted(dry["written"]) == sorted([str(tmp_path / "role"), str(tmp_path / "role/bootstrap.json"),
                                             str(tmp_path / "role/odd 'name'.json")])
    assert not (tmp_path / "role").exists()

    found = look(tmp_path, wanted)
    assert found["bootstrap"] == bootstrap
    assert found["identity"] == {"path": str(named), "company_id": "ACME", "unique_id": "by-hand"}
    assert found["program"]["sha256"] == hashlib.sha256(b"\x7fELF program").hexdigest()
    assert (found["program"]["mode"], found["program"]["uid"]) == ("0755", 0)
    assert found["interrupted"] and found["state_file"] and not found["switch_journal"]
    assert found["outcome"] is None and found["read"]["environment"] is None
    assert found["architecture"] == subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                                   check=True).stdout.strip()
    role = tmp_path / "role"
    assert stat.S_IMODE(role.stat().st_mode) == 0o700
    for name, written in wanted.items():
        assert (role / name).read_text() == written["content"]
        assert stat.S_IMODE((role / name).stat().st_mode) == 0o600
    # Written again with the same contents: nothing to write.
    assert look(tmp_path, wanted)["written"] == []
    # The role's own identifier file counts where the installation names none.
    (conf / "bootstrap.json").write_text("not json")
    (role / "identifier.json").write_text('{"company_id": "ACME", "unique_id": "02:77:00:00:00:0a"}')
    found = look(tmp_path)
    assert found["bootstrap"] is None
    assert found["identity"]["unique_id"] == "02:77:00:00:00:0a"
