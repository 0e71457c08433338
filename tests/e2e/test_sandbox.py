"""The sandbox itself: what the other end-to-end tests rely on to run the tool as root without harm."""

import os
import signal
import time

import sandbox as sandboxes


def test_writable_places_are_private_and_everything_else_is_read_only(sandbox):
    marker = f"e2e-marker-{os.getpid()}"
    for directory in ("/opt", "/data", "/etc/systemd/system", "/tmp", "/var/tmp"):
        result = sandbox.run(["sh", "-c", f'echo inside > "{directory}/{marker}"'])
        assert result.returncode == 0, result.stderr
        assert sandbox.path(f"{directory}/{marker}").read_text() == "inside\n"
        assert not os.path.exists(f"{directory}/{marker}")

    for place in ("/usr", "/etc", "/root", "/var/lib", "/dev"):
        result = sandbox.run(["touch", f"{place}/{marker}"])
        assert result.returncode != 0
        assert "Read-only file system" in result.stderr
        assert not os.path.exists(f"{place}/{marker}")

    result = sandbox.run(["sh", "-c", 'echo "$TMPDIR"; id -u; cat /proc/1/cmdline | tr "\\0" " "'])
    assert result.stdout.splitlines()[:2] == ["/tmp", "0"]
    assert "sandbox_init.py" in result.stdout


def test_the_network_is_loopback_only_and_platform_hosts_resolve_to_it(sandbox):
    result = sandbox.run(["sh", "-c", "ls /sys/class/net; ip -o -4 addr show dev lo | awk '{print $4}'"])
    assert result.stdout.split() == ["lo", "127.0.0.1/8", "127.0.0.2/8"]

    for env in sandbox.environments.values():
        for host, address in ((env.api_host, "127.0.0.1"), (env.broker_host, "127.0.0.2"), ("localhost", "127.0.0.1")):
            result = sandbox.run(["getent", "ahostsv4", host])
            assert result.returncode == 0 and result.stdout.split()[0] == address, (host, result)
    assert sandbox.run(["hostname"]).stdout == "zelk-device\n"

    result = sandbox.run(["getent", "hosts", "example.com"])
    assert result.returncode != 0


def test_answers_can_change_between_commands_and_fake_programs_come_first(sandbox):
    url = f"{sandbox.platform_url('integration')}/zelk/releases"
    sandbox.serve("/api/v1/platform/zelk/releases", '["4.1.37"]')
    first = sandbox.run(["curl", "-sS", url])
    sandbox.serve("/api/v1/platform/zelk/releases", '{"error": "busy"}', status=503,
                  headers={"Content-Type": "application/json"})
    second = sandbox.run(["curl", "-sS", "-i", url])

    assert (first.returncode, first.stdout) == (0, '["4.1.37"]')
    assert second.stdout.startswith("HTTP/1.1 503 Service Unavailable\r\n")
    assert "Content-Type: application/json\r\n" in second.stdout
    assert second.stdout.endswith('\r\n\r\n{"error": "busy"}')
    assert [r["headers"]["Host"] for r in sandbox.requests()] == [sandbox.environments["integration"].api_host] * 2

    # A fake program replaces even the simulated service manager.
    sandbox.fake_program("systemctl", 'echo "$*" >> /run/sandbox/log/systemctl.log\n')
    result = sandbox.run(["sh", "-c", "command -v systemctl; systemctl enable zelk.service"])
    assert result.stdout == "/run/sandbox/bin/systemctl\n"
    assert (sandbox.directory / "log/systemctl.log").read_text() == "enable zelk.service\n"


def test_a_tmpfs_can_be_limited_filled_up_and_made_read_only_while_the_sandbox_runs(sandbox):
    write = ["sh", "-c", 'head -c "$1" /dev/zero > "$2"', "sh"]
    sandbox.limit("/opt", size=2 * sandboxes.PAGE_SIZE, inodes=4)
    assert sandbox.run([*write, str(2 * sandboxes.PAGE_SIZE), "/opt/a"]).returncode == 0
    full = sandbox.run([*write, "1", "/opt/b"])
    assert "No space left on device" in full.stderr
    assert sandbox.usage("/opt") == (2 * sandboxes.PAGE_SIZE, 3)  # the root, a and the empty b

    sandbox.run(["rm", "/opt/a", "/opt/b"])
    sandbox.limit("/opt", size=16 * sandboxes.PAGE_SIZE)
    sandbox.run([*write, "10", "/opt/c"])
    sandbox.fill_up("/opt")
    assert "No space left on device" in sandbox.run([*write, "1", "/opt/d"]).stderr
    assert sandbox.run([*write, "20", "/opt/c"]).returncode == 0  # within the page it has

    sandbox.read_only("/opt")
    assert "Read-only file system" in sandbox.run(["touch", "/opt/e"]).stderr
    sandbox.read_only("/opt", False)
    assert sandbox.run(["touch", "/opt/e"]).returncode == 0


def test_a_launched_command_can_be_signalled_and_waited_for(sandbox):
    command = sandbox.launch(["sh", "-c", "trap 'echo got TERM; exit 3' TERM; echo ready; while :; do sleep 0.05; done"])
    sandboxes.wait_until(lambda: command.pid is not None, "the command to start", 10, command)
    time.sleep(0.3)
    assert command.inside_pid > 1
    assert command.send_signal(signal.SIGTERM)

    result = command.wait(10)

    assert (result.returncode, result.stdout) == (3, "ready\ngot TERM\n")
    assert not command.send_signal(signal.SIGTERM)


def test_closing_ends_every_process_started_inside(sandbox_pki, tmp_path):
    box = sandboxes.Sandbox(tmp_path / "box", sandbox_pki).start()
    result = box.run(["sh", "-c", "setsid sleep 600 > /dev/null 2>&1 & sleep 700 & echo started"])
    assert result.stdout == "started\n"
    namespace = os.readlink(f"/proc/{box.init_pid}/ns/pid")
    inside = [p for p in os.listdir("/proc") if p.isdigit() and _in_namespace(p, namespace)]
    assert len(inside) >= 4  # first process, release service, two sleeps

    box.close()

    assert [p for p in inside if os.path.exists(f"/proc/{p}")] == []


def _in_namespace(pid, namespace):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid") == namespace
    except OSError:
        return False
