"""The Ansible role and playbooks (ansible/) against a fleet of sandboxed devices, over real SSH.

The tests run in order on one fleet (fleet.py): every device starts on release OLD; a rollout takes them
all to NEW (staged beside the running agent, then switched); the same rollout again changes nothing; a
rollout to NEWER in which a device of the third batch cannot run the new agent stops after that batch; a
device whose new release cannot be downloaded is left as it was (or, upgraded in place for want of room,
is restored); a device whose restore fails too is named with where its previous installation is kept; a
device whose upgrade was cut off after the switch is upgraded again, not taken for up to date; a password
change reaches every device; devices that the inventory gives no unique ID keep the identity they have or
get the one zelkctl derives, and every run's report stays; a batch with a device that cannot be reached and
one past its time limit stops the rollout; a census lists every device's release and last outcome from its
local facts; a dry run says what a rollout would do and changes nothing; a device without Python is
upgraded, found up to date and dry-run over the SSH connection alone. Before all that, a bad setting or a program that does not match its
sum is refused before the device changes. Each step is checked on the devices themselves: the installed
release, the running agent, its PID and broker connection, the service manager's calls.
"""

import contextlib
import hashlib
import json
import math
import os
import signal
import stat
import threading
import time

from fleet import (BROKEN_AGENT, COMPANY, CONFIG_DIR, FACTS_DIR, HANG_TIMEOUT, NEW, NEWER, OLD, OLD_PASSWORD,
                   STATIC_PATH, releases, sandboxes)

NEW_PASSWORD = "n3w $ecret 'Pa55' \"x\""
# A staged upgrade stops the old agent only to switch the trees, then has the new unit file read.
UPGRADE_CALLS = [["stop", "zelk"], ["daemon-reload"], ["enable", "zelk"], ["start", "zelk"]]
STAGING = "/opt/.zelk.staging"
# What an upgrade in place keeps in TMPDIR; a staged upgrade writes none of it.
TMP_FILES = ("/tmp/zelk_backup.tar", "/tmp/zelk.service.backup", "/tmp/zelk.upgrade.state")
FAILING = 2  # the device of the third batch (batches of one, one, one, the rest)
LATEST = "4.4.0"
# The hardware address of the interface of a device's default route, which is not its unique ID.
ROUTE_MAC = "02:99:00:00:00:01"


def batches(count, cap=200):
    """The device indexes of each batch of the playbooks' default: a canary, then 1 % and 10 % of the devices
    (at least one each), then the rest, no batch larger than `cap`."""
    sizes = [1, min(math.ceil(count * 0.01), cap), min(math.ceil(count * 0.10), cap)]
    while sum(sizes) < count:
        sizes.append(cap)
    bounds = [sum(sizes[:i]) for i in range(len(sizes) + 1)]
    return [list(range(a, min(b, count))) for a, b in zip(bounds, bounds[1:]) if a < count]


def rollout(fleet, version, password=OLD_PASSWORD, **extra):
    variables = {"zelkctl_version": version, "zelkctl_broker_password": password, **extra}
    return fleet.playbook("rollout.yml", forks=len(fleet.devices), **variables)


def results(fleet):
    return {name: outcome["result"] for name, outcome in fleet.summary().items()}


def outcome_of(fleet, device):
    """The device's outcome as the report has it, with zelkctl's output (password lines removed)."""
    return json.loads((fleet.report_dir / f"{device.name}.json").read_text())


def state(device):
    """(installed release, agent version, connected, agent PID) of a device."""
    status = device.box.agent_status() or {}
    return (device.installed_version(), status.get("version"), status.get("nimbry", {}).get("is_connected"),
            device.agent_pid())


def assert_no_secret(fleet, run, *passwords):
    """No password, clear or encrypted, in Ansible's output or the report; the report is the owner's only."""
    report = fleet.report_dir
    assert stat.S_IMODE(report.stat().st_mode) == 0o700
    texts = {"output": run.output}
    for path in report.iterdir():
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, path
        texts[path.name] = path.read_text()
    for name, text in texts.items():
        assert "encrypted password" not in text, name
        for password in passwords:
            assert password not in text, name


def test_a_bad_setting_or_program_is_refused_before_the_device_changes(fleet, tmp_path):
    device = fleet.devices[0]
    before = state(device)
    wrong_sums = tmp_path / "zelkctl.sha256"
    wrong_sums.write_text(f"{hashlib.sha256(b'another program').hexdigest()}  zelkctl\n")

    for extra, reason in (({"zelkctl_version": "latest"}, "\"latest\" is refused"),
                          ({"zelkctl_static_sums": {"amd64": str(wrong_sums)}}, "does not match")):
        run = rollout(fleet, NEW, zelkctl_hosts=device.name, **extra)
        summary = fleet.summary()
        assert run.returncode != 0, run.output
        assert list(summary) == [device.name]
        assert summary[device.name]["result"] == "failed before the install", summary
        assert reason in summary[device.name]["detail"], summary
        assert state(device) == before
        assert device.changing_calls() == []
        assert not device.box.path(STATIC_PATH).exists()


def test_a_rollout_upgrades_every_device_in_batches(fleet):
    before = {d.name: state(d) for d in fleet.devices}
    assert {s[:3] for s in before.values()} == {(OLD, OLD, True)}

    run = rollout(fleet, NEW, zelkctl_canary_pause=1)

    assert run.returncode == 0, run.output
    assert results(fleet) == {d.name: "upgraded" for d in fleet.devices}
    for device in fleet.devices:
        device.box.wait_for_agent(connected=True, timeout=15)
        installed, agent, connected, pid = state(device)
        assert (installed, agent, connected) == (NEW, NEW, True), device.name
        assert pid not in (0, before[device.name][3]), device.name
        assert device.changing_calls() == UPGRADE_CALLS, device.name
        assert not device.box.path(STAGING).exists(), device.name
        assert not any(device.box.path(f).exists() for f in TMP_FILES), device.name
        # The tool as the role put it there, and the role's own files: root's only.
        program = device.box.path(STATIC_PATH)
        assert program.read_bytes() == fleet.static_program()[0].read_bytes()
        # Its licence notices beside it, readable by all.
        notices = device.box.path(f"{STATIC_PATH}.LICENSES")
        assert notices.read_bytes() == (fleet.static_program()[0].parent / "zelkctl.LICENSES").read_bytes()
        assert stat.S_IMODE(notices.stat().st_mode) == 0o644
        assert (stat.S_IMODE(program.stat().st_mode), program.stat().st_uid) == (0o755, 0)
        assert stat.S_IMODE(device.box.path(CONFIG_DIR).stat().st_mode) == 0o700
        for name in ("bootstrap.json", "identifier.json"):
            assert stat.S_IMODE(device.box.path(f"{CONFIG_DIR}/{name}").stat().st_mode) == 0o600
        assert releases.decrypt_password(
            device.box.path("/opt/zelk/conf/conf.json").read_text().split('"password": "')[1].split('"')[0]
        ) == OLD_PASSWORD
    # Batches in order: the canary's upgrade was over before the second batch's devices were touched.
    assert run.output.index("dev00: upgraded") < run.output.index("dev01: upgraded")
    # The pause after the canary, and after no other batch.
    assert run.output.count("Pausing for 1 seconds") == 1, run.output
    assert run.output.index("dev00: upgraded") < run.output.index("Pausing for 1 seconds") < run.output.index(
        "dev01: upgraded")
    assert_no_secret(fleet, run, OLD_PASSWORD)


def test_the_same_rollout_again_changes_nothing_and_restarts_no_agent(fleet):
    before = {d.name: (state(d), d.changing_calls()) for d in fleet.devices}

    run = rollout(fleet, NEW)

    assert run.returncode == 0, run.output
    assert results(fleet) == {d.name: "unchanged" for d in fleet.devices}
    assert {name: counts["changed"] for name, counts in run.recap.items() if name != "localhost"} == {
        d.name: 0 for d in fleet.devices}, run.output
    for device in fleet.devices:
        assert (state(device), device.changing_calls()) == before[device.name], device.name


def test_a_device_of_a_later_batch_that_fails_is_restored_and_the_rollout_stops(fleet):
    failing = fleet.devices[FAILING]
    failing.box.publish_release(NEWER, program=BROKEN_AGENT)
    before = {d.name: (state(d), d.changing_calls()) for d in fleet.devices}

    run = rollout(fleet, NEWER)

    assert run.returncode != 0, run.output
    summary = fleet.summary()
    expected = {}
    for number, batch in enumerate(batches(len(fleet.devices)), 1):
        for index in batch:
            name = fleet.devices[index].name
            expected[name] = ("failed and restored" if index == FAILING else "upgraded" if number <= 2
                              else "not attempted")
    assert results(fleet) == expected, summary
    assert summary[failing.name]["version"] == NEW
    assert summary[failing.name]["detail"].startswith("Unable to connect to Nimbry"), summary
    # The failed device runs its previous agent again, connected.
    failing.box.wait_for_agent(connected=True, timeout=15)
    assert state(failing)[:3] == (NEW, NEW, True)
    assert failing.box.service()["ActiveState"] == "active"
    # The first two batches' other devices are upgraded; the later batches' are untouched.
    for index, device in enumerate(fleet.devices):
        if index in (0, 1):
            device.box.wait_for_agent(connected=True, timeout=15)
            assert state(device)[:3] == (NEWER, NEWER, True), device.name
        elif index > FAILING:
            assert (state(device), device.changing_calls()) == before[device.name], device.name
    assert f"{failing.name}: failed and restored, version {NEW}; Unable to connect to Nimbry" in run.output
    assert_no_secret(fleet, run, OLD_PASSWORD)


def test_a_device_whose_new_release_cannot_be_downloaded_is_left_as_it_was(fleet):
    # The device that failed before runs NEW; its release service now has no NEWER program. With room for
    # the new release beside the running one, the failure comes while staging: the running agent is never
    # stopped. Without that room the upgrade goes in place, stops the agent first and puts it back.
    device = fleet.devices[FAILING]
    device.box.publish_release(NEWER, program_status=404)
    opt = os.statvfs(device.box.path("/opt"))
    size = opt.f_blocks * opt.f_frsize
    no_room = "Not enough room in '/opt' for the new release beside the running one; upgrading in place."

    for room, result in ((True, "failed, nothing changed"), (False, "failed and restored")):
        before = (state(device), device.changing_calls())
        if not room:
            device.box.limit("/opt", size=device.box.usage("/opt")[0] + 512 * 1024)
        try:
            run = rollout(fleet, NEWER, zelkctl_hosts=device.name)
        finally:
            device.box.limit("/opt", size=size)

        assert run.returncode != 0, run.output
        outcome = outcome_of(fleet, device)
        assert (outcome["result"], outcome["version"]) == (result, NEW), outcome
        assert outcome["detail"].startswith("Issue installing Zelk"), outcome
        assert ("Restoring previous zelk version..." in outcome["output"]) is not room, outcome
        assert (no_room in outcome["output"]) is not room, outcome
        assert f"{device.name}: {result}, version {NEW}; Issue installing Zelk" in run.output
        device.box.wait_for_agent(connected=True, timeout=15)
        if room:
            assert (state(device), device.changing_calls()) == before, device.name
        else:
            assert state(device)[:3] == (NEW, NEW, True)
            assert device.changing_calls()[len(before[1]):][0] == ["stop", "zelk"]
        assert not device.box.path(STAGING).exists()
        assert not any(device.box.path(f).exists() for f in TMP_FILES)


def test_a_device_whose_restore_fails_is_named_with_where_its_installation_is_kept(fleet):
    # The last device, untouched so far: its new release cannot run, and once the tool has switched to it,
    # /opt becomes read-only, so that the previous installation cannot be switched back.
    device = fleet.devices[-1]
    device.box.publish_release(NEWER, program=BROKEN_AGENT)
    spoiled = threading.Event()

    def spoil():
        while not spoiled.is_set():
            with contextlib.suppress(OSError, ValueError):
                if device.installed_version() == NEWER:
                    device.box.read_only("/opt")
                    spoiled.set()
                    return
            time.sleep(0.05)

    watcher = threading.Thread(target=spoil, daemon=True)
    watcher.start()
    try:
        run = rollout(fleet, NEWER, zelkctl_hosts=device.name)
    finally:
        spoiled.set()
        watcher.join()
        device.box.read_only("/opt", False)

    assert run.returncode != 0, run.output
    outcome = outcome_of(fleet, device)
    assert outcome["result"] == "failed, previous installation kept in a backup", outcome
    assert outcome["backups"] == [f"{STAGING}/zelk"], outcome
    assert outcome["detail"].startswith("Unable to connect to Nimbry"), outcome
    assert outcome["output"][-1] == "Run 'zelkctl start' to put it back.", outcome
    assert f"{device.name}: failed, previous installation kept in a backup, version {NEWER}; kept: {STAGING}/zelk" in (
        run.output)
    # The previous tree waits beside the installation with the journal of the switch; nothing in TMPDIR.
    assert json.loads(device.box.text(f"{STAGING}/zelk/conf/bootstrap.json"))["version"] == NEW
    assert device.box.path(f"{STAGING}/switch.json").exists()
    assert not any(device.box.path(f).exists() for f in TMP_FILES)
    # As the output says, `zelkctl start` puts it back: the run had decided so, and the next one finishes it.
    started = device.run([STATIC_PATH, "start"], timeout=180)
    assert started.returncode == 0, started.stdout
    assert started.stdout == ("Found an interrupted zelk upgrade; putting the previous installation back from "
                              f"'{STAGING}/zelk'.\nSuccess.\n"), started.stdout
    device.box.wait_for_agent(connected=True, timeout=15)
    assert state(device)[:3] == (NEW, NEW, True)
    assert not device.box.path(STAGING).exists()


def test_a_device_whose_upgrade_was_cut_off_after_the_switch_is_not_taken_for_up_to_date(fleet):
    # The second device runs NEWER as a rollout left it. Its upgrade to LATEST is killed (as a power cut or
    # the OOM killer would end it) once the new agent runs, before the tool's connection check: the new
    # agent runs and connects, but the journal of the switch stays, with the previous release beside it.
    device = fleet.devices[1]
    device.box.publish_release(LATEST)
    assert state(device)[:3] == (NEWER, NEWER, True)
    killed = []

    def cut_off():
        deadline = time.monotonic() + HANG_TIMEOUT
        while not killed and time.monotonic() < deadline:
            with contextlib.suppress(OSError, ValueError):
                if device.installed_version() == LATEST and (device.box.agent_status() or {}).get("version") == LATEST:
                    for process in device.box.processes():
                        if process["argv"][:2] == [STATIC_PATH, "install"]:
                            os.kill(process["pid"], signal.SIGKILL)
                            killed.append(process["pid"])
                    return
            time.sleep(0.05)

    watcher = threading.Thread(target=cut_off, daemon=True)
    watcher.start()
    try:
        run = rollout(fleet, LATEST, zelkctl_hosts=device.name)
    finally:
        killed.append(0)
        watcher.join()

    assert run.returncode != 0 and killed[0] != 0, run.output
    outcome = outcome_of(fleet, device)
    assert (outcome["result"], outcome["version"]) == ("failed, previous installation kept in a backup", LATEST), (
        outcome)
    assert outcome["detail"] == "zelkctl was ended by signal 9", outcome
    assert (f"{device.name}: failed, previous installation kept in a backup, version {LATEST}; zelkctl was ended by "
            "signal 9") in run.output
    device.box.wait_for_agent(connected=True, timeout=15)
    assert state(device)[:3] == (LATEST, LATEST, True)
    assert device.box.path(f"{STAGING}/switch.json").exists()
    assert json.loads(device.box.text(f"{STAGING}/zelk/conf/bootstrap.json"))["version"] == NEWER

    # Everything else says up to date, but the next zelkctl run would first check the release it switched
    # to: the rollout runs zelkctl, which keeps the new release and then installs it again.
    run = rollout(fleet, LATEST, zelkctl_hosts=device.name)

    assert run.returncode == 0, run.output
    outcome = outcome_of(fleet, device)
    assert (outcome["result"], outcome["version"], outcome["previous_version"]) == ("upgraded", LATEST, LATEST)
    assert outcome["output"][:2] == ["Found an interrupted zelk upgrade; checking the release it switched to.",
                                     "The new zelk release is connected; removing the previous one."], outcome
    assert outcome["output"][-1] == "Success.", outcome
    device.box.wait_for_agent(connected=True, timeout=15)
    assert state(device)[:3] == (LATEST, LATEST, True)
    assert not device.box.path(STAGING).exists()


def test_a_password_change_reaches_every_device(fleet):
    for device in fleet.devices:
        device.box.broker(NEW_PASSWORD)
    pids = {d.name: d.agent_pid() for d in fleet.devices}

    run = fleet.playbook("change-password.yml", forks=len(fleet.devices), zelkctl_broker_password=NEW_PASSWORD)

    assert run.returncode == 0, run.output
    assert results(fleet) == {d.name: "changed" for d in fleet.devices}
    for device in fleet.devices:
        status = device.box.wait_for_agent(connected=True, timeout=15)
        assert status["nimbry"]["credentials"]["password"] == NEW_PASSWORD, device.name
        assert device.agent_pid() != pids[device.name], device.name
    assert_no_secret(fleet, run, OLD_PASSWORD, NEW_PASSWORD)

    # Asked again, every agent is connected with that password already: nothing to do.
    pids = {d.name: d.agent_pid() for d in fleet.devices}
    again = fleet.playbook("change-password.yml", forks=len(fleet.devices), zelkctl_broker_password=NEW_PASSWORD)
    assert again.returncode == 0, again.output
    assert results(fleet) == {d.name: "unchanged" for d in fleet.devices}
    assert {name: counts["changed"] for name, counts in again.recap.items() if name != "localhost"} == {
        d.name: 0 for d in fleet.devices}
    assert {d.name: d.agent_pid() for d in fleet.devices} == pids



def test_without_a_unique_id_a_device_keeps_its_identity_or_gets_the_one_zelkctl_derives(fleet):
    # Two devices that the inventory gives no unique ID. The first is new: no agent, no identifier file, and
    # its default route goes through another interface than eth0, so that the hardware address of the
    # default route's interface is not the unique ID that zelkctl derives (eth0's). The second was installed
    # by hand with a unique ID of its own. Every earlier rollout's report stays.
    fresh, by_hand = fleet.devices[3], fleet.devices[4]
    fresh.run([STATIC_PATH, "uninstall"], timeout=120)
    for name in ("/opt/identifier.json", f"{CONFIG_DIR}/identifier.json", f"{CONFIG_DIR}/bootstrap.json"):
        fresh.box.path(name).unlink(missing_ok=True)
    fresh.box.add_interface("usb0", ROUTE_MAC)
    for args in (["ip", "link", "set", "usb0", "up"], ["ip", "link", "set", "p-usb0", "up"],
                 ["ip", "addr", "add", "10.99.0.2/24", "dev", "usb0"],
                 ["ip", "route", "add", "default", "via", "10.99.0.1", "dev", "usb0"]):
        assert fresh.run(args).returncode == 0, args
    manual = by_hand.run([STATIC_PATH, "install", "-c", COMPANY, "-u", "set-by-hand", "-d", "/opt", "-i", NEWER, "-P",
                          NEW_PASSWORD], timeout=300)
    assert manual.returncode == 0, manual.stdout
    reports_before = sorted(p.name for p in fleet.reports_dir.iterdir() if p.name != "latest")

    run = rollout(fleet, NEWER, password=NEW_PASSWORD, zelkctl_unique_id="",
                  zelkctl_hosts=f"{fresh.name}:{by_hand.name}")

    assert run.returncode == 0, run.output
    # The device installed by hand is installed once more: the role's bootstrap file now names its identifier
    # file (the one of the install by hand) instead of the role's own.
    assert results(fleet) == {fresh.name: "upgraded", by_hand.name: "upgraded"}, fleet.summary()
    derived = json.loads(fresh.box.text("/opt/identifier.json"))
    assert derived == {"company_id": COMPANY, "unique_id": fresh.unique_id}, derived
    assert json.loads(fresh.box.text("/opt/zelk/conf/bootstrap.json"))["identifier_filepath"] == "/opt/identifier.json"
    assert json.loads(by_hand.box.text("/opt/identifier.json"))["unique_id"] == "set-by-hand"
    for device in (fresh, by_hand):
        device.box.wait_for_agent(connected=True, timeout=15)
        assert state(device)[:3] == (NEWER, NEWER, True), device.name

    # The derived identity is the device's from now on: the next rollout finds it up to date.
    again = rollout(fleet, NEWER, password=NEW_PASSWORD, zelkctl_unique_id="", zelkctl_hosts=fresh.name)
    assert again.returncode == 0, again.output
    assert results(fleet) == {fresh.name: "unchanged"}
    assert json.loads(fresh.box.text("/opt/identifier.json")) == derived

    # Each run's report in a dated directory of its own, none removed: the summary as text and JSON, and the
    # tool's output per device.
    reports = sorted(p.name for p in fleet.reports_dir.iterdir() if p.name != "latest")
    assert reports[:len(reports_before)] == reports_before and len(reports) == len(reports_before) + 2, reports
    first = fleet.reports_dir / reports[-2]
    assert {p.name for p in first.iterdir()} == {"summary.json", "summary.txt", f"{fresh.name}.json",
                                                 f"{fresh.name}.log", f"{by_hand.name}.json", f"{by_hand.name}.log"}
    assert f"{fresh.name}: upgraded, version {NEWER}" in (first / "summary.txt").read_text()
    assert (first / f"{fresh.name}.log").read_text().endswith("Success.\n")
    assert fleet.report_dir == fleet.reports_dir / reports[-1]


LIMITED = "4.5.0"


def test_a_device_out_of_reach_or_past_its_time_limit_stops_the_rollout_after_its_batch(fleet):
    # Batches of 1, 3 and 4. In the second, one device cannot be reached (its sshd is gone) and one's download
    # never ends, so that its zelkctl run meets the time limit: two of three devices, more than the 50 % the
    # rollout allows. Ansible's own max_fail_percentage counts only the one that failed.
    unreachable, trickling = fleet.devices[2], fleet.devices[3]
    for device in fleet.devices:
        device.box.publish_release(LIMITED, program_stall=device is trickling)
    before = {d.name: (state(d), d.changing_calls()) for d in fleet.devices}
    unreachable.stop_sshd()
    try:
        run = rollout(fleet, LIMITED, password=NEW_PASSWORD, zelkctl_serial=[1, 3, 4], zelkctl_max_fail_percentage=50,
                      zelkctl_run_timeout=60)
        summary = fleet.summary()
        census = fleet.playbook("census.yml", forks=len(fleet.devices), ara=True)
    finally:
        unreachable.start_sshd()

    assert run.returncode != 0, run.output
    assert {name: outcome["result"] for name, outcome in summary.items()} == {
        **{d.name: "upgraded" for d in fleet.devices[:2]},
        unreachable.name: "no outcome (unreachable, or the run was interrupted)",
        trickling.name: "failed, nothing changed",
        **{d.name: "not attempted" for d in fleet.devices[4:]}}, summary
    assert summary[trickling.name]["detail"].startswith("zelkctl was stopped after its time limit of 60 s: "), summary
    # The trickling device's run was stopped and undone: its agent never stopped. The later batches' devices
    # were not touched.
    assert (state(trickling), trickling.changing_calls()) == before[trickling.name]
    assert not trickling.box.path(STAGING).exists()
    for device in fleet.devices[4:]:
        assert (state(device), device.changing_calls()) == before[device.name], device.name

    # The census: every device's release and last outcome as its own local facts tell.
    assert census.returncode != 0, census.output  # one device is out of reach
    listed = json.loads((fleet.report_dir / "census.json").read_text())
    assert listed[unreachable.name] == {"state": "unreachable"}
    for device in fleet.devices:
        if device is unreachable:
            continue
        entry = listed[device.name]
        assert (entry["state"], entry["install_dir"], entry["release"]) == ("known", "/opt",
                                                                             device.installed_version()), entry
        record = json.loads(device.box.text("/var/lib/zelkctl/last-run.json"))
        assert entry["last_run"] == record, device.name
    assert listed[trickling.name]["last_run"]["outcome"] == "failed-unchanged"
    assert listed[fleet.devices[1].name]["last_run"]["outcome"] == "succeeded"
    assert stat.S_IMODE(fleet.devices[0].box.path(f"{FACTS_DIR}/zelkctl.fact").stat().st_mode) == 0o755
    assert f"{trickling.name}: release {fleet.devices[3].installed_version()}; last run install failed-unchanged" \
        in (fleet.report_dir / "census.txt").read_text()
    # Debian's ARA recorded the census run: its own command line lists it, with every device.
    recorded = [p for p in fleet.ara("playbook", "list") if p["path"].endswith("/census.yml")]
    assert len(recorded) == 1 and recorded[0]["hosts"] == len(fleet.devices) + 1, recorded  # and localhost


def test_a_dry_run_says_what_each_device_would_meet_and_changes_nothing(fleet):
    # A device whose release service has no program of LIMITED, one on which another zelkctl run holds the
    # lock, one whose file systems have room neither for the new release beside the running one nor for the
    # backup of an upgrade in place; the others would be upgraded or are up to date.
    missing, locked, cramped = fleet.devices[5], fleet.devices[6], fleet.devices[3]
    missing.box.publish_release(LIMITED, program_status=404)
    sizes = {point: os.statvfs(cramped.box.path(point)) for point in ("/opt", "/tmp")}
    holder = locked.box.launch(["flock", "/run/lock/zelkctl.lock", "sleep", "600"])
    try:
        sandboxes.wait_until(lambda: locked.run(["flock", "-n", "/run/lock/zelkctl.lock", "true"]).returncode != 0,
                             "the lock to be held", command=holder)
        for point in sizes:
            cramped.box.limit(point, size=cramped.box.usage(point)[0] + 256 * 1024)
        before = {d.name: (state(d), d.changing_calls(), d.box.snapshot("/opt", "/data", skip=("/opt/zelk/log/",)))
                  for d in fleet.devices}

        run = fleet.playbook("rollout.yml", forks=len(fleet.devices), options=("--check", "--diff"),
                             zelkctl_version=LIMITED, zelkctl_broker_password=NEW_PASSWORD)
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(30)
        for point, info in sizes.items():
            cramped.box.limit(point, size=info.f_blocks * info.f_frsize)

    assert run.returncode == 0, run.output
    summary = fleet.summary()
    results_ = {name: outcome["result"] for name, outcome in summary.items()}
    up_to_date = {d.name for d in fleet.devices[:2]}
    for device in fleet.devices:
        expected = ("unchanged" if device.name in up_to_date else "blocked" if device in (missing, locked, cramped)
                    else "would upgrade")
        assert results_[device.name] == expected, summary
    assert f"zelk-linux-amd64-{LIMITED}: 404" in summary[missing.name]["detail"], summary
    assert "another zelkctl run (pid " in summary[locked.name]["detail"], summary
    assert summary[cramped.name]["detail"].startswith("no room in /tmp for the backup of the running release"), summary
    assert summary[cramped.name]["preflight"]["path"] == "in place", summary
    would = summary[fleet.devices[4].name]
    assert (would["previous_version"], would["path"]) == (NEWER, "staged"), would
    # --diff shows the role's bootstrap file as it would change.
    assert f'+  "version": "{LIMITED}"' in run.output, run.output
    for device in fleet.devices:
        after = (state(device), device.changing_calls(), device.box.snapshot("/opt", "/data", skip=("/opt/zelk/log/",)))
        assert after == before[device.name], device.name


WITHOUT_PYTHON = "4.6.0"
WITHOUT_PYTHON_NEXT = "4.6.1"


def test_a_device_without_python_is_driven_over_the_connection_alone(fleet):
    # The last device loses Python, as a device built with Yocto or Buildroot has none, and its zelkctl: the
    # role copies the static program over the connection and checks it there, runs it and reads its outcome
    # record with the shell alone, and finds the device up to date the same way.
    device = fleet.devices[-1]
    device.without_python()
    assert not device.session_runs_python()
    for path in (STATIC_PATH, f"{STATIC_PATH}.LICENSES"):
        device.box.path(path).unlink()
    device.box.publish_release(WITHOUT_PYTHON)
    device.box.publish_release(WITHOUT_PYTHON_NEXT)
    before = state(device)

    run = rollout(fleet, WITHOUT_PYTHON, password=NEW_PASSWORD, zelkctl_hosts=device.name)

    assert run.returncode == 0, run.output
    outcome = outcome_of(fleet, device)
    assert (outcome["result"], outcome["version"], outcome["previous_version"], outcome["connection"]) == (
        "upgraded", WITHOUT_PYTHON, before[0], "raw"), outcome
    assert outcome["output"][-1] == "Success.", outcome
    device.box.wait_for_agent(connected=True, timeout=15)
    installed, agent, connected, pid = state(device)
    assert (installed, agent, connected) == (WITHOUT_PYTHON, WITHOUT_PYTHON, True)
    assert pid != before[3]
    program = device.box.path(STATIC_PATH)
    assert program.read_bytes() == fleet.static_program()[0].read_bytes()
    assert (stat.S_IMODE(program.stat().st_mode), program.stat().st_uid) == (0o755, 0)
    assert stat.S_IMODE(device.box.path(f"{STATIC_PATH}.LICENSES").stat().st_mode) == 0o644
    record = json.loads(device.box.text("/var/lib/zelkctl/last-run.json"))
    assert (record["command"], record["outcome"], record["release_after"]) == ("install", "succeeded", WITHOUT_PYTHON)
    assert_no_secret(fleet, run, NEW_PASSWORD)

    # Up to date as the shell finds it (the installed settings, the service, the monitor API): no zelkctl run.
    calls = device.changing_calls()
    again = rollout(fleet, WITHOUT_PYTHON, password=NEW_PASSWORD, zelkctl_hosts=device.name)
    assert again.returncode == 0, again.output
    assert results(fleet) == {device.name: "unchanged"}
    assert device.changing_calls() == calls and device.agent_pid() == pid

    # The dry run says which way the next release would go, and what it would meet, without Python too.
    dry = fleet.playbook("rollout.yml", options=("--check",), zelkctl_version=WITHOUT_PYTHON_NEXT,
                         zelkctl_broker_password=NEW_PASSWORD, zelkctl_hosts=device.name)
    assert dry.returncode == 0, dry.output
    outcome = outcome_of(fleet, device)
    assert (outcome["result"], outcome["path"], outcome["preflight"]["connection"]) == (
        "would upgrade", "staged", "raw"), outcome
    assert outcome["preflight"]["release_files"] and set(outcome["preflight"]["release_files"].values()) <= {
        "200", "206"}, outcome
    assert state(device)[:3] == (WITHOUT_PYTHON, WITHOUT_PYTHON, True) and device.changing_calls() == calls
