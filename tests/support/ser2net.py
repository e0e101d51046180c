"""A private ser2net in front of a serial device, for the Python-driven tests (tool, package, PC/SC driver, Wine):
a generated YAML configuration in a temporary directory, an accepter per (kind, rate) on a free loopback port,
chardelay off and kickolduser on, as docs/network.md advises."""

import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Bound by someone already: tested without connecting, which would make ser2net open the device;
    SO_REUSEADDR lets the bind past what a stopped server left behind, never past a listener."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class Ser2net:
    """ser2net serving `device` on one loopback port per accepter: ("tcp", 9600) is raw TCP with the line at 9600,
    ("telnet(rfc2217),tcp", 115200) RFC 2217 with the line at 115200 until a client sets it. `names` are the
    matching tcp:// and rfc2217:// names. `ports` gives the accepters' ports where a client must know them before
    the server starts (a free_port() each); by default each takes a free one."""

    def __init__(self, device, accepters, ports=None):
        self.directory = tempfile.mkdtemp(prefix="quelt-ser2net-")
        self.ports = []
        self.names = []
        config = []
        for index, (kind, baud) in enumerate(accepters):
            port = ports[index] if ports else free_port()
            self.ports.append(port)
            self.names.append(f"{'rfc2217' if 'rfc2217' in kind else 'tcp'}://127.0.0.1:{port}")
            config += [f"connection: &port{port}",
                       f"  accepter: {kind},127.0.0.1,{port}",
                       f"  connector: serialdev,{device},{baud}n81,local",
                       "  options:", "    kickolduser: true", "    chardelay: false"]
        path = os.path.join(self.directory, "ser2net.yaml")
        with open(path, "w") as f:
            f.write("\n".join(config) + "\n")
        program = shutil.which("ser2net") or "/usr/sbin/ser2net"
        self.log = open(os.path.join(self.directory, "ser2net.log"), "w")
        # A sanitizer build's tests preload its runtime for the library; ser2net is not ours and runs without it.
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        self.process = subprocess.Popen([program, "-n", "-c", path, "-P", os.path.join(self.directory, "pid")],
                                        stdout=self.log, stderr=self.log, env=environment)
        deadline = time.monotonic() + 5
        while not all(listening(port) for port in self.ports):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.01)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
