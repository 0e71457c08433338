"""Fixtures of the end-to-end tests: a fresh sandbox per test and the programs under test.

The programs come from the environment (CTest sets them): ZELKCTL (the tool) and ZELKCTL_PROBE (the test
probe); the platform hosts from ZELK_*_HOST (see sandbox.environments). The suite fails, never skips, when
the machine cannot build sandboxes.

CTest runs the suite (`ctest --test-dir build -R e2e --output-on-failure`); by hand, as root:

    ZELKCTL=build/src/zelkctl ZELKCTL_PROBE=build/tests/e2e/zelkctl_probe PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

CTest counts the whole suite as one test, so the run ends with one line that names its failed cases (see
pytest_unconfigure).
"""

import os
import signal
from pathlib import Path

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


# At most this many failed cases are named in the last line.
_NAMED_FAILURES = 10


def _outcome_line(stats):
    """"312 passed, 2 failed: test_cli.py::test_a, test_install.py::test_b (setup)" from the terminal
    reporter's reports; the failed cases in order of their names, one that failed in its setup or teardown
    named with that phase."""
    counts = {category: sum(report.count_towards_summary for report in stats.get(category, []))
              for category in ("passed", "failed", "error", "skipped")}
    line = ", ".join(f"{count} {category}{'s' if category == 'error' and count > 1 else ''}"
                     for category, count in counts.items() if count) or "no cases run"
    failed = sorted({report.nodeid if report.when == "call" else f"{report.nodeid} ({report.when})"
                     for report in stats.get("failed", []) + stats.get("error", [])})
    if failed:
        more = len(failed) - _NAMED_FAILURES
        line += ": " + ", ".join(failed[:_NAMED_FAILURES]) + (f" and {more} more, named above" if more > 0 else "")
    return line


def pytest_unconfigure(config):
    """The last line of the run: the cases passed and failed and the names of the failed ones, after pytest's
    own summary, so that it stands just above CTest's, which names only the test "e2e". When STEP_SUMMARY
    names a file (the steps of scripts/test.sh, see scripts/lib/steps.sh), the line is written there too,
    for the table of steps."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or hasattr(config, "workerinput") or config.option.help or config.option.collectonly:
        return  # nothing run here (a pytest-xdist worker: the controller reports every case)
    line = _outcome_line(reporter.stats)
    reporter.write_line(f"e2e: {line}")
    if os.environ.get("STEP_SUMMARY"):
        Path(os.environ["STEP_SUMMARY"]).write_text(line + "\n", encoding="utf-8")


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
