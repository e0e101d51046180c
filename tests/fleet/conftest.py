"""Fixtures for the gateway on an MQTT broker: a private Mosquitto, emulated readers and gateways, MQTT clients."""

import importlib.util
import json
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from broker import Broker  # noqa: E402
from mqtt_client import Client  # noqa: E402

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


def _gateway_fixtures():
    """The gateway tests' process classes (tests/gateway/conftest.py), shared rather than written again."""
    path = Path(__file__).resolve().parent.parent / "gateway" / "conftest.py"
    found = importlib.util.spec_from_file_location("gateway_fixtures", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_fixtures = _gateway_fixtures()
Sim = _fixtures.Sim


class Gateway(_fixtures.Gateway):
    """quelt-gateway with a configuration file of its own (its readers, a fast poll, the broker), listening on
    a free port of 127.0.0.1."""

    def __init__(self, folder: Path, readers: list, mqtt: dict, expect_start: bool = True):
        config = folder / f"gateway-{time.monotonic_ns()}.json"
        config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": readers, "poll_ms": 50, "mqtt": mqtt}))
        super().__init__(folder, "--config", str(config), expect_start=expect_start)

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)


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
            s = Sim(tmp_path / f"reader{len(self.started)}", *args)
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
