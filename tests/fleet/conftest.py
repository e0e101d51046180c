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

# The broker gives a user's client id to one connection at a time: the tests' observers are users of their own.
OBSERVERS = ("observer", "observer-2", "observer-3")
USERS = {"gateway-a": "gw-a-secret", "gateway-b": "gw-b-secret", "client-a": "client-a-secret",
         "client-b": "client-b-secret", "home-assistant": "home-assistant-secret", **{name: f"{name}-secret" for name in OBSERVERS}}
# A gateway's readers log in as users of their own, USER/NAME, with the gateway's password.
USERS.update({f"{gateway}/{name}": USERS[gateway] for gateway in ("gateway-a", "gateway-b")
              for name in ("door1", "door2")})
# The broker ties every client id to its user, as docs/fleet.md tells.
LISTENER_OPTIONS = ("use_username_as_clientid true",)


def _docs_acl() -> str:
    """The ACL of docs/fleet.md, for the tests' names: its sites north and south are the tests' a and b."""
    text = (Path(__file__).resolve().parents[2] / "docs" / "fleet.md").read_text()
    section = text[text.index("### Access control"):]
    acl = section[section.index("```\n") + 4:]
    acl = acl[:acl.index("```")]
    for docs, tests in (("gateway-north", "gateway-a"), ("gateway-south", "gateway-b"), ("app-north", "client-a"),
                        ("app-south", "client-b"), ("site/north", "site-a"), ("site/south", "site-b"),
                        ("site_north", "site-a"), ("site_south", "site-b")):
        acl = acl.replace(docs, tests)
    return acl


# Each site's readers own their topics and answer wherever their clients' replies go; a site's client may ask
# only its own site's readers and read only its own replies; the observer sees everything (what the tests look
# for keys in).
ACL = _docs_acl() + "".join(f"user {name}\ntopic read #\n" for name in OBSERVERS)


def _gateway_fixtures():
    """The gateway tests' process classes (tests/gateway/conftest.py), shared rather than written again."""
    path = Path(__file__).resolve().parent.parent / "gateway" / "conftest.py"
    found = importlib.util.spec_from_file_location("gateway_fixtures", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_fixtures = _gateway_fixtures()
Sim = _fixtures.Sim
PlainGateway = _fixtures.Gateway  # started with the options given, no configuration file of its own


class Gateway(_fixtures.Gateway):
    """quelt-gateway with a configuration file of its own (its readers, a fast poll, the broker), listening on
    a free port of 127.0.0.1."""

    def __init__(self, folder: Path, readers: list, mqtt: dict, expect_start: bool = True, extra: dict = None):
        config = folder / f"gateway-{time.monotonic_ns()}.json"
        config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": readers, "poll_ms": 50, "mqtt": mqtt,
                                      **(extra or {})}))
        super().__init__(folder, "--config", str(config), expect_start=expect_start)

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path, USERS, ACL, listener_options=LISTENER_OPTIONS)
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

        def gateway(self, readers: list, user: str = "gateway-a", prefix: str = "site-a", expect_start: bool = True,
                    extra: dict = None, **mqtt) -> Gateway:
            """`extra`: keys of the configuration's top level besides the readers and the broker."""
            settings = {"url": broker.url(user), "prefix": prefix,
                        "password_file": str(broker.password_file(user)), **mqtt}
            g = Gateway(tmp_path, readers, settings, expect_start=expect_start, extra=extra)
            self.started.append(g)
            return g

        def client(self, user: str, **options) -> Client:
            c = Client(broker.port, user, USERS[user], **options)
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
