#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small inputs that reach each parser's main paths,
and the regression inputs of findings (named regression-*). Run from anywhere; rewrites the files it
owns and leaves others (seeds added by hand or saved from fuzzing runs) alone. GNU tar makes the sparse
archives, from a 1 TiB sparse file in a temporary directory (the file system must allow sparse files).
"""

import gzip
import io
import json
import os
import subprocess
import tarfile
import tempfile
import zlib

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

CONF = """{
  "zelk": {"log_level": "info", "bypass_and_relay": false, "ui_port": 7080, "api_port": 7081,
           "banner": "<zelk> & friends", "watchdog_interval": 30.0},
  "platform": {"url": "https://platform.invalid/api/v1/platform", "region": "eu-1"},
  "mqtt": {"log_level": "warn", "broker": {"protocol": "tcp", "host": "broker.invalid", "port": 1883,
           "username": "zelk", "password": "c2VjcmV0"}, "qos": 1},
  "features": ["modbus", "opcua"], "big": 123456789012345678901, "neg": -0, "e": 1E-7
}
"""

UNIT = """[Unit]
Description=Zelk device agent
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/opt/zelk/zelk
WorkingDirectory=/opt/zelk
StandardError=append:/opt/zelk/log/stderr.log
KillSignal=SIGTERM
# a comment
ExecStartPre=/bin/echo one \\
  two
; another comment

[Install]
WantedBy=multi-user.target
"""


def put(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def nested(depth, inner=b""):
    return b"[" * depth + inner + b"]" * depth


def tar_of(members, fmt=tarfile.PAX_FORMAT):
    """members: (name, type, data or link target)"""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as archive:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            if kind == tarfile.REGTYPE:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                    info.linkname = data
                archive.addfile(info)
    return out.getvalue()


def gzip_of(data, name=None, extra=None, comment=None, header_crc=False):
    """A gzip member, with `name` (bytes) in the header's name field when given, and the other optional
    header fields: an extra field, a comment and the header's CRC-16."""
    flags = ((0x08 if name is not None else 0) | (0x04 if extra is not None else 0) |
             (0x10 if comment is not None else 0) | (0x02 if header_crc else 0))
    header = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff"
    if extra is not None:
        header += len(extra).to_bytes(2, "little") + extra
    if name is not None:
        header += name + b"\0"
    if comment is not None:
        header += comment + b"\0"
    if header_crc:
        header += (zlib.crc32(header) & 0xFFFF).to_bytes(2, "little")
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    trailer = (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "little") + (len(data) & 0xFFFFFFFF).to_bytes(4, "little")
    return header + body + trailer


def bootstrap():
    put("bootstrap", "bootstrap", json.dumps({"company_id": "acme", "platform": "generic", "init_system": "systemd",
                                               "network_configurer": "auto", "local": False,
                                               "install_dir": "/opt", "version": "latest"}, indent=2))
    put("bootstrap", "identifier", '{"company_id": "acme", "unique_id": "00:11:22:33:44:55"}')
    put("bootstrap", "cases", '{"COMPANY_ID": "A\\u003c\\ud83d\\ude00", "Version": null, "local": true, '
                               '"unknown": [1, {"a": [2.5e3, "\\ud800"]}], "company_id": "B"}')
    put("bootstrap", "wrong-type", '{"local": "yes", "platform": 7}')
    put("bootstrap", "regression-number-overflow", '{"company_id":"acme","x":1e999}')
    # 10,001 levels: one past the limit (the original crash needed 200,000, which the unit tests build).
    put("bootstrap", "regression-too-deep", b'{"company_id":"acme","x":' + nested(10001) + b"}")


def catalogue():
    put("catalogue", "versions", '["4.1.38", "4.1.37", "4.0.0"]')
    put("catalogue", "platforms", '["generic", null, "rpi", 7]')
    put("catalogue", "not-a-list", '{"versions": ["4.1.38"]}')
    put("catalogue", "overflow", '["a", 1e999, -0, 18446744073709551616]')


def cli():
    for name, args in {
        "install": ["install", "-c", "acme", "-u", "dev-1", "-p", "secret", "--install-dir", "/data", "-s"],
        "install-bootstrap": ["install", "-b", "/tmp/bootstrap.json", "--no-start"],
        "change-password": ["change-password", "--password=s3cret", "-d", "/opt"],
        "help": ["install", "--help"],
        "unknown": ["frobnicate", "-x"],
        "service": ["start"],
    }.items():
        put("cli", name, "\0".join(args))


def conf_rewrite():
    put("conf_rewrite", "conf", CONF)
    put("conf_rewrite", "regression-negative-zero", '{"a": -0, "b": -0.0, "c": [-0e5, 0, -0E-0]}')
    put("conf_rewrite", "numbers", '[1.0, 1e3, 1E2, 100e-2, -2.50, 1e21, 1e-7, 5e-324, 1e-400, 9007199254740993]')
    put("conf_rewrite", "repeated-keys", '{"a": 1, "b": {"x": 1, "x": [2]}, "a": {"mqtt": null}}')
    # The deepest value the decoder accepts, and one level more.
    put("conf_rewrite", "deepest", b'{"mqtt":' + nested(99) + b"}")
    put("conf_rewrite", "regression-too-deep", b'{"mqtt":' + nested(100) + b"}")


def config_password():
    put("config_password", "conf", CONF)
    put("config_password", "missing-broker", '{"mqtt": {"log_level": "warn"}, "x": [1, {"y": "z"}]}')
    put("config_password", "empty", "{}")
    put("config_password", "other-path", b"platform.url\0https://x.invalid/\xff\0" + CONF.encode())
    put("config_password", "not-object", b"mqtt.broker\0v\0" + b'{"mqtt": {"broker": 5}}')


def monitor_answer():
    status = {"is_connected": True, "is_connection_open": True,
              "credentials": {"broker_url": "ssl://b.invalid:8883", "username": "u", "password": "p",
                              "private_key": "", "cert": "", "resource_name": "r", "client_id": "c",
                              "will_topic": "t"}}
    put("monitor_answer", "connected", json.dumps({"nimbry": status, "escrow": None,
                                                   "generic": {"a": status, "b": None}}))
    put("monitor_answer", "conf", CONF)
    put("monitor_answer", "wrong-types", '{"nimbry": {"is_connected": "yes"}, "zelk": {"api_port": 1.5}}')
    put("monitor_answer", "overflow", '{"zelk": {"api_port": 1e999, "ui_port": 18446744073709551616}}')


def unit_file():
    put("unit_file", "zelk.service", UNIT)
    put("unit_file", "errors", "Name=outside\n[Broken\n[Unit]\nno equals sign\n")
    put("unit_file", "continuations", "[A]\nX=a \\\n# skipped\n b\\\\\nY = \\\n")


def tgz():
    tree = [("zelk", tarfile.DIRTYPE, None), ("zelk/conf", tarfile.DIRTYPE, None),
            ("zelk/conf/conf.json", tarfile.REGTYPE, CONF.encode()),
            ("zelk/init", tarfile.DIRTYPE, None), ("zelk/init/systemd", tarfile.DIRTYPE, None),
            ("zelk/init/systemd/zelk.service", tarfile.REGTYPE, UNIT.encode())]
    bundle = tar_of(tree)
    put("tgz", "bundle.tar.gz", gzip.compress(bundle, mtime=0))
    put("tgz", "bundle-named.tar.gz", gzip_of(bundle, b"assets.tar"))
    put("tgz", "bundle.tar", bundle)
    put("tgz", "bundle-gnu.tar", tar_of(tree, tarfile.GNU_FORMAT))
    put("tgz", "bundle-ustar.tar", tar_of(tree[:3], tarfile.USTAR_FORMAT))
    put("tgz", "links.tar", tar_of([("zelk", tarfile.DIRTYPE, None), ("zelk/out", tarfile.SYMTYPE, "/etc"),
                                    ("zelk/hard", tarfile.LNKTYPE, "zelk"), ("zelk/fifo", tarfile.FIFOTYPE, None),
                                    ("../escape", tarfile.REGTYPE, b"x"), ("linked/x", tarfile.REGTYPE, b"x")]))
    put("tgz", "two-members.gz", gzip_of(b"first ") + gzip_of(b"second"))
    # The streamed bundle: the first byte picks the pieces (low bits: the largest piece, top bit: a start-over
    # halfway).
    for first, name in ((0x00, "whole"), (0x07, "pieces"), (0x81, "start-over-bytewise"), (0x8c, "start-over")):
        put("bundle_stream", "bundle-%s" % name, bytes([first]) + gzip_of(bundle, b"assets.tar"))
    put("bundle_stream", "hostile", bytes([0x05]) + gzip_of(tar_of([("zelk", tarfile.DIRTYPE, None),
                                                                   ("zelk/out", tarfile.SYMTYPE, "/etc"),
                                                                   ("../escape", tarfile.REGTYPE, b"x"),
                                                                   ("linked/x", tarfile.REGTYPE, b"x")])))
    put("bundle_stream", "two-members", bytes([0x83]) + gzip_of(bundle[:700]) + gzip_of(bundle[700:]))
    put("tgz", "header-fields.gz", gzip_of(bundle, b"assets.tar", b"XY\x02\0ab", b"a comment", True) +
        gzip_of(b"", None, b"", b"", True))
    # A stored name that is the planted link, one that climbs out, and one with a control character.
    put("tgz", "regression-stored-name-link.gz", gzip_of(bundle, b"assets.tar"))
    put("tgz", "regression-stored-name-climbs.gz", gzip_of(bundle, b"../../outside/victim"))
    put("tgz", "regression-stored-name-control.gz", gzip_of(bundle, b"assets\n.tar"))
    put("tgz", "regression-stored-name-dir.gz", gzip_of(b"data", b"linked"))
    put("tgz", "regression-stored-name-dot.gz", gzip_of(b"data", b"x/.."))
    # Sparse entries that declare 1 TiB, in each of GNU tar's spellings, 512-byte blocking.
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.truncate(1 << 40)
            f.seek((1 << 40) - 1)
            f.write(b"x")
        for name, options in {"gnu": ["--format=gnu"], "pax-0.0": ["--format=pax", "--sparse-version=0.0"],
                              "pax-0.1": ["--format=pax", "--sparse-version=0.1"],
                              "pax-1.0": ["--format=pax", "--sparse-version=1.0"]}.items():
            out = os.path.join(tmp, name + ".tar")
            subprocess.run(["tar", *options, "--sparse", "-b", "1", "-cf", out, "-C", tmp, "big"], check=True)
            with open(out, "rb") as f:
                put("tgz", "regression-sparse-1tib-%s.tar" % name, f.read())


if __name__ == "__main__":
    for make in (bootstrap, catalogue, cli, conf_rewrite, config_password, monitor_answer, unit_file, tgz):
        make()
