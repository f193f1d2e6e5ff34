#!/usr/bin/env python3
"""Loopback HTTPS server for the tests, driven by tests/support/https_server.cpp.

  https_server.py pki DIR
      Makes a fresh CA (DIR/ca.pem) and a certificate for IP 127.0.0.1 signed
      by it (DIR/server.pem, DIR/server-key.pem).
  https_server.py serve PORT CERT KEY ROUTES LOG
      Serves HTTPS on 127.0.0.1:PORT. ROUTES is a JSON file, read again for
      every request, mapping a path (without query) to
      {"status": int, "body_file": path, "headers": [[name, value], ...],
       "close_after": bytes or -1}. Each request is appended to LOG as its
      request line, its header lines and an empty line. Prints "ready" once
      listening and exits when its standard input ends.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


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
        server = self.server
        with server.log_lock, open(server.log_path, "a", encoding="latin-1") as log:
            log.write(self.requestline + "\n")
            for name, value in self.headers.items():
                log.write(name + ": " + value + "\n")
            log.write("\n")
        with open(server.routes_path, encoding="utf-8") as routes_file:
            routes = json.load(routes_file)
        route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            status, body, headers, close_after = 404, b"not found\n", [], -1
        else:
            with open(route["body_file"], "rb") as body_file:
                body = body_file.read()
            status, headers, close_after = route["status"], route["headers"], route["close_after"]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if 0 <= close_after < len(body):
            self.wfile.write(body[:close_after])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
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


def serve(port, cert, key, routes_path, log_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", int(port)), Handler)
    server.context = context
    server.routes_path = routes_path
    server.log_path = log_path
    server.log_lock = threading.Lock()

    def watch_parent():
        # The test process holds our standard input; when it ends, so do we,
        # even if it died without stopping us.
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("ready", flush=True)
    server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "pki":
        make_pki(sys.argv[2])
    elif len(sys.argv) == 7 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
