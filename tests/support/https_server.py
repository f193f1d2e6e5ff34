#!/usr/bin/env python3
"""Loopback HTTPS server for the tests, driven by tests/support/https_server.cpp.

  https_server.py pki DIR
      Makes a fresh CA (DIR/ca.pem) and a certificate for IP 127.0.0.1 signed
      by it (DIR/server.pem, DIR/server-key.pem).
  https_server.py serve PORT CERT KEY ROUTES LOG RESPONSES
      Serves HTTPS on 127.0.0.1:PORT (a free port when PORT is 0). ROUTES is
      a JSON file, read again for every request, mapping a path (without
      query), or "HEAD " and a path for an answer to HEAD alone, to
      {"id": n, "responses": [response, ...]}: the route's first request gets
      the first response, each later one the next, and the last answers
      every request after that (HEAD and GET counted apart, and anew when
      the route's id changes). A response is
      {"status": int, "body_file": path, "headers": [[name, value], ...],
       "close_after": bytes or -1, "trickle_bytes": n, "trickle_interval_ms": t,
       "endless": bool, "hold_last_byte": bool, "hang_up": bool,
       "reason": text or null}.
      HEAD without a route of its own gets the GET route's status and headers
      and no body. The body goes out whole, or with trickle_bytes > 0 n bytes
      at a time, each piece t milliseconds after the one before (the first t
      after the headers). An endless route sends its body again and again,
      without a Content-Length unless the headers give one, until the client
      goes away. A response that hangs up closes the connection without
      answering at all.
      A route that holds its last byte sends all the others and then waits
      for a file "release" beside ROUTES before it sends that byte.
      Each request is appended to LOG as "#<number>", its request line, its
      header lines and an empty line; once the response is done, whether sent
      whole or given up because the client went away, RESPONSES gets a line
      "<number> <body bytes sent> complete|gone", and a file "held" beside
      ROUTES gets the number of each response that holds its last byte, once
      it does. Prints "ready <port>" once listening and exits when its
      standard input ends.

      A response that waits between pieces notices a client that went away
      while it waits, so its thread ends then; the server's threads never
      hold up its exit.
      A file "stall_handshakes" beside ROUTES holds how many connections,
      counted from the server's start, get no answer to their TLS handshake:
      the server reads what they send until they go away.
"""

import http.server
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def make_pki(directory):
    os.makedirs(directory, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with tempfile.TemporaryDirectory(dir=directory) as work:
        def path(name):
            return os.path.join(work, name)

        openssl("req", "-x509", *curve, "-keyout", path("ca-key.pem"), "-out", path("ca.pem"),
                "-days", "30", "-subj", "/CN=marlowkest test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", *curve, "-keyout", path("server-key.pem"), "-out", path("server.csr"),
                "-subj", "/CN=127.0.0.1")
        with open(path("server.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1\n"
                      "basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                "-CAkey", path("ca-key.pem"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                "-days", "30", "-extfile", path("server.ext"), "-out", path("server.pem"))
        # Renames, so that a reader never sees half a file.
        for name in ("server.pem", "server-key.pem", "ca-key.pem", "ca.pem"):
            os.replace(path(name), os.path.join(directory, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "loopback-test"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_request(head=False)

    def do_HEAD(self):
        self.handle_request(head=True)

    def handle_request(self, head):
        server = self.server
        with server.log_lock, open(server.log_path, "a", encoding="latin-1") as log:
            server.request_count += 1
            number = server.request_count
            log.write("#%d\n" % number)
            log.write(self.requestline + "\n")
            for name, value in self.headers.items():
                log.write(name + ": " + value + "\n")
            log.write("\n")
        self.body_sent = 0
        self.number = number
        outcome = "complete"
        try:
            self.respond(head)
        except OSError:  # ssl.SSLError included
            outcome = "gone"
            self.close_connection = True
        with server.log_lock, open(server.responses_path, "a") as responses:
            responses.write("%d %d %s\n" % (number, self.body_sent, outcome))

    def pick(self, head):
        """The response for this request, or None when no route has it."""
        with open(self.server.routes_path, encoding="utf-8") as routes_file:
            routes = json.load(routes_file)
        path = self.path.split("?", 1)[0]
        key = "HEAD " + path if head and ("HEAD " + path) in routes else path
        route = routes.get(key)
        if route is None:
            return None
        # HEAD and GET take their turns apart.
        counter = (self.command, key)
        with self.server.log_lock:
            counters = self.server.route_counters
            seen = counters.get(counter)
            turn = seen[1] if seen is not None and seen[0] == route["id"] else 0
            counters[counter] = (route["id"], turn + 1)
        responses = route["responses"]
        return responses[min(turn, len(responses) - 1)]

    def respond(self, head):
        route = self.pick(head)
        if route is None:
            route = {"status": 404, "headers": [], "close_after": -1}
            body = b"not found\n"
        else:
            with open(route["body_file"], "rb") as body_file:
                body = body_file.read()
        if route.get("hang_up", False):
            self.close_connection = True
            return
        headers = route["headers"]
        endless = route.get("endless", False)
        piece = route.get("trickle_bytes", 0)
        interval = route.get("trickle_interval_ms", 0) / 1000
        self.send_response(route["status"], route.get("reason"))
        for name, value in headers:
            self.send_header(name, value)
        names = {name.lower() for name, _ in headers}
        if endless and not head:
            # The body ends when the connection does.
            self.close_connection = True
            if "connection" not in names:
                self.send_header("Connection", "close")
        elif "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        close_after = route["close_after"]
        if 0 <= close_after < len(body):
            body = body[:close_after]
            self.close_connection = True
        if endless and piece <= 0:
            # One write per repetition of a chunk of a few bytes would be slow.
            body = body * max(1, 65536 // len(body))
        held = b""
        if route.get("hold_last_byte", False) and not endless and body:
            body, held = body[:-1], body[-1:]
        while True:
            if not self.send(body, piece, interval):
                raise ConnectionResetError("the client went away")
            if not endless:
                break
        if held:
            self.wfile.flush()
            directory = os.path.dirname(self.server.routes_path)
            with self.server.log_lock, open(os.path.join(directory, "held"), "a") as log:
                log.write("%d\n" % self.number)
            while not os.path.exists(os.path.join(directory, "release")):
                if self.client_gone(0.02):
                    raise ConnectionResetError("the client went away")
            self.send(held, 0, 0)

    def send(self, data, piece, interval):
        """Sends `data`, `piece` bytes every `interval` seconds when `piece`
        is set; False when the client went away meanwhile."""
        if piece <= 0:
            self.wfile.write(data)
            self.body_sent += len(data)
            return True
        for start in range(0, len(data), piece):
            if self.client_gone(interval):
                return False
            self.wfile.write(data[start:start + piece])
            self.body_sent += len(data[start:start + piece])
        return True

    def client_gone(self, seconds):
        """Waits `seconds`, or less when the client closes the connection;
        whether it did."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.connection], [], [], left)
            if not readable:
                continue
            # What arrives may be no data at all (a TLS record of another
            # kind), so the read must not wait past the deadline.
            self.connection.settimeout(max(left, 0.001))
            try:
                if self.connection.recv(1) == b"":
                    return True
            except TimeoutError:
                pass
            except OSError:
                return True
            finally:
                self.connection.settimeout(None)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        if self.stall_handshake():
            self.read_until_gone(request)
            return
        # The handshake runs on the connection's own thread, so that a client
        # that stalls in it holds up no other.
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


    def stall_handshake(self):
        """Whether this connection is one of those to get no handshake."""
        path = os.path.join(os.path.dirname(self.routes_path), "stall_handshakes")
        with self.log_lock:
            try:
                with open(path) as stall_file:
                    stalls = int(stall_file.read() or 0)
            except FileNotFoundError:
                stalls = 0
            if self.stalled >= stalls:
                return False
            self.stalled += 1
            return True

    @staticmethod
    def read_until_gone(connection):
        connection.settimeout(60)
        try:
            while connection.recv(4096):
                pass
        except OSError:
            pass


def serve(port, cert, key, routes_path, log_path, responses_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", int(port)), Handler)
    server.context = context
    server.routes_path = routes_path
    server.log_path = log_path
    server.responses_path = responses_path
    server.request_count = 0
    server.log_lock = threading.Lock()
    server.route_counters = {}
    server.stalled = 0

    def watch_parent():
        # The test process holds our standard input; when it ends, so do we,
        # even if it died without stopping us.
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "pki":
        make_pki(sys.argv[2])
    elif len(sys.argv) == 8 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
