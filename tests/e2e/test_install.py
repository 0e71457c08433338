"""install with the real tool, end to end: a real release from the release service, the simulated service
manager running the simulated agent, which logs in to a real broker with the password the tool stored."""

import json
import stat

import pytest

import releases
from sandbox import SandboxError, wait_until
from expected import (MAC, SUCCESS, UNIT_FILE, agent_tree, connection_error,
                      installed, installed_conf_text, installing, old_stored_password, password_lines,
                      run_watched, stored_password)

PASSWORD = 'n3w "Secr3t" & <more>'
OLD_PASSWORD = "right-Pa55"
RESTORING = "Restoring previous zelk version...\n"


def mode(sandbox, inside):
    return stat.S_IMODE(sandbox.path(inside).stat().st_mode)


def test_install_sets_up_the_agent_which_reaches_the_broker_with_the_new_password(sandbox, zelkctl):
    sandbox.init_system("systemd")
    sandbox.add_interface("eth0", MAC)
    sandbox.broker(PASSWORD)
    release = sandbox.publish_release("4.1.40")

    result, command_lines = run_watched(sandbox, [zelkctl, "install", "-c", "ACME", "-P", PASSWORD, "-i", "4.1.40"])

    new_stored = stored_password(sandbox)
    bootstrap = releases.bootstrap_text("/opt", "4.1.40", company_id="ACME", identifier_filepath="/opt/identifier.json")
    assert result.stdout == ("Using 'prod' env...\n" + installing(sandbox, release) + installed(bootstrap)
                             + "Changing password in zelk config...\n"
                             + password_lines(old_stored_password(release), new_stored)
                             + "Starting Zelk...\nChecking Zelk connection status...\n" + SUCCESS)
    assert (result.stderr, result.returncode) == ("", 0)

    # The files, as the agent will read them.
    assert sandbox.text("/opt/zelk/conf/bootstrap.json") == bootstrap
    assert sandbox.text("/opt/zelk/conf/conf.json") == installed_conf_text(sandbox, release).replace(
        old_stored_password(release), new_stored)
    assert releases.decrypt_password(new_stored) == PASSWORD
    assert sandbox.text("/opt/identifier.json") == releases.identifier_text("ACME", MAC)
    assert sandbox.path("/opt/zelk/zelk").read_bytes() == release.program
    assert [(p, oct(mode(sandbox, p))) for p in ("/opt/zelk/zelk", "/opt/zelk/log", "/opt/zelk/conf/bootstrap.json",
                                                 "/opt/zelk/conf/conf.json")] == [
        ("/opt/zelk/zelk", "0o755"), ("/opt/zelk/log", "0o644"), ("/opt/zelk/conf/bootstrap.json", "0o644"),
        ("/opt/zelk/conf/conf.json", "0o644")]
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]
    assert sandbox.text(UNIT_FILE) == releases.DEFAULT_UNIT_TEMPLATE

    # The agent runs, enabled, and is logged in to the broker.
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    assert sandbox.systemctl_calls() == [["stop", "zelk"], ["enable", "zelk"], ["start", "zelk"]]

    # The password was in no output, no command line (the tool's own included) and no file in the clear.
    assert any(comm == "zelkctl" for comm, _ in command_lines)
    assert [argv for _, argv in command_lines if any(PASSWORD in a for a in argv)] == []
    assert [c for c in sandbox.calls() if any(PASSWORD in a for a in c["args"])] == []
    for path in ("/opt/zelk/conf/conf.json", "/opt/zelk/conf/bootstrap.json", "/opt/identifier.json"):
        assert PASSWORD not in sandbox.text(path)


@pytest.mark.parametrize("flags,env", [
    pytest.param([], "prod", id="production"),
    pytest.param(["-s"], "stage", id="staging"),
    pytest.param(["-I"], "integration", id="integration"),
])
def test_install_without_start_leaves_the_agent_stopped_and_pointed_at_the_environment(sandbox, zelkctl, flags, env):
    sandbox.init_system("systemd")
    release = sandbox.publish_release("4.1.40")

    result = sandbox.run([zelkctl, "install", *flags, "-c", "ACME", "-u", "U-7", "-i", "4.1.40", "-t"])

    bootstrap = releases.bootstrap_text("/opt", "4.1.40", company_id="ACME", identifier_filepath="/opt/identifier.json")
    assert result.stdout == (f"Using '{env}' env...\n" + installing(sandbox, release, env=env) + installed(bootstrap)
                             + SUCCESS)
    assert result.returncode == 0
    assert sandbox.text("/opt/zelk/conf/conf.json") == installed_conf_text(sandbox, release, env)
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("inactive", "enabled")
    assert sandbox.systemctl_calls() == [["stop", "zelk"], ["enable", "zelk"]]
    # The version is checked against production's catalogue; the release comes from the environment's service.
    prod, chosen = sandbox.environments["prod"].api_host, sandbox.environments[env].api_host
    assert [(r["headers"]["Host"], r["path"]) for r in sandbox.requests()] == [
        (prod, "/api/v1/platform/zelk/releases"), (chosen, release.bundle_path), (chosen, release.program_path)]


def test_install_from_a_bootstrap_file_ignores_the_setting_options(sandbox, zelkctl):
    sandbox.init_system("systemd")
    release = sandbox.publish_release("4.1.40")
    sandbox.path("/tmp/boot.json").write_text(json.dumps({
        "Company_ID": "ACME", "version": "4.1.40", "install_dir": "/data", "platform": "rpi", "local": True,
        "unknown": [1, 2]}))

    result = sandbox.run([zelkctl, "install", "-b", "/tmp/boot.json", "-d", "/opt", "-i", "bogus", "-p", "x",
                          "-c", "OTHER", "-P", PASSWORD, "-t"])

    bootstrap = releases.bootstrap_text("/data", "4.1.40", company_id="ACME", platform="rpi", local=True)
    new_stored = stored_password(sandbox, "/data/zelk/conf/conf.json")
    assert result.stdout == ("Using 'prod' env...\n" + installing(sandbox, release, "/data")
                             + installed(bootstrap, "/data")
                             + "Changing password in zelk config...\n"
                             + password_lines(old_stored_password(release), new_stored) + SUCCESS)
    assert result.returncode == 0
    assert releases.decrypt_password(new_stored) == PASSWORD
    assert sandbox.text(UNIT_FILE) == releases.DEFAULT_UNIT_TEMPLATE.replace("/opt", "/data")
    assert list(sandbox.path("/opt").iterdir()) == []
    assert sorted(p.name for p in sandbox.path("/data").iterdir()) == ["zelk"]
    assert [r["path"] for r in sandbox.requests()] == [release.bundle_path, release.program_path]


def test_a_bootstrap_file_without_company_or_identifier_file_is_refused(sandbox, zelkctl):
    sandbox.init_system("systemd")
    sandbox.path("/tmp/boot.json").write_text('{"company_id": "", "version": "4.1.40"}')

    result = sandbox.run([zelkctl, "install", "-b", "/tmp/boot.json"])

    assert result.stdout == ("Using 'prod' env...\n"
                             "Invalid bootstrap file data: 'company' is required if 'identifier_filepath' is not set")
    assert result.returncode == 1
    assert list(sandbox.path("/opt").iterdir()) == []
    assert sandbox.requests() == []


def restored(tree):
    """What unpacking the backup of `tree` gives back: the same files, with the permission bits that the
    tool's file-creation mask (022) lets through, and the unit enabled as it was."""
    result = {}
    for path, entry in tree.items():
        result[path] = entry if entry[0] == "link" else (entry[0], oct(int(entry[1], 8) & ~0o022), *entry[2:])
    return result


def first_lines(text, count):
    return "".join(text.splitlines(keepends=True)[:count])


JOB_FAILED = ('Job for zelk.service failed because the control process exited with error code.\n'
              'See "systemctl status zelk.service" and "journalctl -xeu zelk.service" for details.\n')


# Each failure publishes the new release and returns (extra options, release, pieces, switched): the pieces of
# the output after the backup line, in order (what lies between them varies: stored password, the cause's text),
# and whether the upgrade, staged beside the running agent, got as far as switching to the new release.
def _bad_bundle(sandbox):
    release = sandbox.publish_release("4.1.41", broken="not_gzip")
    return [], release, [first_lines(installing(sandbox, release), 2)
                         + "Issue installing Zelk: Issue unpacking zelk assets: "], False


def _program_missing(sandbox):
    release = sandbox.publish_release("4.1.41", program_status=404)
    return [], release, [first_lines(installing(sandbox, release), 3) + "Issue installing Zelk: Issue downloading "
                         "zelk binary: download error (http response): 404: 404 Not Found\n\n"], False


def _start_fails(sandbox):
    release = sandbox.publish_release("4.1.41")
    sandbox.systemctl_behaviour(start={"outcome": "fail", "times": 1})
    bootstrap = releases.bootstrap_text("/opt", "4.1.41", company_id="ACME", identifier_filepath="/opt/identifier.json")
    return [], release, [installing(sandbox, release) + installed(bootstrap) + "Starting Zelk...\n"
                         f"Issue starting zelk.service: {JOB_FAILED}\nexit status 1\n\n"], True


def _never_connects(sandbox):
    # The new release's own conf.json holds a password that the broker does not know.
    release = sandbox.publish_release("4.1.41")
    bootstrap = releases.bootstrap_text("/opt", "4.1.41", company_id="ACME", identifier_filepath="/opt/identifier.json")
    return [], release, [
        installing(sandbox, release) + installed(bootstrap) + "Starting Zelk...\nChecking Zelk connection status...\n"
        + connection_error("ACME", MAC) + "\nZelk runtime error: \n\n\n\n"], True


@pytest.mark.parametrize("failure", [
    pytest.param(_bad_bundle, id="bad_bundle"),
    pytest.param(_program_missing, id="program_missing"),
    pytest.param(_start_fails, id="start_fails"),
    pytest.param(_never_connects, id="never_connects"),
])
def test_a_failed_install_puts_the_previous_agent_back_as_it_was(sandbox, zelkctl, failure):
    sandbox.add_interface("eth0", MAC)
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)
    old_pid = sandbox.wait_for_agent(connected=True)["nimbry"]["credentials"]["client_id"]
    before = agent_tree(sandbox)
    options, release, pieces, switched = failure(sandbox)

    result = sandbox.run([zelkctl, "install", "-c", "ACME", "-i", release.version, *options])

    assert result.returncode == 1
    output = result.stdout
    position = 0
    for piece in ["Using 'prod' env...\nBacking up previous zelk version...\n" + pieces[0], *pieces[1:]]:
        found = output.find(piece, position)
        assert found == position or (found > position and position > 0), (piece, output)
        position = found + len(piece)
    # Before the switch the old agent ran on and nothing was to be put back; after it, the trees were switched
    # back.
    assert output.endswith(RESTORING) == switched, output
    if failure is _never_connects:
        # The new agent's logs, whose names contain "zelk", in name order: the broker refused its password.
        logs = output[position:].split("Zelk runtime log: \n\n")
        assert len(logs) == 3 and "refused: return code 5" in logs[1] and "zelk 4.1.41 starting" in logs[2], output

    assert agent_tree(sandbox) == before
    status = sandbox.wait_for_agent(connected=True)
    assert status["version"] == "4.1.40"
    assert (status["nimbry"]["credentials"]["client_id"] == old_pid) != switched
    assert sandbox.service()["ActiveState"] == "active"
    assert list(sandbox.path("/tmp").iterdir()) == []  # no backup left behind
    assert sorted(p.name for p in sandbox.path("/opt").iterdir()) == ["identifier.json", "zelk"]


@pytest.mark.parametrize("in_place", [pytest.param(False, id="staged"), pytest.param(True, id="in_place")])
def test_a_failed_install_leaves_the_previous_agent_enabled(sandbox, zelkctl, in_place):
    sandbox.preinstall(sandbox.publish_release("4.1.40"))
    release = sandbox.publish_release("4.1.41", program_status=404)
    if in_place:
        # Too little room beside the installed release.
        used, _ = sandbox.usage("/opt")
        sandbox.limit("/opt", size=used + 512 * 1024)

    result = sandbox.run([zelkctl, "install", "-i", release.version, "-t"])

    assert result.stdout.endswith(RESTORING) == in_place and result.returncode == 1, result.stdout
    assert sandbox.service()["UnitFileState"] == "enabled"


@pytest.mark.slow
def test_a_stalled_download_is_abandoned_and_the_previous_agent_put_back(sandbox, zelkctl):
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)
    sandbox.wait_for_agent(connected=True)
    before = agent_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)

    # Every transfer stalls: the download is tried six times, a minute each, before it is abandoned, while the
    # old agent runs on.
    result = sandbox.run([zelkctl, "install", "-i", "4.1.41", "-t"], timeout=480)

    head = ("Using 'prod' env...\nBacking up previous zelk version...\n" + first_lines(installing(sandbox, release), 3)
            + "Issue installing Zelk: Issue downloading zelk binary: ")
    assert result.stdout.startswith(head), result.stdout
    assert ": download stalled: " in result.stdout, result.stdout
    transfers = [r for r in sandbox.requests() if r["path"] == release.program_path]
    assert len(transfers) == 6 and all("Range" in r["headers"] for r in transfers[1:]), transfers
    assert result.stdout.endswith("\n\n"), result.stdout
    assert RESTORING not in result.stdout, result.stdout
    assert result.returncode == 1
    assert agent_tree(sandbox) == before
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"


def test_an_install_asks_the_release_service_over_one_connection(sandbox, zelkctl):
    # The catalogue, the bundle and the program come from one host: a cellular link pays for every new TLS
    # connection in round trips.
    sandbox.init_system("systemd")
    sandbox.publish_release("4.1.40")

    result = sandbox.run([zelkctl, "install", "-c", "ACME", "-u", "aa:bb", "-i", "4.1.40", "-t"])

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    requests = sandbox.requests()
    assert len(requests) >= 3, requests
    assert len({r["client"] for r in requests}) == 1, [(r["path"], r["client"]) for r in requests]


def test_each_line_leaves_through_a_pipe_as_it_is_printed(sandbox, zelkctl):
    # ssh without a terminal, tee and provisioning jobs read the output through a pipe: a long run must show
    # its progress as it goes, not all at once at its end (or never, when it is killed on the way).
    sandbox.init_system("systemd")
    sandbox.broker(PASSWORD)
    release = sandbox.publish_release("4.1.40")
    sandbox.systemctl_behaviour(start={"outcome": "block", "then": "ok", "times": 1})

    command = sandbox.launch([zelkctl, "install", "-c", "ACME", "-u", "dev-1", "-P", PASSWORD, "-i", "4.1.40"])
    sandbox.wait_blocked("start", command=command)
    bootstrap = releases.bootstrap_text("/opt", "4.1.40", company_id="ACME", identifier_filepath="/opt/identifier.json")
    before_start = ("Using 'prod' env...\n" + installing(sandbox, release) + installed(bootstrap)
                    + "Changing password in zelk config...\n"
                    + password_lines(old_stored_password(release), stored_password(sandbox)) + "Starting Zelk...\n")
    try:
        wait_until(lambda: command.stdout_so_far() == before_start, "the lines before the start", timeout=10)
    except SandboxError:
        pytest.fail(f"through the pipe so far: {command.stdout_so_far()!r}")
    assert command.running()

    sandbox.release("start")
    result = command.wait(60)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert result.stdout == before_start + "Checking Zelk connection status...\n" + SUCCESS
