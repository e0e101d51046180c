"""Webhook receivers for the tests: an HTTPS one (a test CA's certificate) that checks each delivery's signature
in constant time, and faulty ones on plain loopback sockets."""

import hashlib
import hmac
import json
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def make_certificates(folder: Path):
    """A CA of the test's own and a certificate for localhost and 127.0.0.1 signed by it: (ca, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "hook.key", "hook.csr", "hook.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
            "-subj", "/CN=quelt webhook test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    extensions = folder / "hook.ext"
    extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-out",
            str(cert), "-days", "2", "-extfile", str(extensions))
    return ca, cert, key


class Receiver:
    """HTTPS (or plain HTTP without a certificate) on a free loopback port, answering `status` to each POST after
    `delay` seconds. `deliveries` holds (headers, body, signature valid, arrival time) in arrival order."""

    def __init__(self, secret: bytes, cert: Path = None, key: Path = None, status: int = 204, delay: float = 0,
                 headers: dict = None):
        self.secret, self.status, self.delay = secret, status, delay
        self.deliveries = []
        self.arrived = threading.Condition()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                arrival = time.monotonic()
                expected = "sha256=" + hmac.new(receiver.secret, body, hashlib.sha256).hexdigest()
                valid = hmac.compare_digest(expected, self.headers.get("X-Quelt-Signature", ""))
                if receiver.delay:
                    time.sleep(receiver.delay)
                self.send_response(receiver.status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()
                with receiver.arrived:
                    receiver.deliveries.append((dict(self.headers), body, valid, arrival))
                    receiver.arrived.notify_all()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}/hook?from=quelt"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, count: int, timeout: float = 20) -> list:
        """The first `count` deliveries, once they have come."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.deliveries) >= count, timeout):
                raise TimeoutError(f"{len(self.deliveries)} of {count} deliveries within {timeout} s")
            return list(self.deliveries[:count])

    def events(self) -> list:
        with self.arrived:
            return [json.loads(body) for _, body, _, _ in self.deliveries]

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class RawReceiver:
    """A loopback socket that answers each connection with `answer` (bytes, sent once the request's headers are
    in, then the connection closes) or, with `answer` None, holds the connection and never answers. `connections`
    counts what came."""

    def __init__(self, answer: bytes = None):
        self.answer = answer
        self.connections = 0
        self.requests = []
        self.held = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/hook"
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            connection.settimeout(5)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.requests.append(data)
            if self.answer is None:
                self.held.append(connection)
                continue
            try:
                connection.sendall(self.answer)
            except OSError:
                pass
            connection.close()

    def stop(self):
        self.running = False
        self.listener.close()
        for connection in self.held:
            connection.close()


def refused_url() -> str:
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/hook"
