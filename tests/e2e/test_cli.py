"""The command line of the real tool, run as root inside a sandbox: usage texts, parse errors, version."""

import pytest

PROGRAM_USAGE = """usage: zelkctl <Command> [-h|--help]

               Zelk Control CLI Tool

Commands:

  uninstall        Uninstall Zelk
  start            Start Zelk
  stop             Stop Zelk
  version          Output zelkctl version
  install          Install Zelk
  change-password  Change Zelk Password

Arguments:

  -h  --help  Print help information

"""

INSTALL_USAGE = """usage: zelkctl install [-h|--help] [-b|--bootstrap "<value>"] [-s|--stage]
               [-I|--integration] [-t|--no-start] [-p|--platform "<value>"]
               [-n|--network-configurer "<value>"] [-d|--install-dir "<value>"]
               [-i|--install-version "<value>"] [-f|--identifier-filepath
               "<value>"] [-c|--company-id "<value>"] [-u|--unique-id
               "<value>"] [-P|--password "<value>"]

               Install Zelk

Arguments:

  -h  --help                 Print help information
  -b  --bootstrap            Bootstrap filepath
  -s  --stage                Connect to staging environment (if not specified,
                             defaults to production)
  -I  --integration          Connect to integration environment (testing only)
  -t  --no-start             Do not start Zelk or check connectivity
  -p  --platform             Platform (default: 'generic')
  -n  --network-configurer   Network configurer (default: 'auto')
  -d  --install-dir          Installation directory (default: '/opt')
  -i  --install-version      Zelk version to install (default: 'latest')
  -f  --identifier-filepath  Identifier filepath
  -c  --company-id           Company ID
  -u  --unique-id            Unique ID
  -P  --password             New password

"""

CHANGE_PASSWORD_USAGE = """usage: zelkctl change-password [-h|--help] [-d|--install-dir "<value>"]
               [-t|--no-start] [-P|--password "<value>"]

               Change Zelk Password

Arguments:

  -h  --help         Print help information
  -d  --install-dir  Installation directory (default: '/opt')
  -t  --no-start     Do not start Zelk or check connectivity
  -P  --password     New password

"""

MULTIPLE_ENVIRONMENTS = (
    "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.\n"
)

CASES = [
    # Help: the usage text of the command the option belongs to, a newline, status 0.
    pytest.param(["--help"], 0, PROGRAM_USAGE + "\n", id="program_help"),
    pytest.param(["install", "-h"], 0, INSTALL_USAGE + "\n", id="install_help"),
    pytest.param(["change-password", "-h"], 0, CHANGE_PASSWORD_USAGE + "\n", id="change_password_help"),
    # Parse errors: the message, then the usage text of the command concerned, status 1.
    pytest.param(["install", "bogus"], 1, "unknown arguments bogus\n" + INSTALL_USAGE, id="unknown_argument"),
    pytest.param([], 1, "[sub]Command required\n" + PROGRAM_USAGE, id="no_command"),
    pytest.param(["version"], 0, "v4.1.38\n", id="version"),
    pytest.param(["install", "-s", "-I"], 1, MULTIPLE_ENVIRONMENTS, id="both_environments"),
]


@pytest.mark.parametrize("args,status,output", CASES)
def test_command_line_prints_exactly_its_text_and_ends_with_its_status(sandbox, zelkctl, args, status, output):
    result = sandbox.run([zelkctl, *args])
    assert result.stdout == output
    assert result.stderr == ""
    assert result.returncode == status
