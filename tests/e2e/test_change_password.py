"""change-password with the real tool, end to end: the stored broker password is replaced, the agent
restarted, and its login to the real broker decides."""

import pytest

import releases
from expected import SUCCESS, connection_error, password_lines, run_watched, stored_password

OLD_PASSWORD = "old-Pa55"
NEW_PASSWORD = "n3w 'Pa55' & <more>"
CONF = "/opt/zelk/conf/conf.json"
CONFIG_BACKUP = "/tmp/zelk.config.backup"


@pytest.fixture
def installed(sandbox):
    """An agent installed under /opt with OLD_PASSWORD, logged in to the broker; returns conf.json's text."""
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)
    sandbox.wait_for_agent(connected=True)
    return sandbox.text(CONF)


def test_change_password_restarts_the_agent_which_logs_in_with_the_new_password(sandbox, zelkctl, installed):
    old_stored = stored_password(sandbox)
    old_pid = sandbox.service()["MainPID"]
    sandbox.broker(NEW_PASSWORD)

    result, command_lines = run_watched(sandbox, [zelkctl, "change-password", "-d", "/opt", "-P", NEW_PASSWORD])

    new_stored = stored_password(sandbox)
    assert result.stdout == ("Backing up zelk config...\nChanging password in zelk config...\n"
                             + password_lines(old_stored, new_stored)
                             + "Changed zelk password.\nStarting Zelk...\nChecking Zelk connection status...\n"
                             + SUCCESS)
    assert result.returncode == 0
    assert sandbox.text(CONF) == installed.replace(old_stored, new_stored)
    assert releases.decrypt_password(new_stored) == NEW_PASSWORD
    assert sandbox.text(CONFIG_BACKUP) == installed
    assert sandbox.wait_for_agent(connected=True)["nimbry"]["credentials"]["password"] == NEW_PASSWORD
    assert sandbox.service()["MainPID"] != old_pid
    assert sandbox.systemctl_calls() == [["stop", "zelk"], ["start", "zelk"]]
    assert any(comm == "zelkctl" for comm, _ in command_lines)
    assert [argv for _, argv in command_lines if any(NEW_PASSWORD in a for a in argv)] == []
    assert NEW_PASSWORD not in result.stdout


def test_a_password_the_broker_refuses_puts_the_previous_configuration_back(sandbox, zelkctl, installed):
    old_stored = stored_password(sandbox)

    result = sandbox.run([zelkctl, "change-password", "-d", "/opt", "-P", NEW_PASSWORD])

    head = ("Backing up zelk config...\nChanging password in zelk config...\n"
            f"Old encrypted password: '{old_stored}'\nNew encrypted password: '")
    assert result.stdout.startswith(head), result.stdout
    rest = result.stdout[len(head):].split("'\n", 1)[1]
    # Nothing fills the identifier in this command: the message shows empty texts.
    assert rest.startswith("Changed zelk password.\nStarting Zelk...\nChecking Zelk connection status...\n"
                           + connection_error() + "\nZelk runtime error: \n\n\n\n"), result.stdout
    logs = rest.split("Zelk runtime log: \n\n")
    assert len(logs) == 3 and "refused: return code 5" in logs[1] and "stopping" in logs[2], result.stdout
    assert result.returncode == 1

    # The previous configuration is back, and the agent runs with it again.
    assert sandbox.text(CONF) == installed
    assert sandbox.wait_for_agent(connected=True)["nimbry"]["credentials"]["password"] == OLD_PASSWORD
    assert sandbox.service()["ActiveState"] == "active"


def test_change_password_without_start_leaves_the_agent_stopped(sandbox, zelkctl, installed):
    old_stored = stored_password(sandbox)

    result = sandbox.run([zelkctl, "change-password", "-d", "/opt", "-t", "-P", NEW_PASSWORD])

    new_stored = stored_password(sandbox)
    assert result.stdout == ("Backing up zelk config...\nChanging password in zelk config...\n"
                             + password_lines(old_stored, new_stored) + "Changed zelk password.\n" + SUCCESS)
    assert result.returncode == 0
    assert releases.decrypt_password(new_stored) == NEW_PASSWORD
    assert sandbox.service()["ActiveState"] == "inactive"
    assert sandbox.systemctl_calls() == [["stop", "zelk"]]


@pytest.mark.parametrize("password_options", [pytest.param([], id="no_password"),
                                              pytest.param(["-P", ""], id="empty_password")])
def test_an_empty_password_is_refused_before_the_agent_is_touched(sandbox, zelkctl, installed, password_options):
    pid = sandbox.service()["MainPID"]

    result = sandbox.run([zelkctl, "change-password", "-d", "/opt", *password_options])

    assert (result.stdout, result.returncode) == ("Password cannot be empty.\n", 1)
    assert sandbox.service()["MainPID"] == pid
    assert sandbox.text(CONF) == installed
    assert sandbox.systemctl_calls() == []
    assert not sandbox.path(CONFIG_BACKUP).exists()


def test_a_configuration_without_an_installed_agent_changes_without_a_backup(sandbox, zelkctl):
    # Only the configuration is there: no agent program, no unit.
    conf = releases.default_conf_text(OLD_PASSWORD)
    sandbox.path("/data/zelk/conf").mkdir(parents=True)
    sandbox.path("/data/zelk/conf/conf.json").write_text(conf)
    old_stored = stored_password(sandbox, "/data/zelk/conf/conf.json")

    result = sandbox.run([zelkctl, "change-password", "-d", "/data", "-t", "-P", NEW_PASSWORD])

    new_stored = stored_password(sandbox, "/data/zelk/conf/conf.json")
    assert result.stdout == ("Changing password in zelk config...\n" + password_lines(old_stored, new_stored)
                             + "Changed zelk password.\n" + SUCCESS)
    assert result.returncode == 0
    # Only the password's value changed, in place.
    assert sandbox.text("/data/zelk/conf/conf.json") == conf.replace(old_stored, new_stored)
    assert not sandbox.path(CONFIG_BACKUP).exists()
