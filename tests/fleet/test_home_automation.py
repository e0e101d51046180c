"""What a home-automation system finds of the gateway on a real Mosquitto with the docs' ACL: discovery configs,
the retained state and plain availability, the tag scanner's topic, the birth message, and the set topic an MQTT
3.1.1 client drives."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import paho.mqtt.client as mqtt
from conftest import PlainGateway, Sim

KEY = "A0A1A2A3A4A5"
TAG = "homeassistant/tag/quelt_site-a_door1/config"
SENSOR = "homeassistant/binary_sensor/quelt_site-a_door1/config"
DISCOVERY = {"home_assistant": {"discovery_prefix": "homeassistant"}}


def reader(name: str, sim) -> dict:
    return {"name": name, "port": sim.port, "baud": 115200}


class LoggingSim(Sim):
    """quelt-sim printing each request it serves into a file (a pipe would fill and stall it)."""

    def start(self) -> None:
        self.log = Path(self.port + f".{time.monotonic_ns()}.log")
        with open(self.log, "w") as stderr:
            self.process = subprocess.Popen([os.environ.get("QUELT_SIM", "quelt-sim"), "--link", self.port, "--log",
                                             *self.args],
                                            stdout=subprocess.PIPE, stderr=stderr, text=True)
        if not self.process.stdout.readline().strip():
            raise RuntimeError(f"quelt-sim did not start: {self.log.read_text()}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process.stdout.close()


def next_json(client, topic: str, where=lambda value: True, timeout: float = 10.0):
    message = client.next(topic, timeout=timeout, where=lambda m: m.topic == topic and where(
        json.loads(m.payload) if m.payload else None))
    return message, (json.loads(message.payload) if message.payload else None)


def test_discovery_state_and_availability_follow_the_reader_and_go_when_it_does(services):
    sim = services.sim("--card", "1k", "--uid", "04A1B2C3")
    gateway = services.gateway([reader("door1", sim)], extra=DISCOVERY)
    ha = services.client("home-assistant")
    ha.subscribe("homeassistant/#")
    ha.subscribe("site-a/door1/#")

    _, tag = next_json(ha, TAG)
    _, sensor = next_json(ha, SENSOR)
    assert tag["topic"] == "site-a/door1/tag"
    device = tag["device"]
    assert device == sensor["device"], "both entities are one device"
    assert device["identifiers"] == ["quelt_site-a_door1"] and "door1" in device["name"]
    assert device["model"] and device["sw_version"][0].isdigit(), device
    assert sensor["state_topic"] == "site-a/door1/state"
    # Available while the plain availability and the JSON status (the one the last will marks) both say online.
    assert sensor["availability_mode"] == "all"
    assert {a["topic"] for a in sensor["availability"]} == {"site-a/door1/availability", "site-a/door1/status"}

    availability = ha.next("site-a/door1/availability", where=lambda m: m.payload == b"online")
    assert availability.content_type == "text/plain"
    _, card = next_json(ha, "site-a/door1/state", where=lambda v: v is not None)
    assert (card["uid"], card["type"], card["atqa"], card["sak"]) == ("04A1B2C3", "MIFARE Classic 1K", "0400", "08")
    assert card["since"].endswith("Z")

    # A client that comes later finds the state and availability retained.
    later = services.client("observer")
    later.subscribe("site-a/door1/state")
    later.subscribe("site-a/door1/availability")
    retained = later.next("site-a/door1/state"), later.next("site-a/door1/availability")
    assert all(m.retain for m in retained) and retained[0].json == card and retained[1].payload == b"online"

    ha.pending.clear()  # what came before (the retained null of the start among it) is seen
    sim.take_card()
    next_json(ha, "site-a/door1/state", where=lambda v: v is None)
    sim.give_card()
    next_json(ha, "site-a/door1/state", where=lambda v: v is not None)
    assert ha.next("site-a/door1/tag").payload == b"04-A1-B2-C3"

    # Home Assistant restarts: its birth message has the configs sent again.
    ha.pending.clear()
    ha.publish("homeassistant/status", b"online")
    next_json(ha, TAG, where=lambda v: v is not None)
    next_json(ha, SENSOR, where=lambda v: v is not None)

    # The reader goes away with the gateway: offline, no card, its entities removed (empty retained configs).
    ha.pending.clear()
    assert gateway.stop() == 0
    ha.next("site-a/door1/availability", where=lambda m: m.payload == b"offline")
    next_json(ha, "site-a/door1/state", where=lambda v: v is None)
    for topic in (TAG, SENSOR):
        ha.next(topic, where=lambda m: m.payload == b"")
    fresh = services.client("observer-2")
    fresh.subscribe("homeassistant/#")
    time.sleep(1)
    assert not [m for m in fresh.all if m.payload], "no config stays retained once its reader is gone"


def test_a_killed_gateway_leaves_its_entities_unavailable_through_the_status_will(services):
    sim = services.sim("--card", "1k")
    gateway = services.gateway([reader("door1", sim)], extra=DISCOVERY)
    ha = services.client("home-assistant")
    ha.subscribe("site-a/door1/status")
    ha.subscribe("site-a/door1/availability")
    ha.next("site-a/door1/availability", where=lambda m: m.payload == b"online")
    ha.next("site-a/door1/status", where=lambda m: m.json["state"] == "online")
    gateway.kill()
    # The broker's will: the JSON status, which the discovered entities follow beside the plain availability.
    ha.next("site-a/door1/status", timeout=90, where=lambda m: m.json["state"] == "offline")


def test_the_set_topic_takes_led_and_beep_from_a_311_client_and_refuses_the_rest_logging_once(services, tmp_path):
    sim = LoggingSim(tmp_path / "logged", "--card", "1k")
    services.started.append(sim)
    gateway = services.gateway([reader("door1", sim)], extra=DISCOVERY)
    observer = services.client("observer")
    observer.subscribe("#")
    observer.next("site-a/door1/availability", where=lambda m: m.payload == b"online")
    client = services.client("home-assistant", protocol=mqtt.MQTTv311)

    refused = [
        {"method": "card.write", "params": {"block": 4, "data": "11" * 16, "key": KEY}},
        {"method": "card.dump", "params": {"keys": [KEY]}},
        [{"method": "reader.beep", "params": {"p1": 0x4D}}],
        "not json",
    ]
    for payload in refused:
        client.publish("site-a/door1/set", payload.encode() if isinstance(payload, str) else json.dumps(payload))
    client.publish("site-a/door1/set", json.dumps({"method": "reader.beep", "params": {"p1": 0x5A}}))
    client.publish("site-a/door1/set", json.dumps({"method": "reader.led", "params": {"p1": 0x03, "p2": 0x01}}))

    def served() -> str:
        return sim.log.read_text()

    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not ("2C 5A" in served() and "2B 03 01" in served()):
        time.sleep(0.1)
    served = served()
    assert "> 02 00 02 2C 5A" in served and "> 02 00 03 2B 03 01" in served, "the beep and the LED ran"
    # Nothing refused reached the reader: no write frame, no beep of the batch.
    assert "2C 4D" not in served
    log = gateway.stderr()
    assert log.count("site-a/door1/set was refused") == 1, log
    assert "card.write" in log and KEY not in log
    # Nothing answered on the broker for a set, and no key there but in what the client itself sent.
    time.sleep(0.5)
    assert not [m for m in observer.all if KEY in m.payload.decode(errors="replace") and not m.topic.endswith("/set")]


def test_the_command_line_turns_discovery_on_and_refuses_it_without_a_broker(services, broker, tmp_path):
    sim = services.sim("--card", "1k")
    config = tmp_path / "cli.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": [reader("door1", sim)], "poll_ms": 50,
                                  "mqtt": {"url": broker.url("gateway-a"), "prefix": "site-a",
                                           "password_file": str(broker.password_file("gateway-a"))}}))
    services.started.append(PlainGateway(tmp_path, "--config", str(config), "--ha-discovery"))
    observer = services.client("observer")
    observer.subscribe("homeassistant/#")
    next_json(observer, TAG)
    refused = PlainGateway(tmp_path, "--listen", "127.0.0.1:0", "--reader", f"x={sim.port}", "--ha-discovery",
                           expect_start=False)
    services.started.append(refused)
    assert refused.wait() == 2 and "needs a broker" in refused.stderr()


def test_the_tag_topic_carries_the_id_of_a_home_automation_tag_uri_else_the_uid(services, tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import ndef_card

    tagged = ndef_card.message([ndef_card.text("front door"),
                                ndef_card.uri("https://www.home-assistant.io/tag/front-door-7")])
    phone = services.sim("--load", str(ndef_card.write_eml(tmp_path / "tagged.eml",
                                                           ndef_card.card_blocks(tagged, uid="0A0B0C0D"))))
    blank = services.sim("--card", "1k", "--uid", "11223344")
    services.gateway([reader("door1", phone), reader("door2", blank)], extra=DISCOVERY)
    ha = services.client("home-assistant")
    ha.subscribe("site-a/+/tag")
    ha.subscribe("site-a/+/availability")
    for name in ("door1", "door2"):
        ha.next(f"site-a/{name}/availability", where=lambda m: m.payload == b"online")
    time.sleep(1)  # the cards of the start, whose arrivals may or may not come after the subscriptions
    for sim, name, expected in ((phone, "door1", b"front-door-7"), (blank, "door2", b"11-22-33-44")):
        while not ha.messages.empty():
            ha.messages.get()
        ha.pending.clear()
        sim.take_card()
        time.sleep(0.3)
        sim.give_card()
        assert ha.next(f"site-a/{name}/tag", timeout=20).payload == expected, name


def test_a_reload_removes_a_removed_readers_entities_and_discovers_an_added_one(services):
    # The docs' ACL names the readers door1 and door2: one removed, one added.
    removed, added = (services.sim("--card", "1k", "--uid", uid) for uid in ("04A1B2C3", "11223344"))
    gateway = services.gateway([reader("door1", removed)], extra=DISCOVERY)
    ha = services.client("home-assistant")
    ha.subscribe("homeassistant/#")
    ha.subscribe("site-a/+/availability")
    ha.subscribe("site-a/+/state")
    next_json(ha, TAG, where=lambda v: v is not None)
    ha.next("site-a/door1/availability", where=lambda m: m.payload == b"online")

    config = next(arg for arg in gateway.process.args if arg.endswith(".json"))
    settings = json.loads(Path(config).read_text())
    # No NDEF read on arrival: the card is in the field at its first poll, before the reader is on the broker.
    settings["readers"] = [{**reader("door2", added), "ndef_on_arrival": False}]
    # Discovery's settings need a restart (they ride on the broker's connections): logged, and kept.
    settings["home_assistant"] = {"discovery_prefix": "elsewhere"}
    Path(config).write_text(json.dumps(settings))
    ha.pending.clear()
    gateway.process.send_signal(signal.SIGHUP)

    # The removed reader: its entities removed, offline, no card.
    for topic in (TAG, SENSOR):
        ha.next(topic, timeout=20, where=lambda m: m.payload == b"")
    ha.next("site-a/door1/availability", where=lambda m: m.payload == b"offline")
    next_json(ha, "site-a/door1/state", where=lambda v: v is None)
    # The added one: discovered, online, its card in the field.
    _, tag = next_json(ha, "homeassistant/tag/quelt_site-a_door2/config", where=lambda v: v is not None)
    assert tag["topic"] == "site-a/door2/tag"
    next_json(ha, "homeassistant/binary_sensor/quelt_site-a_door2/config", where=lambda v: v is not None)
    ha.next("site-a/door2/availability", where=lambda m: m.payload == b"online")

    # What a client that comes now finds retained: the added reader, with its card; the removed one offline.
    later = services.client("observer")
    later.subscribe("homeassistant/#")
    later.subscribe("site-a/+/state")
    later.subscribe("site-a/+/availability")
    time.sleep(1)
    retained = {m.topic: m.payload for m in later.all if m.retain}
    configs = {topic for topic, payload in retained.items() if topic.startswith("homeassistant/") and payload}
    assert configs == {f"homeassistant/{kind}/quelt_site-a_{name}/config"
                       for kind in ("tag", "binary_sensor") for name in ("door2",)}, retained
    assert json.loads(retained["site-a/door2/state"])["uid"] == "11223344", retained
    assert retained["site-a/door2/availability"] == b"online"
    assert retained["site-a/door1/availability"] == b"offline"
    assert json.loads(retained["site-a/door1/state"]) is None
    assert "reload refused" not in gateway.stderr()
    assert [line for line in gateway.stderr().splitlines()
            if "warning: a reload does not change home_assistant: restart the service" in line], gateway.stderr()
