"""Fixtures for the gateway on an MQTT broker: a private Mosquitto, emulated readers and gateways, MQTT clients."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from broker import Broker  # noqa: E402
from mqtt_client import Client  # noqa: E402

QUELT_SIM = os.environ.get("QUELT_SIM", "quelt-sim")
QUELT_GATEWAY = os.environ.get("QUELT_GATEWAY", "quelt-gateway")

USERS = {"gateway-a": "gw-a-secret", "gateway-b": "gw-b-secret", "client-a": "client-a-secret",
         "observer": "observer-secret"}
# Each site's gateway owns its site's topics and answers wherever its clients' replies go; a site's client may
# ask only its own site's readers; the observer sees everything (what the tests look for keys in).
ACL = """
user gateway-a
topic readwrite site-a/#
topic write replies/#
user gateway-b
topic readwrite site-b/#
topic write replies/#
user client-a
topic write site-a/+/request
topic read site-a/+/status
topic read site-a/+/event
topic read replies/client-a/#
user observer
topic read #
"""


class Sim:
    """quelt-sim on a pseudo-terminal; `signal_card(False)` takes the card(s) out, `(True)` puts them back."""

    def __init__(self, *args: str):
        self.process = subprocess.Popen([QUELT_SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            raise RuntimeError("quelt-sim did not start")

    def card(self, present: bool) -> None:
        self.process.send_signal(signal.SIGUSR2 if present else signal.SIGUSR1)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process.stdout.close()


class Gateway:
    """quelt-gateway with a configuration file of its own, listening on a free port of 127.0.0.1."""

    def __init__(self, folder: Path, readers: list, mqtt: dict):
        self.config = folder / f"gateway-{time.monotonic_ns()}.json"
        self.config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": readers, "poll_ms": 50,
                                           "mqtt": mqtt}))
        self.log = open(self.config.with_suffix(".log"), "w")
        self.process = subprocess.Popen([QUELT_GATEWAY, "--config", str(self.config)], stdout=subprocess.PIPE,
                                        stderr=self.log, text=True)
        line = self.process.stdout.readline().strip()
        if not line:
            raise RuntimeError(f"quelt-gateway did not start: {self.config.with_suffix('.log').read_text()}")
        self.address = line.split("://", 1)[-1].rstrip("/")  # HOST:PORT of the URL it prints

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)
        self.process.stdout.close()
        self.log.close()

    def log_text(self) -> str:
        self.log.flush()
        return self.config.with_suffix(".log").read_text()


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path, USERS, ACL)
    yield b
    b.stop()


@pytest.fixture
def services(tmp_path, broker):
    """Starts emulators, gateways and MQTT clients for a test and stops them all after it."""

    class Services:
        def __init__(self):
            self.started = []

        def sim(self, *args: str) -> Sim:
            s = Sim(*args)
            self.started.append(s)
            return s

        def gateway(self, readers: list, user: str = "gateway-a", prefix: str = "site-a", **mqtt) -> Gateway:
            settings = {"url": broker.url(user), "prefix": prefix,
                        "password_file": str(broker.password_file(user)), **mqtt}
            g = Gateway(tmp_path, readers, settings)
            self.started.append(g)
            return g

        def client(self, user: str) -> Client:
            c = Client(broker.port, user, USERS[user])
            self.started.append(c)
            return c

        def stop(self):
            for item in reversed(self.started):
                try:
                    item.stop() if not isinstance(item, Client) else item.close()
                except Exception:  # noqa: BLE001 - the others are stopped all the same
                    pass

    s = Services()
    yield s
    s.stop()
