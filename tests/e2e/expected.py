"""Texts the tool prints, built the way the tests expect them, and small helpers shared by the tests that run
whole commands."""

import threading
import time


import releases
import sandbox as sandboxes

SUCCESS = "Success.\n"

UNIT_FILE = "/etc/systemd/system/zelk.service"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/zelk.service"
MAC = "aa:bb:cc:dd:ee:01"


def installing(sandbox, release, install_dir="/opt", env="prod", systemd=True) -> str:
    """The lines of a successful installZelk, from "Installing zelk to" to the unit-file line."""
    base = sandbox.platform_url(env)
    version = release.version
    text = (f"Installing zelk to '{install_dir}/zelk/'...\n"
            f"Downloading assets from {base}/releases/{version}/zelk-assets-{version}.tar.gz...\n"
            f"Downloading zelk from {base}/releases/{version}/zelk-linux-{sandboxes.arch_name()}-{version}...\n")
    if systemd:
        text += f"Setting up systemd unit file ({UNIT_FILE}) pointing at install location {install_dir}.\n"
    return text


def installed(bootstrap_json: str, install_dir="/opt") -> str:
    return f"Installed zelk with bootstrap settings ({install_dir}/zelk/conf/bootstrap.json):\n{bootstrap_json}\n"


def password_lines(old_stored: str, new_stored: str) -> str:
    return f"Old encrypted password: '{old_stored}'\nNew encrypted password: '{new_stored}'\n"


def connection_error(company: str = "", unique_id: str = "") -> str:
    return ("Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
            f"Company: '{company}'\nUnique ID: '{unique_id}'\n")


def stored_password(sandbox, conf_path="/opt/zelk/conf/conf.json") -> str:
    import json

    return json.loads(sandbox.text(conf_path))["mqtt"]["broker"]["password"]


def old_stored_password(release) -> str:
    import json

    return json.loads(release.conf_text)["mqtt"]["broker"]["password"]


def installed_conf_text(sandbox, release, env="prod") -> str:
    """conf.json as installZelk leaves it (before a password change)."""
    environment = sandbox.environments[env]
    return releases.go_json(releases.installed_conf(release.conf_text, environment.broker_host,
                                                    environment.platform_url))


def agent_tree(sandbox, install_dir="/opt") -> dict:
    """The agent tree and the systemd configuration, the agent's log file contents left out (a running agent
    writes them)."""
    tree = sandbox.snapshot(f"{install_dir}/zelk", "/etc/systemd/system")
    return {path: (entry[:2] if path.startswith(f"{install_dir}/zelk/log/") else entry) for path, entry in tree.items()}


def run_watched(sandbox, args, **run_options):
    """Runs `args` in the sandbox while collecting the (command name, argv) of every process inside, from the
    tool's first outside call on (it has parsed its arguments by then). Returns (result, command lines)."""
    outcome = {}
    before = len(sandbox.calls())

    def run():
        try:
            outcome["result"] = sandbox.run(args, **run_options)
        except BaseException as e:  # noqa: BLE001 - raised again on the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    while thread.is_alive() and len(sandbox.calls()) == before:
        time.sleep(0.005)
    seen = []
    while thread.is_alive():
        seen += [(p["comm"], p["argv"]) for p in sandbox.processes()]
        time.sleep(0.02)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"], seen
