"""Start-up detection and option settings of the real tool: values checked against the release catalogue,
identifier files written or read, the network configurer found on the device."""

import pytest

import releases
from expected import MAC, SUCCESS, installed, installing

PLATFORMS = "/api/v1/platform/zelk/platforms"
RELEASES = "/api/v1/platform/zelk/releases"
CONFIGURERS = "/api/v1/platform/zelk/network_configurers"


@pytest.mark.parametrize("args,catalogue,output,requests", [
    pytest.param(["install", "-d", "opt"], {}, "Invalid install directory 'opt': Must enter an absolute path\n", [],
                 id="relative_install_dir"),
    pytest.param(["change-password", "-d", "/x", "-P", "pw"], {},
                 "Invalid install directory '/x': Zelk is not installed in that directory\n", [],
                 id="change_password_without_conf"),
    pytest.param(["install", "-p", "x"], {}, "Invalid platform 'x'. Available platforms: [ ]\n", [PLATFORMS],
                 id="platform_unreachable_catalogue"),
    pytest.param(["install", "-p", "x"], {"platforms": []}, "Invalid platform 'x'. Available platforms: [ ]\n",
                 [PLATFORMS], id="platform_empty_catalogue"),
    pytest.param(["install", "-p", "x", "-c", "ACME"], {"platforms": ["generic", "rpi 4"]},
                 "Invalid platform 'x'. Available platforms: [ 'generic' 'rpi 4' ]\n", [PLATFORMS],
                 id="platform_not_listed"),
    # The catalogue of production is asked even for staging: the environment is chosen afterwards.
    pytest.param(["install", "-s", "-p", "Generic"], {"platforms": ["generic"]},
                 "Invalid platform 'Generic'. Available platforms: [ 'generic' ]\n", [PLATFORMS],
                 id="platform_case_sensitive_from_prod"),
    pytest.param(["install", "-n", "wicd"], {"network_configurers": ["netplan", "nmcli"]},
                 "Invalid network configurer 'wicd'. Available network configurers: [ 'netplan' 'nmcli' ]\n",
                 [CONFIGURERS], id="network_configurer_not_listed"),
    pytest.param(["install", "-i", "latest"], {"releases": ["4.1.40", "4.1.39"]},
                 "Invalid zelk install version 'latest'. Available versions: [ '4.1.40' '4.1.39' ]\n", [RELEASES],
                 id="latest_not_listed"),
    pytest.param(["install", "-f", "/tmp/none.json"], {},
                 "Issue reading identifier file: open /tmp/none.json: no such file or directory\n", [],
                 id="identifier_file_missing"),
])
def test_a_rejected_setting_ends_the_run_before_anything_is_touched(sandbox, zelkctl, args, catalogue, output,
                                                                    requests):
    sandbox.init_system("systemd")
    sandbox.catalogue(**catalogue)

    result = sandbox.run([zelkctl, *args])

    assert (result.stdout, result.returncode) == (output, 1)
    assert [(r["headers"]["Host"], r["path"]) for r in sandbox.requests()] == [
        (sandbox.environments["prod"].api_host, path) for path in requests]
    assert list(sandbox.path("/opt").iterdir()) == []
    assert sandbox.systemctl_calls() == []


def test_version_runs_the_start_up_detection_first(sandbox, zelkctl):
    result = sandbox.run([zelkctl, "version"])

    assert (result.stdout, result.returncode) == ("v4.1.38\n", 0)
    assert [c["args"] for c in sandbox.calls("file")] == [["/sbin/init"]]


@pytest.mark.parametrize("programs,options,configurer", [
    pytest.param([], [], "none", id="none_found"),
    pytest.param(["uci"], [], "openwrt", id="uci"),
    pytest.param(["nmcli", "uci"], [], "nmcli", id="nmcli_before_uci"),
    pytest.param(["netplan", "nmcli"], [], "netplan", id="netplan_first"),
    pytest.param(["nmcli"], ["-n", "auto"], "auto", id="auto_as_given"),
    pytest.param(["nmcli"], ["-n", "none"], "none", id="none_as_given"),
])
def test_the_network_configurer_is_detected_unless_given(sandbox, zelkctl, programs, options, configurer):
    sandbox.init_system("systemd")
    for program in programs:
        sandbox.fake_program(program, "exit 0\n")
    release = sandbox.publish_release("4.1.40")

    result = sandbox.run([zelkctl, "install", "-i", "4.1.40", "-t", *options])

    bootstrap = releases.bootstrap_text("/opt", "4.1.40", network_configurer=configurer)
    assert result.stdout == ("Using 'prod' env...\n" + installing(sandbox, release) + installed(bootstrap)
                             + SUCCESS)
    assert result.returncode == 0
    assert sandbox.text("/opt/zelk/conf/bootstrap.json") == bootstrap
    assert CONFIGURERS not in [r["path"] for r in sandbox.requests()]


@pytest.mark.parametrize("options,install_dir,company,identifier_path,identifier", [
    # The agent's unit places it under /data: the identifier file goes there, with the device's MAC address.
    pytest.param(["-c", "ACME"], "/data", "ACME", "/data/identifier.json", ("ACME", MAC), id="company_detected_id"),
    pytest.param(["-c", "ACME", "-u", "U-7"], "/data", "ACME", "/data/identifier.json", ("ACME", "U-7"),
                 id="company_and_unique_id"),
    # -c wins over -f; -u without -c is ignored.
    pytest.param(["-c", "ACME", "-f", "/tmp/id.json"], "/data", "ACME", "/data/identifier.json", ("ACME", MAC),
                 id="company_wins_over_file"),
    pytest.param(["-f", "/tmp/id.json", "-u", "ignored"], "/data", "", "/tmp/id.json", None, id="identifier_file"),
])
def test_the_identifier_is_written_or_read_as_the_options_say(sandbox, zelkctl, options, install_dir, company,
                                                              identifier_path, identifier):
    sandbox.add_interface("eth0", MAC)
    old = sandbox.publish_release("4.1.39")
    sandbox.preinstall(old, install_dir="/data", start=False)
    sandbox.path("/data/identifier.json").unlink()
    given = releases.identifier_text("OTHER", "U-1")
    sandbox.path("/tmp/id.json").write_text(given)
    release = sandbox.publish_release("4.1.40")

    result = sandbox.run([zelkctl, "install", "-i", "4.1.40", "-t", *options])

    bootstrap = releases.bootstrap_text(install_dir, "4.1.40", company_id=company,
                                        identifier_filepath=identifier_path)
    assert result.stdout == ("Using 'prod' env...\nBacking up previous zelk version...\n"
                             + installing(sandbox, release, install_dir) + installed(bootstrap, install_dir) + SUCCESS)
    assert result.returncode == 0
    assert sandbox.text(f"{install_dir}/zelk/conf/bootstrap.json") == bootstrap
    assert sandbox.text("/tmp/id.json") == given
    if identifier is None:
        assert not sandbox.path("/data/identifier.json").exists()
    else:
        assert sandbox.text("/data/identifier.json") == releases.identifier_text(*identifier)
        assert oct(sandbox.path("/data/identifier.json").stat().st_mode & 0o777) == oct(0o644)


def test_an_identifier_file_for_a_new_install_dir_creates_it(sandbox, zelkctl):
    sandbox.init_system("systemd")
    release = sandbox.publish_release("4.1.40")

    result = sandbox.run([zelkctl, "install", "-d", "/data/apps", "-c", "ACME", "-u", "U-7", "-i", "4.1.40", "-t"],
                         umask=0)

    bootstrap = releases.bootstrap_text("/data/apps", "4.1.40", company_id="ACME",
                                        identifier_filepath="/data/apps/identifier.json")
    assert result.stdout == ("Creating install dir: /data/apps\nUsing 'prod' env...\n"
                             + installing(sandbox, release, "/data/apps") + installed(bootstrap, "/data/apps")
                             + SUCCESS)
    assert result.returncode == 0
    assert sandbox.text("/data/apps/identifier.json") == releases.identifier_text("ACME", "U-7")
    # The identifier file's directory is made 0755 before the agent's files arrive.
    assert oct(sandbox.path("/data/apps").stat().st_mode & 0o777) == oct(0o755)
