"""Upgrades over a link that drops or trickles, with the real tool: a transfer that ends early is resumed from
the bytes already received (Range, guarded by If-Range), a server that will not resume sends the whole file
again, a bundle that changed in between is installed whole and never mixed with the earlier one, and a
trickle that would never end counts as a stall. Each upgrade succeeds with the output of an upgrade over a
good link; what fails when the link never comes back is in the fault matrix (faults.py, `assets_cut`)."""

import random

import pytest

from expected import SUCCESS, installing
from faults import NEW, assert_new_connected, install_args, prepare_device, publish_new

# The bundle holds an incompressible megabyte, so a cut lands in the middle of its unpacking.
BLOB = random.Random(21).randbytes(1 << 20)
OTHER_BLOB = random.Random(22).randbytes(1 << 20)


def _requests(sandbox, path):
    return [r for r in sandbox.requests() if r["path"] == path]


def _assert_upgraded(sandbox, result, release):
    """The upgrade succeeded and printed what it prints over a good link."""
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    head = "Using 'prod' env...\nBacking up previous zelk version...\n" + installing(sandbox, release)
    assert result.stdout.startswith(head), result.stdout
    assert result.stdout.endswith("Checking Zelk connection status...\n" + SUCCESS), result.stdout
    assert "Issue" not in result.stdout, result.stdout
    assert_new_connected(sandbox, NEW, result.stdout)


CUT = 400 * 1024

CASES = {
    # name: (what the bundle's route is given, the bundle's transfers, whether a resumed transfer asks for the rest)
    "cut_once": (dict(turns=[{"cut": CUT}]), 2, True),
    "cut_twice": (dict(turns=[{"cut": CUT}, {"cut": CUT // 2}]), 3, True),
    "ranges_ignored": (dict(ranges=False, turns=[{"cut": CUT}]), 2, True),
    # A strong ETag the server does not send: the date guards the resumed transfer.
    "dated_only": (dict(etag="", last_modified="Wed, 21 Oct 2026 07:28:00 GMT", turns=[{"cut": CUT}]), 2, True),
    # A trickle (4 bytes a second) that would take days: abandoned after a minute, then resumed.
    "trickle": (dict(turns=[{"trickle": 4}]), 2, True),
}
SLOW = {"trickle"}


@pytest.mark.parametrize("case", [pytest.param(c, marks=[pytest.mark.slow] if c in SLOW else []) for c in CASES])
def test_an_upgrade_over_a_link_that_drops_or_trickles_succeeds(sandbox, zelkctl, case):
    prepare_device(sandbox)
    route, transfers, ranged = CASES[case]
    release = publish_new(sandbox, extra_files={"zelk/share/blob.bin": BLOB})
    sandbox.serve(release.bundle_path, release.bundle, **route)

    result = sandbox.run(install_args(zelkctl), timeout=240)

    _assert_upgraded(sandbox, result, release)
    assert sandbox.path("/opt/zelk/share/blob.bin").read_bytes() == BLOB
    requests = _requests(sandbox, release.bundle_path)
    assert len(requests) == transfers, requests
    assert "Range" not in requests[0]["headers"]
    for request in requests[1:]:
        assert ("Range" in request["headers"]) == ranged, request
        # Guarded by the first answer's date where it had no ETag, else by its (strong) ETag.
        guard = request["headers"].get("If-Range", "")
        assert guard == route["last_modified"] if "last_modified" in route else guard.startswith('"'), request


def test_a_bundle_that_changed_between_two_transfers_is_installed_whole(sandbox, zelkctl):
    prepare_device(sandbox)
    first = publish_new(sandbox, extra_files={"zelk/share/blob.bin": OTHER_BLOB, "zelk/share/first-only.txt": "old"})
    second = publish_new(sandbox, extra_files={"zelk/share/blob.bin": BLOB})
    # The first transfer brings the first bundle and breaks off; by the second, the release service has
    # another one (another ETag), which it sends whole.
    sandbox.serve(second.bundle_path, second.bundle, turns=[{"body": first.bundle, "cut": CUT}])

    result = sandbox.run(install_args(zelkctl), timeout=120)

    _assert_upgraded(sandbox, result, second)
    assert sandbox.path("/opt/zelk/share/blob.bin").read_bytes() == BLOB
    assert not sandbox.path("/opt/zelk/share/first-only.txt").exists(), "nothing of the first bundle is left"
    requests = _requests(sandbox, second.bundle_path)
    assert [r["headers"].get("Range") for r in requests] == [None, f"bytes={CUT}-"]


def test_the_agent_program_resumes_too(sandbox, zelkctl):
    prepare_device(sandbox)
    release = publish_new(sandbox)
    sandbox.serve(release.program_path, release.program, turns=[{"cut": 100}, {"cut": 200}])

    result = sandbox.run(install_args(zelkctl), timeout=120)

    _assert_upgraded(sandbox, result, release)
    assert sandbox.path("/opt/zelk/zelk").read_bytes() == release.program
    requests = _requests(sandbox, release.program_path)
    assert [r["headers"].get("Range") for r in requests] == [None, "bytes=100-", "bytes=300-"]
    assert all(r["headers"].get("If-Range", "").startswith('"') for r in requests[1:])
