"""The platform's release service as the end-to-end tests see it: HTTPS on loopback inside a sandbox.

Started by sandbox_init.py with one argument, a JSON file naming the listeners (port, certificate, key), the
routes file, the request log and the file to create once every port is bound. The routes file is read again
for every request, so a test can change the answers between two commands. A route (all members optional):

    {"status": 200, "headers": {"Name": "value"}, "body": "bodies/3", "redirect_to": "https://...",
     "delay": 0.5, "stall": false, "cut_short": false, "cut": 1000, "trickle": 4, "etag": "\"v1\"",
     "last_modified": "Wed, 21 Oct 2026 07:28:00 GMT", "ranges": true, "turns": [{"cut": 300000}, {}]}

`body` names a file relative to the routes file. `redirect_to` answers with a Location header (status 302
unless another 3xx is given). `delay` waits before the status line. `stall` sends the headers and the first
half of the body, then sends nothing more until the client gives up. `cut_short` announces the whole body,
sends its first half and closes the connection; `cut` does the same after that many bytes. `trickle` sends
the body at that many bytes a second. A 200 answer carries an ETag (by default a strong one made from the
body; "" for none) and, when given, `last_modified`; a GET with `Range: bytes=N-` is answered 206 from byte N
when `ranges` is true (the default) and its `If-Range`, if any, names the current ETag or date. `turns` holds
members that override the route's for the first, second, ... request of its path (a turn's `body` and `etag`
included), so that a resource can change, or a link drop, between the attempts of one download. Paths
without a route answer 404. Every request is appended to the request log as one JSON line, and every GET
answered has a line "<port> GET <path> sent <n> body bytes" in the service's own log (standard error) once
its answer is written. Only the standard library's light modules are used: a sandbox starts this service
for every test.
"""

import hashlib
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http import HTTPStatus

# How long a stalled answer waits for the client to give up before the connection is dropped anyway.
STALL_LIMIT_SECONDS = 600
# Longest request line or header line accepted.
LINE_LIMIT = 65536


class Service:
    def __init__(self, routes_path, log_path):
        self.routes_path = routes_path
        self.base = os.path.dirname(routes_path)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.requests_of = {}  # path -> GET requests answered so far

    def route(self, path, count=False):
        """The route of `path`, with the members of its turn for this request applied when `count` (a GET)."""
        try:
            with open(self.routes_path, encoding="utf-8") as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        key = path if path in routes else path.split("?", 1)[0]
        route = routes.get(key)
        if route is None or not count:
            return route
        with self.lock:
            turn = self.requests_of.get(key, 0)
            self.requests_of[key] = turn + 1
        turns = route.get("turns") or []
        if turn < len(turns):
            route = {**route, **turns[turn]}
        return route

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


def log(text):
    sys.stderr.write(text + "\n")


class Handler(socketserver.StreamRequestHandler):
    """HTTP/1.1 over one TLS connection: requests are answered in turn until either side closes."""

    def handle(self):
        while self.handle_one():
            pass

    def handle_one(self):
        """Answers one request; false when the connection is to be closed."""
        line = self.rfile.readline(LINE_LIMIT)
        if not line:
            return False
        parts = line.decode("latin-1").split()
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            self.respond(400, {}, b"", keep=False)
            return False
        method, target, version = parts
        headers = {}
        while True:
            line = self.rfile.readline(LINE_LIMIT)
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip()] = value.strip()
        length = int(headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        keep = version == "HTTP/1.1" and headers.get("Connection", "").lower() != "close"
        return self.answer(method, target, headers, keep)

    def answer(self, method, target, request_headers, keep):
        service = self.server.service
        port = self.server.server_address[1]
        service.record({"method": method, "path": target, "port": port, "headers": request_headers,
                        "client": f"{self.client_address[0]}:{self.client_address[1]}"})
        if method not in ("GET", "HEAD"):
            self.respond(405, {"Allow": "GET, HEAD"}, b"", keep)
            log(f"{port} {method} {target} 405")
            return keep
        route = service.route(target, count=method == "GET")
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
        if status == 200 and not route.get("redirect_to"):
            status, body = self.validated(route, request_headers, headers, body)
        cut = route.get("cut")
        if route.get("stall") or route.get("cut_short"):
            cut = len(body) // 2
        partial = cut is not None or bool(route.get("stall"))
        log(f"{port} {method} {target} {status}{' (stall)' if route.get('stall') else ''}"
            f"{f' (cut at {cut})' if cut is not None and not route.get('stall') else ''}"
            f"{' (trickle)' if route.get('trickle') else ''}")
        if method == "HEAD":
            self.respond(status, headers, b"", keep and not partial, announced=len(body))
            return keep and not partial
        sent = f"{port} {method} {target} sent {{}} body bytes"
        if route.get("trickle"):
            self.respond(status, headers, b"", keep=False, announced=len(body))
            log(sent.format(self.trickle(body[:cut], float(route["trickle"]))))
            return False
        if not partial:
            log(sent.format(self.respond(status, headers, body, keep)))
            return keep
        log(sent.format(self.respond(status, headers, body[:cut], keep=False, announced=len(body))))
        if route.get("stall"):
            self.wait_for_client_to_leave()
        # cut: the connection closes now, without the rest of the announced body.
        return False

    @staticmethod
    def validated(route, request_headers, headers, body):
        """The status and body of a 200 answer, with its validators added to `headers`: 206 and the rest of the
        body from the requested byte when a range is asked for and its If-Range holds."""
        etag = route.get("etag", '"' + hashlib.sha1(body).hexdigest()[:20] + '"')
        last_modified = route.get("last_modified", "")
        if etag:
            headers.setdefault("ETag", etag)
        if last_modified:
            headers.setdefault("Last-Modified", last_modified)
        asked = request_headers.get("Range", "")
        condition = request_headers.get("If-Range", "")
        if not route.get("ranges", True) or not asked.startswith("bytes=") or not asked.endswith("-"):
            return 200, body
        if condition and condition not in (etag, last_modified):
            return 200, body
        try:
            first = int(asked[len("bytes="):-1])
        except ValueError:
            return 200, body
        if not 0 <= first < len(body):
            return 200, body
        headers["Content-Range"] = f"bytes {first}-{len(body) - 1}/{len(body)}"
        return 206, body[first:]

    def trickle(self, body, rate):
        """Sends `body` at `rate` bytes a second, in pieces ten times a second; returns its length."""
        piece = max(1, int(rate / 10))
        for start in range(0, len(body), piece):
            self.wfile.write(body[start:start + piece])
            self.wfile.flush()
            time.sleep(piece / rate)
        return len(body)

    def respond(self, status, headers, body, keep, announced=None):
        """Writes the answer; returns the number of body bytes written."""
        try:
            phrase = HTTPStatus(status).phrase
        except ValueError:
            phrase = ""
        lines = [f"HTTP/1.1 {status} {phrase}".rstrip(),
                 "Server: NimbryReleaseService/1.0",
                 "Date: " + time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())]
        lines += [f"{name}: {value}" for name, value in headers.items()]
        bodiless = status in (204, 304) or 100 <= status < 200
        if not bodiless and not any(n.lower() == "content-length" for n in headers):
            lines.append(f"Content-Length: {len(body) if announced is None else announced}")
        if not keep:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.wfile.write(head + (b"" if bodiless else body))
        self.wfile.flush()
        return 0 if bodiless else len(body)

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


class TLSServer(socketserver.ThreadingTCPServer):
    """Accepts plain connections and does the TLS handshake in the connection's own thread."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, context, service):
        super().__init__(("127.0.0.1", port), Handler)
        self.context = context
        self.service = service

    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log(f"{self.server_address[1]} TLS handshake with {client_address[0]} failed: {e}")
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ConnectionError, ssl.SSLError, TimeoutError) as e:
            log(f"{self.server_address[1]} connection ended: {e}")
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
