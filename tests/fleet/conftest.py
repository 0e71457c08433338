"""Fixtures of the fleet tests: one fleet of sandboxed devices for the module, the program under test from
ZELKCTL (the static program in the test command). The suite fails, never skips, when the machine cannot
build the fleet.

By hand, as root (scripts/test-fleet.sh installs what is missing first):

    ZELKCTL=build-static-amd64/zelkctl PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/fleet
"""

import os
import signal

import pytest

import fleet as fleets

DEVICES = int(os.environ.get("ZELK_FLEET_DEVICES", "8"))


def pytest_configure(config):
    """As in tests/e2e: the programs under test start with the stop signals' default actions."""
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


@pytest.fixture(scope="session")
def fleet_pki(tmp_path_factory):
    try:
        fleets.check_host()
        certificates = fleets.sandboxes.create_certificates(tmp_path_factory.mktemp("pki"))
    except (fleets.FleetError, fleets.sandboxes.SandboxError) as e:
        pytest.fail(f"cannot build the fleet: {e}", pytrace=False)
    before = fleets.sandboxes.host_mounts()
    with fleets.sandboxes.prepared_host():
        yield certificates
    after = fleets.sandboxes.host_mounts()
    if after != before:
        pytest.fail(f"host mounts changed during the suite:\nbefore: {before}\nafter:  {after}", pytrace=False)


@pytest.fixture(scope="module")
def fleet(fleet_pki, tmp_path_factory):
    """DEVICES devices running release OLD, reachable from the controller; closed, and checked empty, at
    the end of the module."""
    program = os.environ.get("ZELKCTL")
    if not program or not os.access(program, os.X_OK):
        pytest.fail(f"ZELKCTL={program!r} is not an executable file: set it to the program under test",
                    pytrace=False)
    links_before = _host_links()
    built = fleets.Fleet(tmp_path_factory.mktemp("fleet"), fleet_pki, DEVICES, program)
    built.start(fleets.prepare_device)
    yield built
    built.close()
    assert _host_links() == links_before, "network interfaces of the fleet were left on the host"


def _host_links():
    return sorted(os.listdir("/sys/class/net"))
