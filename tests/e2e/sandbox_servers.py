"""The platform's servers in a sandbox, and the names and certificates under which the tool reaches them.

- The platform's release service on https://<any platform host>:443, answering what the test `serve`s (or the
  releases it publishes: `publish_release`, `catalogue`), and a second HTTPS server on UNTRUSTED_HOST:8443
  whose certificate comes from a CA nobody trusts. Both are release_server.py, started by the sandbox's first
  process from server.json and routes.json, which this part writes.
- On request (`broker`), the platform's MQTT broker: a real mosquitto with password authentication on
  127.0.0.2:443 (TLS, test CA).
- An /etc/hosts that maps localhost, the platform API hosts of every environment and UNTRUSTED_HOST to
  127.0.0.1, and the environments' MQTT broker hosts to 127.0.0.2; a CA bundle (the system's plus a throwaway
  test CA). The mounts part binds both over the system's files (`Servers.binds`).
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import subprocess
from pathlib import Path

import releases
from sandbox_commands import INSIDE_DIR, Inside, SandboxError, wait_for

HERE = Path(__file__).resolve().parent
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
RELEASE_PORT = 443
UNTRUSTED_HOST = "release.untrusted.test"
UNTRUSTED_PORT = 8443

BROKER_ADDRESS = "127.0.0.2"
BROKER_PORT = 443

# The servers' logs, relative to the sandbox's host-side directory (INSIDE_DIR inside).
REQUESTS_LOG = "log/requests.jsonl"
BROKER_LOG = "broker/mosquitto.log"

# The platform hosts of each environment: the CMake cache variables of the same names (passed in by CTest)
# or the built-in deployment values.
HOST_VARIABLES = {
    "prod": ("ZELK_PROD_API_HOST", "api.nimbry.io", "ZELK_PROD_BROKER_HOST", "mqtt.nimbry.io"),
    "stage": ("ZELK_STAGE_API_HOST", "api.stage.nimbry.io", "ZELK_STAGE_BROKER_HOST", "mqtt.stage.nimbry.io"),
    "integration": (
        "ZELK_INTEGRATION_API_HOST",
        "api.integration.nimbry.io",
        "ZELK_INTEGRATION_BROKER_HOST",
        "mqtt.integration.nimbry.io",
    ),
}


@dataclasses.dataclass(frozen=True)
class Environment:
    """One platform environment as the tool knows it."""

    name: str
    api_host: str
    broker_host: str

    @property
    def platform_url(self) -> str:
        return f"https://{self.api_host}/api/v1/platform"


def environments() -> dict[str, Environment]:
    """The three environments, hosts taken from the environment variables or the deployment defaults."""
    result = {}
    for name, (api_var, api_default, broker_var, broker_default) in HOST_VARIABLES.items():
        result[name] = Environment(name, os.environ.get(api_var) or api_default,
                                   os.environ.get(broker_var) or broker_default)
    return result


@dataclasses.dataclass(frozen=True)
class Certificates:
    """A throwaway PKI: the trusted test CA with one server certificate for the platform hosts, and an
    untrusted CA with a certificate for UNTRUSTED_HOST."""

    directory: Path

    @property
    def ca(self) -> Path:
        return self.directory / "ca.crt"

    @property
    def bundle(self) -> Path:
        return self.directory / "ca-bundle.crt"

    @property
    def server(self) -> tuple[Path, Path]:
        return self.directory / "server.crt", self.directory / "server.key"

    @property
    def untrusted(self) -> tuple[Path, Path]:
        return self.directory / "untrusted.crt", self.directory / "untrusted.key"


def _openssl(directory: Path, *args: str) -> None:
    done = subprocess.run(["openssl", *args], cwd=directory, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SandboxError(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")


def _issue(directory: Path, ca_name: str, ca_subject: str, leaf: str, names: list[str]) -> None:
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _openssl(directory, "req", "-x509", *ec, "-days", "2", "-subj", f"/CN={ca_subject}", "-keyout", f"{ca_name}.key",
             "-out", f"{ca_name}.crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign")
    _openssl(directory, "req", *ec, "-subj", f"/CN={names[0]}", "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr")
    alt = ",".join(f"IP:{n}" if n.replace(".", "").isdigit() else f"DNS:{n}" for n in names)
    (directory / f"{leaf}.ext").write_text(
        f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n")
    _openssl(directory, "x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{ca_name}.crt", "-CAkey", f"{ca_name}.key",
             "-CAcreateserial", "-days", "2", "-extfile", f"{leaf}.ext", "-out", f"{leaf}.crt")


def create_certificates(directory: Path, envs: dict[str, Environment] | None = None) -> Certificates:
    """Makes the test CA, the server certificate (SANs: every environment host, localhost, 127.0.0.1), the
    CA bundle (system bundle + test CA) and the untrusted pair, with the openssl command-line tool."""
    envs = envs or environments()
    directory.mkdir(parents=True, exist_ok=True)
    hosts = []
    for env in envs.values():
        hosts += [env.api_host, env.broker_host]
    _issue(directory, "ca", "Zelk Test CA", "server", [*dict.fromkeys(hosts), "localhost", "127.0.0.1"])
    _issue(directory, "untrusted-ca", "Untrusted Test CA", "untrusted", [UNTRUSTED_HOST])
    (directory / "ca-bundle.crt").write_bytes(SYSTEM_CA_BUNDLE.read_bytes() + (directory / "ca.crt").read_bytes())
    return Certificates(directory)


@dataclasses.dataclass(frozen=True)
class Release:
    """One published agent release: its version, the conf.json text and unit template in its bundle, the
    bundle and program bytes and the URL paths they are served at."""

    version: str
    conf_text: str
    unit_template: str | None
    bundle: bytes
    program: bytes
    bundle_path: str
    program_path: str


def arch_name() -> str:
    """The architecture part of the agent program's name for the tool under test: ZELK_ARCH_NAME (set by
    CTest from the build), else read from the `file` description of $ZELKCTL, else this machine's."""
    if os.environ.get("ZELK_ARCH_NAME"):
        return os.environ["ZELK_ARCH_NAME"]
    described = ""
    if os.environ.get("ZELKCTL"):
        done = subprocess.run(["file", "-bL", os.environ["ZELKCTL"]], capture_output=True, text=True)
        described = done.stdout
    for marker, name in (("x86-64", "amd64"), ("aarch64", "arm64"), ("ARM,", "arm7"), ("Intel 80386", "386")):
        if marker in described:
            return name
    machine = os.uname().machine
    return {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "arm7", "i686": "386"}.get(machine, machine)


class Servers:
    """The servers of one sandbox, below its host-side `directory`: www/ (the release service's answers),
    certs/, etc/hosts, broker/."""

    def __init__(self, directory: Path, certificates: Certificates, envs: dict[str, Environment], inside: Inside):
        self._directory = directory
        self._certificates = certificates
        self._environments = envs
        self._inside = inside
        self._routes = {}
        self._bodies = 0
        self._catalogue = {}

    def place(self) -> None:
        """Lays out, before the sandbox starts, the release service with no answers, its certificates, the
        hosts file and the CA bundle."""
        d = self._directory
        for sub in ("www/bodies", "log", "certs", "etc", "broker"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HERE / "release_server.py", d / "release_server.py")
        certs = self._certificates
        for source, name in ((certs.ca, "ca.crt"), (certs.bundle, "ca-bundle.crt"), (certs.server[0], "server.crt"),
                             (certs.server[1], "server.key"), (certs.untrusted[0], "untrusted.crt"),
                             (certs.untrusted[1], "untrusted.key")):
            shutil.copyfile(source, d / "certs" / name)
        hosts = ["localhost", *(env.api_host for env in self._environments.values()), UNTRUSTED_HOST]
        brokers = [env.broker_host for env in self._environments.values() if env.broker_host not in hosts]
        (d / "etc/hosts").write_text("".join(f"127.0.0.1 {h}\n" for h in dict.fromkeys(hosts))
                                     + "".join(f"{BROKER_ADDRESS} {h}\n" for h in dict.fromkeys(brokers))
                                     + "::1 localhost ip6-localhost ip6-loopback\n")
        self._write_routes()
        listeners = [
            {"port": RELEASE_PORT, "certificate": f"{INSIDE_DIR}/certs/server.crt",
             "key": f"{INSIDE_DIR}/certs/server.key"},
            {"port": UNTRUSTED_PORT, "certificate": f"{INSIDE_DIR}/certs/untrusted.crt",
             "key": f"{INSIDE_DIR}/certs/untrusted.key"},
        ]
        (d / "server.json").write_text(json.dumps({
            "listeners": listeners,
            "routes": f"{INSIDE_DIR}/www/routes.json",
            "log": f"{INSIDE_DIR}/{REQUESTS_LOG}",
            "ready": f"{INSIDE_DIR}/log/release-service.log.ready",
        }))

    @property
    def binds(self) -> list[tuple[str, str]]:
        """(file inside, system path) of the hosts file and the CA bundle, to be bound over the system's."""
        return [(f"{INSIDE_DIR}/etc/hosts", "/etc/hosts"), (f"{INSIDE_DIR}/certs/ca-bundle.crt", str(SYSTEM_CA_BUNDLE))]

    # ----- the release service -----

    def platform_url(self, env: str = "prod") -> str:
        return self._environments[env].platform_url

    def untrusted_url(self, path: str) -> str:
        """An address on the server whose certificate no CA in the bundle vouches for."""
        return f"https://{UNTRUSTED_HOST}:{UNTRUSTED_PORT}{path}"

    def serve(self, path: str, body: bytes | str | os.PathLike = b"", status: int = 200, headers: dict | None = None,
              redirect_to: str | None = None, delay: float = 0, stall: bool = False, cut_short: bool = False,
              cut: int | None = None, trickle: float = 0, etag: str | None = None, last_modified: str = "",
              ranges: bool = True, turns: list[dict] | None = None) -> None:
        """Sets the answer of the release service (all its hosts and ports) for the URL path `path` (matched with
        its query first, then without). `body` is bytes, text (sent as UTF-8) or a path of a host file (copied).
        See release_server.py for `redirect_to`, `delay`, `stall`, `cut_short`, `cut`, `trickle`, the
        validators `etag` (None: one made from the body) and `last_modified`, `ranges` and `turns` (members for
        the first, second, ... request; a turn's `body` is given as `body` is)."""
        route = {"status": status}
        self._add_body(route, body)
        if headers:
            route["headers"] = dict(headers)
        if redirect_to:
            route["redirect_to"] = redirect_to
        if delay:
            route["delay"] = delay
        if stall:
            route["stall"] = True
        if cut_short:
            route["cut_short"] = True
        if cut is not None:
            route["cut"] = cut
        if trickle:
            route["trickle"] = trickle
        if etag is not None:
            route["etag"] = etag
        if last_modified:
            route["last_modified"] = last_modified
        if not ranges:
            route["ranges"] = False
        if turns:
            route["turns"] = []
            for turn in turns:
                turn = dict(turn)
                if "body" in turn:
                    given = turn.pop("body")
                    self._add_body(turn, given)
                route["turns"].append(turn)
        self._routes[path] = route
        self._write_routes()

    def _add_body(self, route: dict, body: bytes | str | os.PathLike) -> None:
        """Stores `body` as a file of the service and names it in `route`; nothing for an empty body."""
        if isinstance(body, os.PathLike):
            data = Path(body).read_bytes()
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = bytes(body)
        if data:
            self._bodies += 1
            name = f"bodies/{self._bodies}"
            (self._directory / "www" / name).write_bytes(data)
            route["body"] = name

    def _write_routes(self) -> None:
        target = self._directory / "www/routes.json"
        temporary = target.with_suffix(".tmp")
        temporary.write_text(json.dumps(self._routes, indent=1))
        os.replace(temporary, target)

    # ----- releases of the agent -----

    def catalogue(self, releases: list[str] | None = None, platforms: list[str] | None = None,
                  network_configurers: list[str] | None = None, env: str = "prod") -> None:
        """Serves the release catalogue lists ("<PlatformURL>/zelk/releases", ".../platforms",
        ".../network_configurers") as JSON arrays of texts; None leaves a list as it is (unserved: 404)."""
        base = self.base_path(env)
        for name, items in (("releases", releases), ("platforms", platforms),
                            ("network_configurers", network_configurers)):
            if items is not None:
                self._catalogue[name] = list(items)
                self.serve(f"{base}/zelk/{name}", json.dumps(list(items)),
                           headers={"Content-Type": "application/json"})

    def base_path(self, env: str = "prod") -> str:
        """The URL path of the platform of `env` (the part of its URL after the host)."""
        url = self.platform_url(env)
        return "/" + url.split("://", 1)[1].split("/", 1)[1]

    def publish_release(self, version: str, conf: dict | str | None = None,
                        password: str = releases.BUNDLED_PASSWORD,
                        unit_template: str | None = releases.DEFAULT_UNIT_TEMPLATE, extra_files: dict | None = None,
                        log_dir: bool = False, broken: str | None = None, program: bytes | None = None,
                        program_status: int = 200, program_stall: bool = False, listed: bool = True,
                        env: str = "prod") -> Release:
        """Builds a real asset bundle for `version` (see releases.build_bundle; `conf` None means the default
        conf.json with `password` stored in it) and serves it at "<PlatformURL>/releases/<v>/zelk-assets-<v>
        .tar.gz", and the agent program (the simulated agent, or `program`) at
        "<PlatformURL>/releases/<v>/zelk-<os>-<arch>-<v>" with `program_status` (stalled halfway when
        `program_stall`). Listed in the catalogue's releases unless `listed` is false."""
        conf_text = releases.default_conf_text(password) if conf is None else conf
        if isinstance(conf_text, dict):
            conf_text = json.dumps(conf_text, indent=2)
        bundle = releases.build_bundle(version, conf_text, unit_template, extra_files, log_dir, broken)
        program_bytes = releases.agent_program(version) if program is None else program
        base = self.base_path(env)
        release = Release(version, conf_text, unit_template, bundle, program_bytes,
                          f"{base}/releases/{version}/zelk-assets-{version}.tar.gz",
                          f"{base}/releases/{version}/zelk-linux-{arch_name()}-{version}")
        self.serve(release.bundle_path, bundle, headers={"Content-Type": "application/gzip"})
        self.serve(release.program_path, program_bytes if program_status < 400 else b"Not Found\n",
                   status=program_status, stall=program_stall,
                   headers={"Content-Type": "application/octet-stream"})
        if listed and version not in self._catalogue.get("releases", []):
            self.catalogue(releases=[*self._catalogue.get("releases", []), version], env=env)
        return release

    # ----- the platform's broker -----

    def broker(self, password: str, username: str = releases.BROKER_USERNAME) -> None:
        """Runs the platform's MQTT broker (mosquitto, TLS on BROKER_ADDRESS:BROKER_PORT, the test CA's server
        certificate, password authentication) with the one account `username`/`password`. Called again, it
        replaces the account and has the running broker reload it; connected clients stay connected."""
        d = self._directory / "broker"
        temporary = d / "passwd.tmp"
        temporary.unlink(missing_ok=True)
        done = subprocess.run(["mosquitto_passwd", "-c", "-b", str(temporary), username, password],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise SandboxError(f"mosquitto_passwd failed: {done.stderr.strip()}")
        temporary.chmod(0o600)
        os.replace(temporary, d / "passwd")
        log = self._directory / BROKER_LOG
        if (d / "mosquitto.pid").exists():
            reloads = log.read_text(errors="replace").count("Reloading config")
            self._inside.run(["sh", "-c", f"kill -HUP $(cat {INSIDE_DIR}/broker/mosquitto.pid)"])
            wait_for(lambda: log.read_text(errors="replace").count("Reloading config") > reloads,
                     "the broker to reload its accounts", log)
            return
        inside = f"{INSIDE_DIR}/broker"
        (d / "mosquitto.conf").write_text(
            "user root\npersistence false\n"
            f"pid_file {inside}/mosquitto.pid\nlog_dest file {INSIDE_DIR}/{BROKER_LOG}\nlog_type all\n"
            f"allow_anonymous false\npassword_file {inside}/passwd\n"
            f"listener {BROKER_PORT} {BROKER_ADDRESS}\n"
            f"cafile {INSIDE_DIR}/certs/ca.crt\ncertfile {INSIDE_DIR}/certs/server.crt\n"
            f"keyfile {INSIDE_DIR}/certs/server.key\n")
        result = self._inside.run(["sh", "-c",
                                   f"setsid -f mosquitto -c {inside}/mosquitto.conf </dev/null >/dev/null 2>&1"])
        if result.returncode != 0:
            raise SandboxError(f"mosquitto did not start: {result.stderr}")
        wait_for(lambda: log.exists() and " running" in log.read_text(errors="replace"), "the broker to start", log)
