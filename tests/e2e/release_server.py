"""The platform's release service as the end-to-end tests see it: HTTPS on loopback inside a sandbox.

Started by sandbox_init.py with one argument, a JSON file naming the listeners (port, certificate, key), the
routes file, the request log and the file to create once every port is bound. The routes file is read again for every request, so a test can change the
answers between two commands. A route (all members optional):

    {"status": 200, "headers": {"Name": "value"}, "body": "bodies/3", "redirect_to": "https://...",
     "delay": 0.5, "stall": false, "cut_short": false}

`body` names a file relative to the routes file. `redirect_to` answers with a Location header (status 302
unless another 3xx is given). `delay` waits before the status line. `stall` sends the headers and the first
half of the body, then sends nothing more until the client gives up. `cut_short` announces the whole body,
sends its first half and closes the connection. Paths without a route answer 404. Every request is appended
to the request log as one JSON line.
"""

import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# How long a stalled answer waits for the client to give up before the connection is dropped anyway.
STALL_LIMIT_SECONDS = 600


class Service:
    def __init__(self, routes_path, log_path):
        self.routes_path = routes_path
        self.base = os.path.dirname(routes_path)
        self.log_path = log_path
        self.lock = threading.Lock()

    def route(self, path):
        try:
            with open(self.routes_path, encoding="utf-8") as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        if path in routes:
            return routes[path]
        return routes.get(path.split("?", 1)[0])

    def body(self, route):
        name = route.get("body")
        if not name:
            return b""
        with open(os.path.join(self.base, name), "rb") as f:
            return f.read()

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NimbryReleaseService/1.0"
    sys_version = ""

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("%s %s\n" % (self.server.server_address[1], format % args))

    def answer(self, with_body):
        service = self.server.service
        service.record(
            {
                "method": self.command,
                "path": self.path,
                "port": self.server.server_address[1],
                "headers": {k: v for k, v in self.headers.items()},
            }
        )
        route = service.route(self.path)
        if route is None:
            route = {"status": 404}
        if route.get("delay"):
            time.sleep(float(route["delay"]))

        status = int(route.get("status", 200))
        headers = dict(route.get("headers") or {})
        if route.get("redirect_to"):
            if not 300 <= status < 400:
                status = 302
            headers["Location"] = route["redirect_to"]
        body = service.body(route)
        bodiless = status in (204, 304) or 100 <= status < 200

        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if not bodiless and not any(n.lower() == "content-length" for n in headers):
            self.send_header("Content-Length", str(len(body)))
        partial = route.get("stall") or route.get("cut_short")
        if partial:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not with_body or bodiless:
            return
        if not partial:
            self.wfile.write(body)
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if route.get("stall"):
            self.wait_for_client_to_leave()
        # cut_short: returning now closes the connection without the rest of the announced body.

    def wait_for_client_to_leave(self):
        deadline = time.monotonic() + STALL_LIMIT_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            try:
                if not self.connection.recv(1024):
                    return
            except (OSError, ssl.SSLError):
                return


class TLSServer(ThreadingHTTPServer):
    """Accepts plain connections and does the TLS handshake in the connection's own thread."""

    daemon_threads = True

    def __init__(self, port, context, service):
        super().__init__(("127.0.0.1", port), Handler)
        self.context = context
        self.service = service

    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write(f"{self.server_address[1]} TLS handshake with {client_address[0]} failed: {e}\n")
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ConnectionError, ssl.SSLError, TimeoutError) as e:
            sys.stderr.write(f"{self.server_address[1]} connection ended: {e}\n")
        finally:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    service = Service(config["routes"], config["log"])
    servers = []
    for listener in config["listeners"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(listener["certificate"], listener["key"])
        servers.append(TLSServer(listener["port"], context, service))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    sys.stderr.write("listening on " + ", ".join(str(s.server_address[1]) for s in servers) + "\n")
    sys.stderr.flush()
    with open(config["ready"], "w", encoding="utf-8"):
        pass
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
