"""Agent releases as the platform's release service publishes them, and the agent's file formats.

- `build_bundle` makes a real asset bundle (tar inside gzip) with the layout every release has: zelk/,
  zelk/conf/conf.json, zelk/init/systemd/zelk.service and whatever else a test adds.
- `agent_program` is the agent program of a release: the simulated agent (agent_sim.py) with its version
  filled in.
- `encrypt_password` / `decrypt_password` handle the stored form of the broker password in conf.json
  (base64 of a 16-byte IV followed by AES-256-CFB128 of the base64 of the password), independently of the
  tool, with Debian's python3-cryptography.
- `go_json` writes a value the way the tool writes conf.json and bootstrap.json (keys sorted, two-blank
  indent, <, > and & escaped, no final newline), so tests can state the exact expected text.
"""

from __future__ import annotations

import base64
import copy
import gzip
import io
import json
import math
import os
import tarfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

DEFAULT_KEY = b"Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d"
# Broker account of the default release configuration.
BROKER_USERNAME = "zelk"
# The password that a release's own conf.json carries.
BUNDLED_PASSWORD = "bundled-Pa55"
API_PORT = 7081

# conf.json as the agent's releases ship it: keys deliberately unsorted, a text with characters the tool's
# encoder escapes, a whole number written with a fraction.
DEFAULT_CONF_TEXT = """{
  "zelk": {
    "log_level": "info",
    "bypass_and_relay": false,
    "ui_port": 7080,
    "api_port": %d,
    "banner": "<zelk> & friends",
    "watchdog_interval": 30.0
  },
  "platform": {
    "url": "https://platform.invalid/api/v1/platform",
    "region": "eu-1"
  },
  "mqtt": {
    "log_level": "warn",
    "broker": {
      "protocol": "tcp",
      "host": "broker.invalid",
      "port": 1883,
      "username": "%s",
      "password": "%%s"
    },
    "qos": 1
  },
  "features": ["modbus", "opcua"]
}
""" % (API_PORT, BROKER_USERNAME)

# The unit template of the releases: paths of the default installation under /opt, ExecStart naming the
# agent program and nothing else.
DEFAULT_UNIT_TEMPLATE = """[Unit]
Description=Zelk device agent
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/opt/zelk/zelk
WorkingDirectory=/opt/zelk
StandardError=append:/opt/zelk/log/stderr.log
KillSignal=SIGTERM

[Install]
WantedBy=multi-user.target
"""


def default_conf_text(password: str = BUNDLED_PASSWORD, key: bytes = DEFAULT_KEY) -> str:
    """The default conf.json text, its broker password stored encrypted."""
    return DEFAULT_CONF_TEXT % encrypt_password(password, key)


# ----- the stored broker password -----


def encrypt_password(password: str, key: bytes = DEFAULT_KEY, iv: bytes | None = None) -> str:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    inner = base64.b64encode(password.encode())
    iv = os.urandom(16) if iv is None else iv
    encryptor = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    return base64.b64encode(iv + encryptor.update(inner) + encryptor.finalize()).decode()


def decrypt_password(stored: str, key: bytes = DEFAULT_KEY) -> str:
    """The clear password of a stored value; raises ValueError when it is not one."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    sealed = base64.b64decode(stored, validate=True)
    if len(sealed) < 16:
        raise ValueError(f"stored password too short: {len(sealed)} bytes")
    decryptor = Cipher(algorithms.AES(key), modes.CFB(sealed[:16])).decryptor()
    inner = decryptor.update(sealed[16:]) + decryptor.finalize()
    return base64.b64decode(inner, validate=True).decode()


# ----- the tool's JSON text -----


def _go_number(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if math.isfinite(value) and value == int(value) and abs(value) < 1e21:
        return str(int(value))
    text = repr(value)
    if "e" in text:
        mantissa, exponent = text.split("e")
        text = f"{mantissa}e{'-' if exponent.startswith('-') else '+'}{int(exponent.lstrip('+-')):02d}"
    return text


def _go_string(text: str) -> str:
    out = json.dumps(text, ensure_ascii=False)
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                         ("\u2029", "\\u2029")):
        out = out.replace(raw, escaped)
    return out


def go_json(value, sort_keys: bool = True, indent: str = "  ", _level: int = 0) -> str:
    """`value` as the tool's encoder writes it with an indentation of `indent` per level: object keys
    sorted (unless sort_keys is false: then in the dict's order), whole numbers without a fraction."""
    pad, inner = indent * _level, indent * (_level + 1)
    if isinstance(value, dict):
        if not value:
            return "{}"
        keys = sorted(value, key=lambda k: k.encode()) if sort_keys else list(value)
        members = [f"{inner}{_go_string(k)}: {go_json(value[k], sort_keys, indent, _level + 1)}" for k in keys]
        return "{\n" + ",\n".join(members) + "\n" + pad + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [inner + go_json(v, sort_keys, indent, _level + 1) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + pad + "]"
    if isinstance(value, str):
        return _go_string(value)
    if value is None:
        return "null"
    return _go_number(value)


def bootstrap_text(install_dir: str, version: str, company_id: str = "", identifier_filepath: str = "",
                   platform: str = "generic", init_system: str = "systemd", network_configurer: str = "none",
                   local: bool = False) -> str:
    """The exact bootstrap.json text the tool writes for these settings."""
    record = {}
    if company_id:
        record["company_id"] = company_id
    record.update({"identifier_filepath": identifier_filepath, "platform": platform, "init_system": init_system,
                   "network_configurer": network_configurer, "local": local, "install_dir": install_dir,
                   "version": version})
    return go_json(record, sort_keys=False)


def identifier_text(company_id: str, unique_id: str) -> str:
    """The exact identifier.json text the tool writes."""
    return go_json({"company_id": company_id, "unique_id": unique_id}, sort_keys=False)


def installed_conf(conf_text: str, broker_host: str, platform_url: str, protocol: str = "ssl",
                   port: int = 443) -> dict:
    """The document the tool makes of a release's conf.json for an environment (before a password change)."""
    document = json.loads(conf_text)
    mqtt = document.get("mqtt")
    if isinstance(mqtt, dict) and isinstance(mqtt.get("broker"), dict):
        mqtt["broker"].update({"protocol": protocol, "host": broker_host, "port": port})
    if isinstance(document.get("platform"), dict):
        document["platform"]["url"] = platform_url
    return document


# ----- bundles and programs -----


def agent_program(version: str) -> bytes:
    """The agent program of release `version`."""
    return (HERE / "agent_sim.py").read_text().replace('"@AGENT_VERSION@"', json.dumps(version)).encode()


def _add(archive: tarfile.TarFile, name: str, data: bytes | None = None, mode: int = 0o644,
         kind: bytes = tarfile.REGTYPE, link: str = "") -> None:
    info = tarfile.TarInfo(name)
    info.mode = mode
    info.mtime = 1_700_000_000
    info.uname = info.gname = "root"
    info.type = kind
    info.linkname = link
    if kind == tarfile.DIRTYPE:
        archive.addfile(info)
    elif kind == tarfile.REGTYPE:
        info.size = len(data or b"")
        archive.addfile(info, io.BytesIO(data or b""))
    else:
        archive.addfile(info)


def build_bundle(version: str, conf: dict | str | None = None, unit_template: str | None = DEFAULT_UNIT_TEMPLATE,
                 extra_files: dict | None = None, log_dir: bool = False, broken: str | None = None) -> bytes:
    """The asset bundle of a release as gzip-compressed tar bytes.

    `conf`: conf.json as a dict (written with json.dumps) or text; None for the default text (broker
    password BUNDLED_PASSWORD). `unit_template`: text of zelk/init/systemd/zelk.service, None to leave it
    out. `extra_files`: {"zelk/path": bytes | text | (bytes | text, mode) | None for a directory}.
    `log_dir`: include zelk/log/ (mode 0750). `broken`: "not_gzip" (the bytes are no gzip stream),
    "not_tar" (valid gzip of bytes that are no tar archive), "truncated" (the stream ends halfway),
    "corrupt" (bytes in the middle of the compressed stream altered), "no_conf" (no zelk/conf/conf.json),
    "dotdot" (after the regular entries, a file whose name climbs out of the target: zelk/../../data/evil),
    "symlink" (after the regular entries, a link zelk/lib -> /data and a file zelk/lib/evil through it).
    """
    if broken == "not_gzip":
        return b"this is not a gzip stream\n" * 40
    if conf is None:
        conf_bytes = default_conf_text().encode()
    elif isinstance(conf, str):
        conf_bytes = conf.encode()
    else:
        conf_bytes = json.dumps(conf, indent=2).encode()

    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.GNU_FORMAT) as archive:
        directories = ["zelk/", "zelk/conf/"]
        if unit_template is not None:
            directories += ["zelk/init/", "zelk/init/systemd/"]
        for directory in directories:
            _add(archive, directory, mode=0o755, kind=tarfile.DIRTYPE)
        if log_dir:
            _add(archive, "zelk/log/", mode=0o750, kind=tarfile.DIRTYPE)
        if broken != "no_conf":
            _add(archive, "zelk/conf/conf.json", conf_bytes)
        if unit_template is not None:
            _add(archive, "zelk/init/systemd/zelk.service", unit_template.encode())
        made = set(directories)
        for name, content in (extra_files or {}).items():
            parts = name.strip("/").split("/")
            for i in range(1, len(parts)):
                parent = "/".join(parts[:i]) + "/"
                if parent not in made:
                    _add(archive, parent, mode=0o755, kind=tarfile.DIRTYPE)
                    made.add(parent)
            if content is None:
                _add(archive, name.rstrip("/") + "/", mode=0o755, kind=tarfile.DIRTYPE)
                made.add(name.rstrip("/") + "/")
                continue
            mode = 0o644
            if isinstance(content, tuple):
                content, mode = content
            _add(archive, name, content.encode() if isinstance(content, str) else bytes(content), mode=mode)
        if broken == "dotdot":
            _add(archive, "zelk/../../data/evil", b"planted\n")
        elif broken == "symlink":
            _add(archive, "zelk/lib", kind=tarfile.SYMTYPE, link="/data")
            _add(archive, "zelk/lib/evil", b"planted\n")
    data = tar_bytes.getvalue()
    if broken == "not_tar":
        data = b"\x7fELF not a tar archive at all " * 100

    gz = io.BytesIO()
    with gzip.GzipFile(filename=f"zelk-assets-{version}.tar", mode="wb", fileobj=gz, mtime=1_700_000_000) as f:
        f.write(data)
    result = gz.getvalue()
    if broken == "truncated":
        result = result[: len(result) // 2]
    elif broken == "corrupt":
        damaged = bytearray(result)
        for i in range(len(damaged) // 2, min(len(damaged) // 2 + 64, len(damaged) - 8)):
            damaged[i] ^= 0x5A
        result = bytes(damaged)
    elif broken not in (None, "not_tar", "no_conf", "dotdot", "symlink"):
        raise ValueError(f"unknown kind of broken bundle: {broken}")
    return result


def unpack_bundle(bundle: bytes, target: Path) -> None:
    """Unpacks a bundle made by build_bundle under `target` (a host path), keeping the entries' modes."""
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(bundle)), mode="r:") as archive:
        if hasattr(tarfile, "fully_trusted_filter"):
            archive.extractall(target, filter="fully_trusted")
        else:
            archive.extractall(target)


def conf_document(conf: dict | str | None) -> tuple[str, dict]:
    """(text, document) of a release's conf.json as build_bundle writes it."""
    if conf is None:
        text = default_conf_text()
    elif isinstance(conf, str):
        text = conf
    else:
        text = json.dumps(conf, indent=2)
    return text, copy.deepcopy(json.loads(text))
