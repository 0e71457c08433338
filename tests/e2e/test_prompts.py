"""The interactive questions of install and change-password, answered as a user at a terminal would: the real
tool runs on a pseudo-terminal (python3-pexpect) in the sandbox; the tests wait for each question before
typing its keys, and read the screen as the user saw it (screen.py).

Every command runs under a small shell that records the terminal's settings (`stty -g`) before and after
it, so each test also checks that the tool gave the terminal back as it found it. The shell sends the tool's
standard error to a file: the tool's output and questions are on standard output, and a download's progress
line, which the tool draws on standard error when that is a terminal, would vary from run to run.
"""

import io
import os
import signal

import pexpect
import pytest

import releases
from expected import MAC, SUCCESS, installed, installing, old_stored_password, password_lines, stored_password
from screen import seen

UP, DOWN, ENTER, BACKSPACE, CTRL_C, CTRL_D = "\x1b[A", "\x1b[B", "\r", "\x7f", "\x03", "\x04"
PASSWORD = 'n3w "Secr3t" & <more>'
OLD_PASSWORD = "right-Pa55"
NO_TERMINAL = "Invalid input: standard input is not a terminal; give the settings as command-line options\n"
# Wide enough that no line of the tool wraps, so the screen reads as the output's lines.
COLUMNS = 200

# Runs the command given as its arguments (standard error to a file) between two readings of the terminal's
# settings, and ends with the command's status.
RECORDING_SHELL = ('stty -g > /run/sandbox/log/stty.before; "$@" 2> /run/sandbox/log/stderr; status=$?; '
                   'stty -g > /run/sandbox/log/stty.after; stty -a > /run/sandbox/log/stty.after.text; '
                   'exit $status')


class User:
    """Someone at a terminal running `args` in the sandbox."""

    def __init__(self, sandbox, args, columns=COLUMNS):
        self.sandbox = sandbox
        self.columns = columns
        self.output = io.StringIO()
        self.child = sandbox.spawn(["/bin/sh", "-c", RECORDING_SHELL, "sh", *args], columns=columns)
        self.child.logfile_read = self.output

    def wait_for(self, text, timeout=30):
        try:
            self.child.expect_exact(text, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            pytest.fail(f"{text!r} did not appear; the screen:\n{self.screen()}", pytrace=False)

    def answer(self, question, *keys):
        """Waits until `question` is on the screen, then types `keys`."""
        self.wait_for(question)
        for key in keys:
            self.child.send(key)

    def first_drawing(self, question):
        """What the widget asking `question` first showed, up to its first redraw (which begins by going back to
        the start of the line)."""
        output = self.output.getvalue()
        start = output.index(question)
        return seen(output[start:output.index("\r\x1b", start)], self.columns)

    def screen(self):
        return seen(self.output.getvalue(), self.columns)

    def finish(self, timeout=90):
        """Waits for the command to end; its exit status."""
        self.wait_for(pexpect.EOF, timeout)
        self.child.close()
        return self.child.exitstatus

    def stderr(self):
        return (self.sandbox.directory / "log/stderr").read_text(errors="replace")

    def terminal_given_back(self):
        """Whether the terminal's settings after the command equal those before it; with `stty -a` after."""
        log = self.sandbox.directory / "log"
        before, after = ((log / name).read_text() for name in ("stty.before", "stty.after"))
        return before == after, (log / "stty.after.text").read_text()

    def close(self):
        if self.child.isalive():
            self.child.close(force=True)


@pytest.fixture
def user(sandbox):
    """Starts commands at a terminal (User); ends whatever is left running."""
    users = []

    def start(args, **options):
        users.append(User(sandbox, args, **options))
        return users[-1]

    yield start
    for u in users:
        u.close()


def prompt_lines(*lines):
    return "".join(f"{line}\n" for line in lines)


def stars(text):
    return "*" * len(text)


def test_an_interactive_install_asks_every_setting_then_installs_an_agent_that_reaches_the_broker(sandbox, zelkctl,
                                                                                                   user):
    sandbox.init_system("systemd")
    sandbox.add_interface("eth0", MAC)
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)  # found at start-up
    release = sandbox.publish_release("4.1.41")
    sandbox.catalogue(platforms=["generic", "rpi"], network_configurers=["netplan", "nmcli"])
    sandbox.broker(PASSWORD)

    u = user([zelkctl, "install"])
    u.answer("Select version:", DOWN, DOWN, ENTER)  # latest, 4.1.40, 4.1.41
    u.answer("Install location (detected: /opt):", ENTER)
    u.answer("Select platform:", "j", DOWN, DOWN, UP, "j", ENTER)  # generic, rpi, custom
    u.answer("Custom platform:", "my-bo", BACKSPACE, "oard", ENTER)
    u.answer("Select network configurer:", DOWN, DOWN, ENTER)  # none, netplan, nmcli
    u.answer(f"Select identifier method:\r\n> auto ({MAC})\r\n  identifier file\r\n  custom", ENTER)
    u.answer("Company ID:", ENTER)
    u.answer("Company ID required", "ACME", ENTER)
    u.answer("New password (leave blank to reuse existing password):", "quor416", ENTER)
    u.answer("Password cannot be the default unsafe password.", PASSWORD, ENTER)
    u.answer("Repeat password (leave blank to reuse existing password):", PASSWORD + "!", ENTER)
    u.answer("Passwords do not match.", PASSWORD, ENTER)
    status = u.finish()

    new_stored = stored_password(sandbox)
    bootstrap = releases.bootstrap_text("/opt", "4.1.41", company_id="ACME", platform="my-board",
                                        network_configurer="nmcli")
    assert u.screen() == (
        prompt_lines("Using 'prod' env...",
                     "Select version: 4.1.41",
                     "Install location (detected: /opt):",
                     "Select platform: custom",
                     "Custom platform: my-board",
                     "Select network configurer: nmcli",
                     f"Select identifier method: auto ({MAC})",
                     "Company ID: ACME",
                     "New password (leave blank to reuse existing password): " + stars(PASSWORD),
                     "Repeat password (leave blank to reuse existing password): " + stars(PASSWORD),
                     "Backing up previous zelk version...")
        + installing(sandbox, release) + installed(bootstrap) + "Changing password in zelk config...\n"
        + password_lines(old_stored_password(release), new_stored)
        + "Starting Zelk...\nChecking Zelk connection status...\n" + SUCCESS).rstrip("\n")
    assert (status, u.stderr()) == (0, "")
    assert u.terminal_given_back()[0]
    assert PASSWORD not in u.output.getvalue() and "quor416" not in u.output.getvalue()

    assert sandbox.text("/opt/zelk/conf/bootstrap.json") == bootstrap
    assert releases.decrypt_password(new_stored) == PASSWORD
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.41"
    assert sandbox.service()["ActiveState"] == "active"
    # Auto: the company goes into the bootstrap settings only; the old installation's identifier file stays.
    assert sandbox.text("/opt/identifier.json") == releases.identifier_text("ACME", "aa:bb:cc:00:00:01")


def _identifier_file(sandbox, u):
    sandbox.path("/data/id.json").write_text(releases.identifier_text("FILECO", "U-FILE"))
    u.answer("Install location (/opt):", ENTER)
    u.answer("Select platform:", DOWN, ENTER)
    u.answer("Select network configurer:", ENTER)
    u.answer("Select identifier method:", DOWN, ENTER)
    u.answer("Identifier file location:", "/data/id.json", ENTER)
    return ("/opt", prompt_lines("Install location (/opt):", "Select platform: rpi", "Select network configurer: none",
                                 "Select identifier method: identifier file",
                                 "Identifier file location: /data/id.json"),
            releases.bootstrap_text("/opt", "4.1.41", company_id="FILECO", platform="rpi",
                                    identifier_filepath="/data/id.json"))


def _custom_identifier_in_a_new_directory(sandbox, u):
    u.answer("Install location (/opt):", "/data/new/place", ENTER)
    u.answer("Select platform:", ENTER)
    u.answer("Select network configurer:", DOWN, ENTER)
    u.answer("Select identifier method:", "jj", ENTER)
    u.answer("Company ID:", "A&B", ENTER)
    u.answer("Unique ID:", "U-7", ENTER)
    return ("/data/new/place", prompt_lines("Install location (/opt): /data/new/place", "Select platform: generic",
                                            "Select network configurer: netplan", "Select identifier method: custom",
                                            "Company ID: A&B", "Unique ID: U-7",
                                            "Creating install dir: /data/new/place"),
            releases.bootstrap_text("/data/new/place", "4.1.41", company_id="A&B", platform="generic",
                                    network_configurer="netplan",
                                    identifier_filepath="/data/new/place/identifier.json"))


@pytest.mark.parametrize("method,identifier", [
    pytest.param(_identifier_file, ("FILECO", "U-FILE"), id="identifier_file"),
    pytest.param(_custom_identifier_in_a_new_directory, ("A&B", "U-7"), id="custom_in_a_new_directory"),
])
def test_each_identifier_method_and_a_blank_password_that_keeps_the_bundled_one(sandbox, zelkctl, user, method,
                                                                                identifier):
    sandbox.init_system("systemd")
    sandbox.add_interface("eth0", MAC)
    sandbox.broker(releases.BUNDLED_PASSWORD)
    release = sandbox.publish_release("4.1.41")
    sandbox.catalogue(platforms=["generic", "rpi"], network_configurers=["netplan"])

    u = user([zelkctl, "install"])
    u.answer("Select version:", DOWN, ENTER)
    install_dir, questions, bootstrap = method(sandbox, u)
    u.answer("New password (leave blank to reuse existing password):", ENTER)
    u.answer("Repeat password (leave blank to reuse existing password):", ENTER)
    status = u.finish()

    assert u.screen() == (
        prompt_lines("Using 'prod' env...", "Select version: 4.1.41") + questions
        + prompt_lines("New password (leave blank to reuse existing password):",
                       "Repeat password (leave blank to reuse existing password):")
        + installing(sandbox, release, install_dir) + installed(bootstrap, install_dir)
        + "Starting Zelk...\nChecking Zelk connection status...\n" + SUCCESS).rstrip("\n")
    assert (status, u.stderr()) == (0, "")
    assert u.terminal_given_back()[0]
    assert sandbox.text(f"{install_dir}/zelk/conf/bootstrap.json") == bootstrap
    assert stored_password(sandbox, f"{install_dir}/zelk/conf/conf.json") == old_stored_password(release)
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.41"
    identifier_path = "/data/id.json" if method is _identifier_file else f"{install_dir}/identifier.json"
    assert sandbox.text(identifier_path) == releases.identifier_text(*identifier)
    if method is _custom_identifier_in_a_new_directory:
        assert oct(sandbox.path(install_dir).stat().st_mode & 0o777) == oct(0o755)


def test_an_unreachable_catalogue_leaves_only_the_fixed_items(sandbox, zelkctl, user):
    u = user([zelkctl, "install"])
    u.answer("Select version:", ENTER)
    u.answer("Install location (/opt):", ENTER)
    u.answer("Select platform:", ENTER)
    u.answer("Custom platform:", ENTER)
    u.answer("Select network configurer:", ENTER)
    u.answer("Select identifier method:\r\n> auto ()\r\n  identifier file\r\n  custom", CTRL_D)
    status = u.finish()

    assert u.screen() == prompt_lines(
        "Using 'prod' env...", "Select version: latest", "Install location (/opt):", "Select platform: custom",
        "Custom platform:", "Select network configurer: none", "Select identifier method:",
        "Invalid input: ^D").rstrip("\n")
    assert status == 1  # standard error holds the log of the unique ID search, which found nothing
    assert u.terminal_given_back()[0]
    assert [u.first_drawing(q) for q in ("Select version:", "Select platform:", "Select network configurer:")] == [
        "Select version:\n> latest", "Select platform:\n> custom", "Select network configurer:\n> none"]
    assert [r["path"] for r in sandbox.requests()] == [
        "/api/v1/platform/zelk/releases", "/api/v1/platform/zelk/platforms",
        "/api/v1/platform/zelk/network_configurers"]
    assert sandbox.systemctl_calls() == []


@pytest.mark.parametrize("command,keys,questions", [
    pytest.param(["install"], [("Select version:", DOWN, CTRL_C)], ["Select version:"], id="install_list"),
    pytest.param(["change-password"], [("Install location (detected: /opt):", ENTER),
                                        ("New password:", "abc", CTRL_C)],
                 ["Install location (detected: /opt):", "New password: ***"], id="change_password_text"),
])
def test_ctrl_c_ends_the_run_with_invalid_input_and_the_terminal_given_back(sandbox, zelkctl, user, command, keys,
                                                                            questions):
    sandbox.init_system("systemd")
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD, start=False)
    sandbox.catalogue(releases=["4.1.40", "4.1.39"])
    conf = sandbox.text("/opt/zelk/conf/conf.json")

    u = user([zelkctl, *command])
    for question, *typed in keys:
        u.answer(question, *typed)
    status = u.finish()

    head = "Using 'prod' env...\n" if command == ["install"] else ""
    assert u.screen() == (head + prompt_lines(*questions, "Invalid input: ^C")).rstrip("\n")
    assert (status, u.stderr()) == (1, "")
    given_back, settings = u.terminal_given_back()
    assert given_back, settings
    assert {"icanon", "echo", "isig", "icrnl"} <= set(settings.split()), settings
    assert sandbox.systemctl_calls() == []
    assert sandbox.text("/opt/zelk/conf/conf.json") == conf


@pytest.mark.parametrize("command,output", [
    pytest.param(["install"], "Using 'prod' env...\n" + NO_TERMINAL, id="install"),
    pytest.param(["change-password"], NO_TERMINAL, id="change_password"),
])
def test_without_a_terminal_the_questions_fail_at_once(sandbox, zelkctl, command, output):
    sandbox.catalogue(releases=["4.1.40"])

    result = sandbox.run([zelkctl, *command], timeout=30)  # standard input: /dev/null

    assert (result.stdout, result.stderr, result.returncode) == (output, "", 1)
    assert sandbox.requests() == []
    assert sandbox.systemctl_calls() == []


def test_an_interactive_change_password_asks_the_location_then_a_password_that_cannot_be_blank(sandbox, zelkctl,
                                                                                                user):
    sandbox.init_system("systemd")
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD)
    sandbox.wait_for_agent(connected=True)
    old_stored = stored_password(sandbox)
    sandbox.broker(PASSWORD)

    u = user([zelkctl, "change-password"])
    u.answer("Install location (detected: /opt):", "opt", ENTER)
    u.answer("Must enter an absolute path", "\x15", ENTER)  # Ctrl-U: the detected directory, by Enter alone
    u.answer("New password:", ENTER)
    u.answer("Password cannot be empty.", PASSWORD, ENTER)
    u.answer("Repeat password:", PASSWORD, ENTER)
    status = u.finish()

    new_stored = stored_password(sandbox)
    assert u.screen() == (
        prompt_lines("Install location (detected: /opt):", "New password: " + stars(PASSWORD),
                     "Repeat password: " + stars(PASSWORD))
        + "Backing up zelk config...\nChanging password in zelk config...\n" + password_lines(old_stored, new_stored)
        + "Changed zelk password.\nStarting Zelk...\nChecking Zelk connection status...\n" + SUCCESS).rstrip("\n")
    assert (status, u.stderr()) == (0, "")
    assert u.terminal_given_back()[0]
    assert releases.decrypt_password(new_stored) == PASSWORD
    assert sandbox.wait_for_agent(connected=True)["nimbry"]["credentials"]["password"] == PASSWORD


def test_a_termination_signal_while_a_question_is_open_ends_the_run_with_the_terminal_given_back(sandbox, zelkctl,
                                                                                                 user):
    u = user([zelkctl, "install"])
    u.wait_for("Select version:")
    tools = [p["pid"] for p in sandbox.processes() if p["comm"] == "zelkctl"]
    assert len(tools) == 1
    os.kill(tools[0], signal.SIGTERM)
    status = u.finish(timeout=30)

    assert u.terminal_given_back()[0]
    assert status == 1
