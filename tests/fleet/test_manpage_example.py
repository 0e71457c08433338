"""The manual page's example of provisioning devices over SSH without Ansible, run as printed there, from the
controller of a fleet of two sandboxed devices, with a password that a second round of shell parsing would
break (a blank, $ and quotes): the device whose broker takes it is upgraded, the other one fails and says
so; the logs are root's only and hold no encrypted password.

Two things differ from a real controller, neither in the script: ssh and scp are small wrappers that give
ssh the fleet's own key and known hosts, and the bootstrap file goes to /data on the devices (their /root
is read-only)."""

import os
import stat

import pytest

import fleet as fleets
import manpage
from fleet import COMPANY, NEW, OLD, releases

PASSWORD = "n3w $HOME 'Pa55' \"x\" `id`"


@pytest.fixture(scope="module")
def pair(fleet_pki, tmp_path_factory):
    program = os.environ.get("ZELKCTL")
    if not program or not os.access(program, os.X_OK):
        pytest.fail(f"ZELKCTL={program!r} is not an executable file", pytrace=False)
    built = fleets.Fleet(tmp_path_factory.mktemp("pair"), fleet_pki, 2, program)
    built.start(fleets.prepare_device)
    yield built
    built.close()


def test_the_manual_pages_ssh_loop_upgrades_and_reports_each_device(pair, tmp_path):
    script = manpage.example("Provision many devices over SSH")
    assert "/root/zelk-bootstrap.json" in script
    script = script.replace("/root/zelk-bootstrap.json", "/data/zelk-bootstrap.json")

    good, bad = pair.devices
    good.box.broker(PASSWORD)  # the other device's broker keeps the old password: its new agent never gets in
    for device in pair.devices:
        # The program under test, as `zelkctl` on the PATH of the devices' SSH sessions.
        wrapper = device.box.directory / "bin" / "zelkctl"
        wrapper.write_text(f"#!/bin/sh\nexec {device.box.program(pair.zelkctl)} \"$@\"\n")
        wrapper.chmod(0o755)

    work = tmp_path / "work"
    (work / "identifiers").mkdir(parents=True)
    (work / "bootstrap.json").write_text(releases.bootstrap_text(
        "/opt", NEW, company_id=COMPANY, identifier_filepath="/opt/identifier.json"))
    for device in pair.devices:
        (work / "identifiers" / f"{device.address}.json").write_text(releases.identifier_text(COMPANY, device.name))
    (work / "devices.txt").write_text("".join(f"{d.address}\n" for d in pair.devices))
    (work / "password.txt").write_text(PASSWORD + "\n")
    (work / "password.txt").chmod(0o600)
    (work / "provision.sh").write_text(script)
    tools = tmp_path / "tools"
    tools.mkdir()
    options = (f"-F /dev/null -o UserKnownHostsFile={pair.private}/known_hosts -o GlobalKnownHostsFile=/dev/null "
               f"-o StrictHostKeyChecking=yes -o IdentityFile={pair.private}/id_ed25519 -o IdentitiesOnly=yes "
               "-o ConnectTimeout=10")
    (tools / "ssh").write_text(f"#!/bin/sh\nexec /usr/bin/ssh {options} \"$@\"\n")
    (tools / "scp").write_text(f"#!/bin/sh\nexec /usr/bin/scp -S {tools}/ssh \"$@\"\n")
    for tool in ("ssh", "scp"):
        (tools / tool).chmod(0o755)

    done = pair.run_watched(
        ["/usr/bin/nsenter", "-t", str(pair.controller_pid), "--net", "--", "/bin/bash", "provision.sh"],
        cwd=work, env={"PATH": f"{tools}:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(tmp_path)})

    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"{good.address}: upgraded\n"
                           f"{bad.address}: FAILED (see log/{bad.address}.txt)\n"), done.stdout + done.stderr
    good_log, bad_log = ((work / "log" / f"{d.address}.txt").read_text() for d in pair.devices)
    assert good_log.endswith("Success.\n"), good_log
    # The bad device's new agent is started and fails the connection check: a failure after the switch to
    # the new release, which the tool undoes (a failure while staging beside the running agent would leave
    # it untouched, without this line).
    assert "Restoring previous zelk version...\n" in bad_log, bad_log
    assert " is kept in " not in bad_log, bad_log
    for path in [work / "log", *(work / "log").iterdir()]:
        assert stat.S_IMODE(path.stat().st_mode) & 0o077 == 0, path
    for log in (good_log, bad_log):
        assert "encrypted password" not in log and PASSWORD not in log, log

    # On the devices: the new release connected with the password exactly as typed; the old one back.
    status = good.box.wait_for_agent(connected=True)
    assert (status["version"], status["nimbry"]["credentials"]["password"]) == (NEW, PASSWORD)
    assert good.box.text("/opt/identifier.json") == releases.identifier_text(COMPANY, good.name)
    assert bad.box.wait_for_agent(connected=True)["version"] == OLD
    for device in pair.devices:
        assert not device.box.path("/opt/.zelk.staging").exists(), device.name
