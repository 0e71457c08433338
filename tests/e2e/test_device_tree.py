"""Upgrades of an agent tree as devices leave it: the log directory moved to the data partition through a
symbolic link, and the socket and named pipe of an agent that is no longer running. The backup keeps the link
as a link and leaves the socket and the pipe out, saying so; putting the backup back makes the link exactly as
it was and writes nothing to where it leads. The backup is made by an upgrade in place, which these devices get:
their /opt has too little room to stage a release beside the installed one."""

import json

from expected import MAC, SUCCESS, installing
from test_install import OLD_PASSWORD, RESTORING, first_lines, restored
from test_interrupt import interrupt

LOGS = "/data/log/zelk"
RUN = "/opt/zelk/run"
LEFT_OUT = (f"Leaving '{RUN}/control' out of the backup: a named pipe only means something to a running agent.\n"
            f"Leaving '{RUN}/zelk.sock' out of the backup: a socket only means something to a running agent.\n")
IN_PLACE = "Not enough room in '/opt' for the new release beside the running one; upgrading in place.\n"
BACKING_UP = "Using 'prod' env...\n" + IN_PLACE + "Backing up previous zelk version...\n" + LEFT_OUT

# Runs inside the sandbox: moves the agent's logs to the data partition behind a link, keeps an older log
# there, and leaves a socket and a named pipe in the tree as an agent killed by a power cut does.
DEVICE_LAYOUT = r"""
import os, shutil, socket, sys
logs, run = sys.argv[1], sys.argv[2]
os.makedirs(logs)
with open(os.path.join(logs, "archive-2026-11.log"), "w") as f:
    f.write("last month's log\n")
shutil.rmtree("/opt/zelk/log")
os.symlink(logs, "/opt/zelk/log")
os.mkdir(run)
s = socket.socket(socket.AF_UNIX)
s.bind(os.path.join(run, "zelk.sock"))
s.close()
os.mkfifo(os.path.join(run, "control"), 0o600)
"""


def device_agent(sandbox):
    """A running agent, connected to the broker, whose tree has the layout above."""
    sandbox.add_interface("eth0", MAC)
    sandbox.broker(OLD_PASSWORD)
    sandbox.preinstall(sandbox.publish_release("4.1.40"), password=OLD_PASSWORD, start=False)
    laid_out = sandbox.run(["/usr/bin/python3", "-c", DEVICE_LAYOUT, LOGS, RUN])
    assert laid_out.returncode == 0, laid_out.stderr
    started = sandbox.run(["systemctl", "start", "zelk"], env={"SANDBOX_QUIET": "1"})
    assert started.returncode == 0, started.stderr
    sandbox.wait_for_agent(connected=True)
    used, _ = sandbox.usage("/opt")
    sandbox.limit("/opt", size=used + 512 * 1024)


def device_tree(sandbox):
    """The agent tree and the systemd configuration, without the socket and the pipe (a snapshot cannot read
    them), and the directory behind the link without the logs a running agent writes."""
    tree = sandbox.snapshot("/opt/zelk", "/etc/systemd/system", skip=(f"{RUN}/",))
    return tree, sandbox.snapshot(LOGS, skip=(f"{LOGS}/zelk",))


def assert_put_back(sandbox, before):
    tree, logs = before
    assert device_tree(sandbox) == (restored(tree), logs)
    assert tree["/opt/zelk/log"] == ("link", LOGS)
    assert list(sandbox.path(RUN).iterdir()) == []  # the socket and the pipe stay out
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.40"
    # The restarted agent logs behind the link again.
    assert "zelk 4.1.40 starting" in sandbox.text(f"{LOGS}/zelk.log")
    service = sandbox.service()
    assert (service["ActiveState"], service["UnitFileState"]) == ("active", "enabled")
    assert list(sandbox.path("/tmp").iterdir()) == []


def test_an_upgrade_backs_up_the_link_and_says_which_files_it_leaves_out(sandbox, zelkctl):
    device_agent(sandbox)
    _, logs = device_tree(sandbox)
    sandbox.publish_release("4.1.41")

    result = sandbox.run([zelkctl, "install", "-c", "ACME", "-i", "4.1.41", "-P", OLD_PASSWORD])

    assert result.stdout.startswith(BACKING_UP + "Installing zelk to '/opt/zelk/'...\n"), result.stdout
    assert result.stdout.endswith(SUCCESS), result.stdout
    assert result.returncode == 0
    assert sandbox.wait_for_agent(connected=True)["version"] == "4.1.41"
    # The new tree is the release's own; the directory the link led to is left as it was.
    assert not sandbox.path("/opt/zelk/log").is_symlink()
    assert device_tree(sandbox)[1] == logs
    assert list(sandbox.path("/tmp").iterdir()) == []


def test_a_failed_upgrade_puts_the_link_back_exactly_and_the_previous_agent_runs(sandbox, zelkctl):
    device_agent(sandbox)
    before = device_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_status=404)

    result = sandbox.run([zelkctl, "install", "-c", "ACME", "-i", "4.1.41"])

    assert result.stdout == (BACKING_UP + first_lines(installing(sandbox, release), 3)
                             + "Issue installing Zelk: Issue downloading zelk binary: download error (http response): "
                             "404: 404 Not Found\n\n" + RESTORING), result.stdout
    assert result.returncode == 1
    assert_put_back(sandbox, before)


def test_an_upgrade_killed_outright_gets_its_link_back_from_the_next_start(sandbox, zelkctl):
    device_agent(sandbox)
    before = device_tree(sandbox)
    release = sandbox.publish_release("4.1.41", program_stall=True)
    outcome = interrupt(sandbox, [zelkctl, "install", "-i", "4.1.41", "-t"], "/run/sandbox/log/requests.jsonl",
                        release.program_path, ["SIGKILL"])
    assert outcome["status"] == -9
    assert not sandbox.path("/opt/zelk/log").is_symlink()  # the old tree went, link and all
    assert json.loads(sandbox.text("/tmp/zelk.upgrade.state"))["step"] == "installing"

    result = sandbox.run([zelkctl, "start"])

    assert result.stdout == ("Found an interrupted zelk upgrade; putting the previous installation back from "
                             "'/tmp/zelk_backup.tar'.\n" + SUCCESS), result.stdout
    assert result.returncode == 0
    assert_put_back(sandbox, before)

