"""httphelper::DownloadFile (and the bundle's streaming unpack) against the release service over real HTTPS,
through zelkctl_probe in a sandbox."""

import os
import stat

import pytest

import releases

RELEASES = "/api/v1/platform/releases"
BODY = os.urandom(256 * 1024)


def download(sandbox, probe, url, path, mode="0777", stall_seconds=None, umask=0o022, retries=0, stats=False):
    """One download through the probe; by default a single transfer (resuming is tested on its own)."""
    args = [probe, "download", "--retries", str(retries), "--pause", "100"]
    if stall_seconds is not None:
        args += ["--stall", str(stall_seconds)]
    if stats:
        args.append("--stats")
    result = sandbox.run(args + [url, path, mode], umask=umask)
    assert result.stderr == ""
    return result


def read(sandbox, path):
    return sandbox.path(path).read_bytes()


def permissions(sandbox, path):
    return stat.S_IMODE(sandbox.path(path).stat().st_mode)


def test_a_body_is_written_to_the_file_and_the_mode_is_applied_despite_the_umask(sandbox, probe):
    sandbox.serve(f"{RELEASES}/4.1.38/zelk-linux-arm-7", BODY)
    url = f"{sandbox.platform_url()}/releases/4.1.38/zelk-linux-arm-7"

    result = download(sandbox, probe, url, "/opt/zelk/zelk")

    assert result.stdout == "response: 200 200 OK\nok\n"
    assert result.returncode == 0
    assert read(sandbox, "/opt/zelk/zelk") == BODY
    assert permissions(sandbox, "/opt/zelk/zelk") == 0o777
    assert [(r["method"], r["path"]) for r in sandbox.requests()] == [("GET", f"{RELEASES}/4.1.38/zelk-linux-arm-7")]


def test_missing_directories_are_created_with_the_mode_and_existing_ones_are_left_alone(sandbox, probe):
    sandbox.serve(f"{RELEASES}/zelk-assets.tar.gz", BODY)
    sandbox.path("/data/existing").mkdir(mode=0o700)

    # Without a umask the directories get exactly the requested bits.
    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/zelk-assets.tar.gz",
                      "/data/existing/new/zelk/assets.tar.gz", mode="0751", umask=0)

    assert result.stdout == "response: 200 200 OK\nok\n"
    assert result.returncode == 0
    assert read(sandbox, "/data/existing/new/zelk/assets.tar.gz") == BODY
    assert permissions(sandbox, "/data/existing/new") == 0o751
    assert permissions(sandbox, "/data/existing/new/zelk") == 0o751
    assert permissions(sandbox, "/data/existing") == 0o700


@pytest.mark.parametrize(
    "status,served,output,returncode",
    [
        pytest.param(404, b"no such release", "response: 404 404 Not Found\n"
                     "error: download error (http response): 404: 404 Not Found\n", 1, id="not_found"),
        pytest.param(500, b"oops", "response: 500 500 Internal Server Error\n"
                     "error: download error (http response): 500: 500 Internal Server Error\n", 1, id="server_error"),
        pytest.param(304, b"", "response: 304 304 Not Modified\nok\n", 0, id="not_modified"),
    ],
)
def test_error_and_not_modified_answers_leave_an_empty_file(sandbox, probe, status, served, output, returncode):
    sandbox.serve(f"{RELEASES}/zelk", served, status=status)
    sandbox.path("/opt/zelk").mkdir()
    sandbox.path("/opt/zelk/zelk").write_bytes(b"the previous program")

    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/zelk", "/opt/zelk/zelk")

    assert result.stdout == output
    assert result.returncode == returncode
    assert read(sandbox, "/opt/zelk/zelk") == b""


def test_redirects_are_followed_to_another_trusted_host(sandbox, probe):
    stage = sandbox.platform_url("stage")
    sandbox.serve(f"{RELEASES}/latest/zelk", redirect_to=f"{stage}/releases/4.1.38/zelk")
    sandbox.serve(f"{RELEASES}/4.1.38/zelk", BODY)

    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/latest/zelk", "/opt/zelk/zelk")

    assert result.stdout == "response: 200 200 OK\nok\n"
    assert result.returncode == 0
    assert read(sandbox, "/opt/zelk/zelk") == BODY
    prod, stage_host = sandbox.environments["prod"].api_host, sandbox.environments["stage"].api_host
    assert [(r["headers"].get("Host"), r["path"]) for r in sandbox.requests()] == [
        (prod, f"{RELEASES}/latest/zelk"),
        (stage_host, f"{RELEASES}/4.1.38/zelk"),
    ]


def test_a_redirect_from_https_to_plain_http_is_refused(sandbox, probe):
    # Nothing listens there: a followed redirect would end in a connection failure, not in this refusal.
    plain = f"http://{sandbox.environments['prod'].api_host}:9{RELEASES}/4.1.38/zelk"
    sandbox.serve(f"{RELEASES}/latest/zelk", redirect_to=plain)
    url = f"{sandbox.platform_url()}/releases/latest/zelk"

    result = download(sandbox, probe, url, "/opt/zelk/zelk")

    assert result.stdout == ("response: 302 302 Found\n"
                             f"error: Get \"{url}\": refused a redirect from https to another scheme\n")
    assert result.returncode == 1
    assert read(sandbox, "/opt/zelk/zelk") == b""
    assert [r["path"] for r in sandbox.requests()] == [f"{RELEASES}/latest/zelk"]


def test_a_server_with_an_untrusted_certificate_gets_no_request(sandbox, probe):
    sandbox.serve("/zelk", BODY)

    result = download(sandbox, probe, sandbox.untrusted_url("/zelk"), "/opt/zelk/zelk")

    lines = result.stdout.splitlines()
    assert lines[0] == "response: none"
    assert lines[1].startswith("error: ") and "certificate" in lines[1].lower(), lines
    assert len(lines) == 2
    assert result.returncode == 1
    assert read(sandbox, "/opt/zelk/zelk") == b""
    assert sandbox.requests() == []


@pytest.mark.parametrize(
    "answer,stall_seconds",
    [pytest.param({"stall": True}, 2, id="stalled"), pytest.param({"cut_short": True}, None, id="cut_short")],
)
def test_an_incomplete_body_fails_and_the_file_keeps_what_arrived(sandbox, probe, answer, stall_seconds):
    sandbox.serve(f"{RELEASES}/zelk", BODY, **answer)

    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/zelk", "/opt/zelk/zelk",
                      stall_seconds=stall_seconds)

    lines = result.stdout.splitlines()
    assert lines[0] == "response: 200 200 OK"
    assert lines[1].startswith("error: ") and len(lines[1]) > len("error: "), lines
    assert len(lines) == 2
    assert result.returncode == 1
    assert read(sandbox, "/opt/zelk/zelk") == BODY[: len(BODY) // 2]


def test_a_directory_that_cannot_be_made_is_reported_before_any_request(sandbox, probe):
    sandbox.serve(f"{RELEASES}/zelk", BODY)

    # Everything outside the sandbox's own mounts is read-only.
    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/zelk", "/usr/zelk-e2e/zelk")

    lines = result.stdout.splitlines()
    assert lines[0].startswith("mkdir error  ") and "read-only file system" in lines[0].lower(), lines
    assert lines[1:] == ["response: none", "error: " + lines[0][len("mkdir error  "):]]
    assert result.returncode == 1
    assert sandbox.requests() == []


def test_a_download_cut_three_times_resumes_each_time_and_receives_each_byte_once(sandbox, probe):
    sandbox.serve(f"{RELEASES}/zelk", BODY, turns=[{"cut": 1000}, {"cut": 50000}, {"cut": 100}])

    result = download(sandbox, probe, f"{sandbox.platform_url()}/releases/zelk", "/opt/zelk/zelk", retries=5,
                      stats=True)

    assert result.stdout == f"transfers: 4 received: {len(BODY)}\nresponse: 200 200 OK\nok\n"
    assert result.returncode == 0
    assert read(sandbox, "/opt/zelk/zelk") == BODY
    requests = sandbox.requests()
    assert [r["headers"].get("Range") for r in requests] == [None, "bytes=1000-", "bytes=51000-", "bytes=51100-"]
    assert len({r["headers"].get("If-Range") for r in requests[1:]}) == 1


def test_the_probe_unpacks_a_bundle_cut_twice_as_it_arrives(sandbox, probe):
    # The benchmarks time this command against curl | tar xz: it must unpack what the tool would.
    text = b"zelk " * 40000
    bundle = releases.build_bundle("4.1.38", extra_files={"zelk/bin/engine": (BODY, 0o755), "zelk/share/t": text})
    sandbox.serve(f"{RELEASES}/bundle.tar.gz", bundle, turns=[{"cut": 3000}, {"cut": 100000}])

    result = sandbox.run([probe, "unpack", "--pause", "100", "--stats",
                          f"{sandbox.platform_url()}/releases/bundle.tar.gz", "/opt"])

    assert (result.stdout, result.stderr) == (f"transfers: 3 received: {len(bundle)}\nok\n", "")
    assert result.returncode == 0
    assert read(sandbox, "/opt/zelk/bin/engine") == BODY
    assert permissions(sandbox, "/opt/zelk/bin/engine") == 0o755
    assert read(sandbox, "/opt/zelk/share/t") == text
    assert not sandbox.path("/opt/bundle.tar").exists() and not sandbox.path("/opt/bundle.tar.gz").exists()
