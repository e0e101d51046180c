"""Every message a reader's life puts on a real Mosquitto, checked against the gateway's AsyncAPI document: its
channel (a topic the document does not name fails), its payload schema, and for what the gateway publishes the
content type and payload format of the message's binding and the QoS and retain flag of the operation's."""

import base64
import json
import os
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "gateway" / "api" / "asyncapi.yaml"
CHECKER = os.environ.get("QUELT_ASYNCAPI_CHECK")  # the folder of check.mjs with its node_modules installed
DISCOVERY = {"home_assistant": {"discovery_prefix": "homeassistant"}}
PARAMS = {"prefix": "site-a", "discovery": "homeassistant"}
EVERY_CHANNEL = {"status", "availability", "state", "tag", "event", "request", "response", "set", "tagDiscovery",
                 "sensorDiscovery", "birth"}

pytestmark = pytest.mark.skipif(not CHECKER, reason="no node and npm when the build was configured")


def check(folder: Path, messages: list) -> subprocess.CompletedProcess:
    """check.mjs over `messages`: its exit status, the messages per channel it counted (the last line of its
    output), and what it found wrong (its standard error)."""
    path = folder / f"messages-{time.monotonic_ns()}.json"
    path.write_text(json.dumps(messages))
    return subprocess.run(["node", str(Path(CHECKER) / "check.mjs"), str(DOCUMENT), str(path), json.dumps(PARAMS)],
                          capture_output=True, text=True, timeout=120)


def seen(message, responses: set) -> dict:
    return {"topic": message.topic, "payload_base64": base64.b64encode(message.payload).decode(),
            "content_type": message.content_type, "payload_format": message.payload_format, "qos": message.qos,
            "retain": message.retain, "response": message.topic in responses}


def made(topic: str, payload: bytes, content_type="application/json", qos=1, retain=False) -> dict:
    return {"topic": topic, "payload_base64": base64.b64encode(payload).decode(), "content_type": content_type,
            "payload_format": 1, "qos": qos, "retain": retain, "response": False}


def test_every_message_of_a_readers_life_fits_the_asyncapi_document(services, tmp_path):
    sys.path.insert(0, str(ROOT / "tests"))
    import ndef_card

    records = ndef_card.message([ndef_card.uri("https://www.home-assistant.io/tag/front-door"),
                                 ndef_card.text("door one")])
    sim = services.sim("--load", str(ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(records))))
    gateway = services.gateway([{"name": "door1", "port": sim.port, "baud": 115200}], extra=DISCOVERY)
    observer = services.client("observer")
    # QoS 2 and the retain flag as published: what arrives says the QoS and retain the gateway published with.
    observer.subscribe("#", qos=2, retain_as_published=True)
    observer.next("site-a/door1/status", where=lambda m: m.json == {"state": "online"})
    observer.next("homeassistant/binary_sensor/quelt_site-a_door1/config")

    # An arrival: the card leaves and comes back, with its NDEF records.
    sim.take_card()
    observer.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.left")
    observer.pending.clear()  # the arrival of the start among them
    sim.give_card()
    arrived = observer.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.arrived").json
    assert [r["type"] for r in arrived["params"]["ndef"]] == ["uri", "text"], arrived
    assert observer.next("site-a/door1/tag").payload == b"front-door"

    # Requests with a response topic: a call, a batch, an error, one naming another reader.
    client = services.client("client-a")
    requests = [
        {"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"block": 4, "count": 2}},
        [{"jsonrpc": "2.0", "id": "a", "method": "readers.list"},
         {"jsonrpc": "2.0", "id": "b", "method": "card.read", "params": {"block": 999}}],
        {"jsonrpc": "2.0", "id": 3, "method": "no.such.method"},
        {"jsonrpc": "2.0", "id": 4, "method": "card.scan", "params": {"reader": "door2"}},
    ]
    responses, correlations = set(), {}
    for request in requests:
        topic = f"replies/client-a/{uuid.uuid4().hex}"
        client.subscribe(topic)
        correlations[topic] = uuid.uuid4().bytes
        responses.add(topic)
        client.request("site-a/door1/request", request, response_topic=topic, correlation=correlations[topic])
        answer = observer.next(topic, timeout=20)
        assert answer.correlation == correlations[topic], answer
    # A set command, and Home Assistant starting again (its birth message).
    home = services.client("home-assistant")
    home.publish("site-a/door1/set", json.dumps({"method": "reader.beep", "params": {"p1": 0x5A}}).encode())
    home.publish("homeassistant/status", b"online")
    observer.pending.clear()
    observer.next("homeassistant/tag/quelt_site-a_door1/config", where=lambda m: m.payload != b"")

    # The reader goes away, then the gateway stops: offline, no card, the entities removed.
    sim.stop()
    observer.next("site-a/door1/event", timeout=30, where=lambda m: m.json["method"] == "reader.offline")
    assert gateway.stop() == 0
    observer.next("homeassistant/binary_sensor/quelt_site-a_door1/config", where=lambda m: m.payload == b"")
    observer.next("homeassistant/tag/quelt_site-a_door1/config", where=lambda m: m.payload == b"")
    time.sleep(0.5)

    with observer.lock:
        messages = [seen(m, responses) for m in observer.all]
    result = check(tmp_path, messages)
    assert result.returncode == 0, result.stdout + result.stderr
    counted = json.loads(result.stdout.strip().splitlines()[-1])
    assert set(counted) == EVERY_CHANNEL, counted
    assert sum(counted.values()) == len(messages)

    # The same check refuses what the document does not allow: each of these alone fails it.
    wrong = [
        made("site-a/door1/unknown", b"{}"),
        made("site-a/door1/status", b'{"state":"maybe"}', retain=True),
        made("site-a/door1/status", b'{"state":"online"}', retain=False),
        made("site-a/door1/availability", b'"online"', content_type="application/json", retain=True),
        made("site-a/door1/event", b'{"jsonrpc":"2.0","method":"card.left","params":{"reader":"door1"}}'),
        made("site-a/door1/event", b'{"jsonrpc":"2.0","id":1,"method":"reader.online","params":{"reader":"door1"}}'),
        made("site-a/door1/state", b'{"uid":"04a1b2c3","type":"x","atqa":"0400","sak":"08","since":"now"}',
             retain=True),
        made("site-a/door1/tag", b"front door", content_type="text/plain"),
        made("site-a/door1/event", b'{"jsonrpc":"2.0","method":"card.left","params":{"reader":"door1","uid":"04A1B2C3"}}',
             qos=0),
    ]
    for message in wrong:
        result = check(tmp_path, [message])
        assert result.returncode == 1 and json.loads(result.stdout.strip()) == {}, (message, result.stdout)
        assert message["topic"] in result.stderr, result.stderr
