"""Fixtures of the end-to-end tests: a fresh sandbox per test and the programs under test.

The programs come from the environment (CTest sets them): ZELKCTL (the tool) and ZELKCTL_PROBE (the test
probe); the platform hosts from ZELK_*_HOST (see sandbox.environments). The suite fails, never skips, when
the machine cannot build sandboxes.

CTest runs the suite (`ctest --test-dir build -R e2e --output-on-failure`); by hand, as root:

    ZELKCTL=build/src/zelkctl ZELKCTL_PROBE=build/tests/e2e/zelkctl_probe PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
"""

import os
import signal

import pytest

import sandbox as sandboxes


def pytest_configure(config):
    """The programs under test start with the stop signals' default actions, as from a login session,
    whatever the suite's own launcher ignored: an ignored signal stays ignored across exec, so under nohup,
    or as a background job of a script, a hang-up or an interrupt would never reach the tool (nor nsenter,
    whose death passes a terminal's hang-up on to it). CTest's children start that way already."""
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


def pytest_collection_modifyitems(items):
    """The tests marked slow (minutes of waiting, such as a download that stalls every time) go first, so that
    parallel workers are not left waiting for them at the end."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


@pytest.fixture(scope="session")
def sandbox_pki(tmp_path_factory):
    """Checks the machine, makes the session's certificates and the mount points the sandboxes need; at the
    end, checks that no mount of a sandbox leaked out to the host."""
    try:
        sandboxes.check_host()
        certificates = sandboxes.create_certificates(tmp_path_factory.mktemp("pki"))
    except sandboxes.SandboxError as e:
        pytest.fail(f"cannot build end-to-end sandboxes: {e}", pytrace=False)
    before = sandboxes.host_mounts()
    with sandboxes.prepared_host():
        yield certificates
    after = sandboxes.host_mounts()
    if after != before:
        pytest.fail(f"host mounts changed during the suite:\nbefore: {before}\nafter:  {after}", pytrace=False)


@pytest.fixture
def sandbox(sandbox_pki, tmp_path):
    """A running sandbox (sandbox.Sandbox) of its own for the test; closed, and checked empty, afterwards."""
    box = sandboxes.Sandbox(tmp_path / "sandbox", sandbox_pki)
    box.start()
    yield box
    box.close()


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} is not set: run the suite through ctest or set it to the built program",
                    pytrace=False)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{variable}={path} is not an executable file", pytrace=False)
    return path


@pytest.fixture
def zelkctl(sandbox):
    """Path inside the sandbox of the tool under test."""
    return sandbox.program(_program("ZELKCTL"))


@pytest.fixture
def probe(sandbox):
    """Path inside the sandbox of the test probe (zelkctl_probe)."""
    return sandbox.program(_program("ZELKCTL_PROBE"))
