#!/usr/bin/python3
"""zelk, the device agent, as the end-to-end sandbox runs it (served by the release service as the agent
program of a release; the service manager starts it as <install-dir>/zelk/zelk).

What it does, like the real agent as far as the tool can see:
- reads <its directory>/conf/conf.json;
- decrypts mqtt.broker.password (base64 of a 16-byte IV and the AES-256-CFB128 encryption of the base64 of
  the password; key ZELK_CONFIG_ENCRYPTION_KEY, or the built-in default) and logs in with it, as the user
  mqtt.broker.username, to the broker at mqtt.broker.host/port over TLS ("ssl") or plain TCP ("tcp"),
  retrying while it runs;
- answers GET /api/v1/monitor/mqttDebug on 127.0.0.1 and ::1 at zelk.api_port with its broker connection;
- logs to <its directory>/log/zelk.log and zelk-mqtt.log, and ends on SIGTERM.

A sandbox-only control file, /run/sandbox/agent.json, changes its behaviour for one test: {"mode": ...}
with mode "normal" (the above), "silent" (accepts monitor connections and never answers), "slow" (answers
after "delay" seconds), "crash" (fails at start with a message on standard error) or "disconnected" (never
contacts the broker and says so).
"""

import base64
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AGENT_VERSION = "@AGENT_VERSION@"
CONTROL_FILE = "/run/sandbox/agent.json"
DEFAULT_KEY = b"Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

HOME = os.path.dirname(os.path.realpath(sys.argv[0]))
LOG_DIR = os.path.join(HOME, "log")


class Log:
    def __init__(self, name):
        self.path = os.path.join(LOG_DIR, name)
        self.lock = threading.Lock()

    def __call__(self, text):
        line = f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {text}\n"
        with self.lock:
            try:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(line)
            except OSError:
                pass


log = Log("zelk.log")
mqtt_log = Log("zelk-mqtt.log")


def control():
    try:
        with open(CONTROL_FILE, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def decrypt(stored, key):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    sealed = base64.b64decode(stored, validate=True)
    if len(sealed) < 16:
        raise ValueError("stored password is too short")
    decryptor = Cipher(algorithms.AES(key), modes.CFB(sealed[:16])).decryptor()
    return base64.b64decode(decryptor.update(sealed[16:]) + decryptor.finalize(), validate=True).decode()


class Broker:
    """The agent's connection to the platform broker."""

    def __init__(self, settings):
        self.settings = settings
        self.connected = False
        self.open = False
        self.password = ""
        self.client = None
        self.client_id = f"zelk-{socket.gethostname()}-{os.getpid()}"

    @property
    def url(self):
        s = self.settings
        return f"{s.get('protocol', '')}://{s.get('host', '')}:{s.get('port', '')}"

    def start(self):
        import paho.mqtt.client as mqtt

        s = self.settings
        key = os.environ.get("ZELK_CONFIG_ENCRYPTION_KEY", "").encode() or DEFAULT_KEY
        try:
            self.password = decrypt(s.get("password", ""), key)
        except Exception as e:  # noqa: BLE001 - any bad stored value
            mqtt_log(f"cannot decrypt the broker password: {type(e).__name__}: {e}")
            return
        protocol = s.get("protocol", "")
        if protocol not in ("ssl", "tls", "mqtts", "tcp", "mqtt"):
            mqtt_log(f"unsupported broker protocol {protocol!r}")
            return
        client = mqtt.Client(client_id=self.client_id, protocol=mqtt.MQTTv311)
        client.username_pw_set(s.get("username", ""), self.password)
        if protocol in ("ssl", "tls", "mqtts"):
            client.tls_set(ca_certs=CA_BUNDLE)
        client.reconnect_delay_set(min_delay=1, max_delay=2)
        client.on_connect = self.on_connect
        client.on_disconnect = self.on_disconnect
        self.client = client
        mqtt_log(f"connecting to {self.url} as {s.get('username', '')!r}")
        client.connect_async(s.get("host", ""), int(s.get("port", 0)), keepalive=30)
        client.loop_start()

    def on_connect(self, _client, _userdata, _flags, rc):
        self.open = rc == 0
        self.connected = rc == 0
        if rc == 0:
            mqtt_log(f"connected to {self.url}")
        else:
            mqtt_log(f"connection to {self.url} refused: return code {rc}")

    def on_disconnect(self, _client, _userdata, rc):
        self.connected = False
        self.open = False
        mqtt_log(f"disconnected from {self.url}: {rc}")

    def stop(self):
        if self.client is not None:
            self.client.disconnect()
            self.client.loop_stop()

    def status(self):
        s = self.settings
        return {
            "is_connected": self.connected,
            "is_connection_open": self.open,
            "credentials": {
                "broker_url": self.url,
                "username": s.get("username", ""),
                "password": self.password,
                "private_key": "",
                "cert": "",
                "resource_name": "",
                "client_id": self.client_id,
                "will_topic": f"zelk/{self.client_id}/status",
            },
        }


def serve_monitor(port, broker, mode, delay):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802 - the standard library's name
            if mode == "slow":
                time.sleep(delay)
            if self.path.split("?")[0] != "/api/v1/monitor/mqttDebug":
                self.answer(404, {"error": "not found"})
                return
            self.answer(200, {"nimbry": broker.status(), "version": AGENT_VERSION})

        def answer(self, status, document):
            body = json.dumps(document).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            log("monitor: " + fmt % args)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    class Server6(Server):
        address_family = socket.AF_INET6

    bound = []
    for cls, address in ((Server, "127.0.0.1"), (Server6, "::1")):
        try:
            server = cls((address, port), Handler, bind_and_activate=False)
            server.server_bind()
            server.server_activate()
        except OSError as e:
            log(f"monitor: cannot listen on [{address}]:{port}: {e}")
            continue
        bound.append(server)
        if mode != "silent":
            threading.Thread(target=server.serve_forever, daemon=True).start()
    if not bound:
        raise SystemExit(f"zelk: cannot listen on port {port}")
    log(f"monitor API on port {port}{' (not answering)' if mode == 'silent' else ''}")
    return bound


def main():
    os.makedirs(LOG_DIR, exist_ok=True)
    settings = control()
    mode = settings.get("mode", "normal")
    log(f"zelk {AGENT_VERSION} starting (pid {os.getpid()})")
    print(f"zelk {AGENT_VERSION} started", flush=True)
    if mode == "crash":
        sys.stderr.write("panic: zelk: cannot open the hardware watchdog /dev/watchdog0: no such device\n\n"
                         "goroutine 1 [running]:\nmain.main()\n\t/build/zelk/main.go:42 +0x1d\n")
        sys.stderr.flush()
        log("fatal: hardware watchdog missing")
        sys.exit(2)

    conf_path = os.path.join(HOME, "conf", "conf.json")
    with open(conf_path, encoding="utf-8") as f:
        conf = json.load(f)
    broker = Broker(conf.get("mqtt", {}).get("broker", {}))
    servers = serve_monitor(int(conf.get("zelk", {}).get("api_port", 0)), broker, mode,
                            float(settings.get("delay", 8)))
    if mode == "disconnected":
        mqtt_log("broker connection disabled")
    else:
        broker.start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(1):
        pass
    log("stopping")
    broker.stop()
    for server in servers:
        server.server_close()
    log("stopped")


if __name__ == "__main__":
    main()
