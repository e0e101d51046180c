"""A private Mosquitto for one test: its own port, password file, ACL and configuration in a temporary folder."""

import os
import socket
import subprocess
import time
from pathlib import Path

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def make_certificates(folder: Path) -> Path:
    """A CA of the test's own and a certificate for localhost signed by it; returns the CA's file."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                       "server.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
            "-subj", "/CN=quelt test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    extensions = folder / "server.ext"
    extensions.write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-out",
            str(cert), "-days", "2", "-extfile", str(extensions))
    return ca


class Broker:
    """Mosquitto with users and an ACL; `users` maps a name to its password, `acl` is the ACL file's text;
    `listener_options` go on every listener, `options` at the top of the configuration."""

    def __init__(self, folder: Path, users: dict, acl: str, tls: bool = False, listener_options: tuple = (),
                 options: tuple = ()):
        self.folder = folder
        self.port = free_port()
        self.users = users
        passwd = folder / "passwd"
        for index, (name, password) in enumerate(users.items()):
            flags = ["-c"] if index == 0 else []
            subprocess.run([MOSQUITTO_PASSWD, *flags, "-b", str(passwd), name, password], check=True)
        (folder / "acl").write_text(acl)
        self.config = folder / "mosquitto.conf"
        lines = [*options, f"listener {self.port} 127.0.0.1", *listener_options, "allow_anonymous false",
                 f"password_file {passwd}", f"acl_file {folder / 'acl'}", "persistence false", "log_type error",
                 "log_type warning"]
        self.tls_port = None
        if tls:
            # A second listener, with TLS; the first stays plain for the tests' own clients.
            self.ca = make_certificates(folder)
            self.tls_port = free_port()
            lines += [f"listener {self.tls_port} 127.0.0.1", *listener_options, f"cafile {self.ca}",
                      f"certfile {folder / 'server.pem'}", f"keyfile {folder / 'server.key'}"]
        if os.geteuid() == 0:
            # Started as root, Mosquitto drops to a user of its own, who cannot read the test's private folder.
            lines.append("user root")
        self.config.write_text("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self) -> None:
        self.log = open(self.folder / "mosquitto.log", "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.config)], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for_port(self.port)
        if self.tls_port:
            wait_for_port(self.tls_port)

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if self.process:
            self.log.close()
        self.process = None

    def restart(self, down_for: float = 0.0) -> None:
        self.stop()
        time.sleep(down_for)
        self.start()

    def url(self, user: str, tls: bool = False) -> str:
        if tls:
            return f"mqtts://{user}@localhost:{self.tls_port}"  # the name the certificate is for
        return f"mqtt://{user}@127.0.0.1:{self.port}"

    def password_file(self, user: str) -> Path:
        path = self.folder / f"{user}.password"
        path.write_text(self.users[user] + "\n")
        path.chmod(0o600)
        return path
