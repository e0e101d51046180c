"""The gateway on a real Mosquitto: retained status and last will, events, MQTT 5 requests, the ACL, a broker that
restarts under load, and no key on the broker."""

import asyncio
import base64
import json
import random
import sys
import time
import uuid
from pathlib import Path

import pytest
import websockets
from conftest import USERS
from mqtt_client import Client

KEY = "A0A1A2A3A4A5"  # a key that must never be seen on the broker but in the requests that carry it


def reader(name: str, sim) -> dict:
    return {"name": name, "port": sim.port, "baud": 115200}


def status_of(client, topic: str, timeout: float = 10.0) -> dict:
    return client.next(topic, timeout=timeout).json


def assert_json(message) -> None:
    """What the gateway publishes says it is JSON in UTF-8."""
    assert (message.content_type, message.payload_format) == ("application/json", 1), message


def wait_for_state(client, topic: str, state: str, timeout: float = 10.0):
    """The next status message on `topic` that says `state`."""
    message = client.next(topic, timeout=timeout, where=lambda m: m.json.get("state") == state)
    assert_json(message)
    return message


def call(client, topic: str, method: str, params: dict, timeout: float = 10.0, replies: str = "replies/client-a"):
    """A JSON-RPC request over MQTT 5, answered on a topic of its own under `replies`; returns the answer."""
    reply_topic = f"{replies}/{uuid.uuid4().hex}"
    client.subscribe(reply_topic)
    correlation = uuid.uuid4().bytes
    request_id = uuid.uuid4().int % 1000000
    client.request(topic, {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params},
                   response_topic=reply_topic, correlation=correlation)
    message = client.next(reply_topic, timeout=timeout)
    assert message.correlation == correlation, "the answer must carry the request's correlation data"
    assert_json(message)
    answer = message.json
    assert answer["id"] == request_id
    return answer


def test_status_is_retained_and_the_will_marks_a_killed_gateway_offline(services):
    sim = services.sim("--card", "1k")
    gateway = services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("site-a/door1/status")
    online = wait_for_state(observer, "site-a/door1/status", "online")
    # A client that comes later finds the status waiting for it.
    late = services.client("observer-2")
    late.subscribe("site-a/door1/status")
    retained = late.next("site-a/door1/status")
    assert retained.retain and retained.json == {"state": "online"}, retained
    assert_json(retained)
    assert online.json == {"state": "online"}

    gateway.kill()
    offline = wait_for_state(observer, "site-a/door1/status", "offline", timeout=10)
    assert offline.json == {"state": "offline"}
    after = services.client("observer-3")
    after.subscribe("site-a/door1/status")
    assert after.next("site-a/door1/status").json == {"state": "offline"}


def test_a_gateway_that_stops_says_offline_itself(services):
    sim = services.sim("--card", "1k")
    gateway = services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("site-a/door1/status")
    wait_for_state(observer, "site-a/door1/status", "online")
    gateway.stop()
    wait_for_state(observer, "site-a/door1/status", "offline")
    late = services.client("observer-2")
    late.subscribe("site-a/door1/status")
    assert late.next("site-a/door1/status").json == {"state": "offline"}


def test_card_events_and_reader_state_reach_the_event_topic(services):
    sim = services.sim("--card", "1k", "--uid", "11223344")
    services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("site-a/door1/event")
    observer.subscribe("site-a/door1/status")
    wait_for_state(observer, "site-a/door1/status", "online")
    sim.take_card()
    left_message = observer.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.left")
    assert_json(left_message)
    left = left_message.json
    assert left["params"]["reader"] == "door1" and "id" not in left
    sim.give_card()
    arrived = observer.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.arrived").json
    assert arrived["params"] == {"reader": "door1", "uid": "11223344", "atqa": "0400", "sak": "08",
                                 "type": "MIFARE Classic 1K"}
    assert arrived["jsonrpc"] == "2.0"


def test_a_request_is_answered_on_its_response_topic_with_its_correlation_data(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")

    written = call(client, "site-a/door1/request", "card.write",
                   {"block": 4, "data": "00112233445566778899AABBCCDDEEFF"})
    assert written["result"] == {"written": 1}, written
    read = call(client, "site-a/door1/request", "card.read", {"block": 4, "count": 2})
    assert read["result"]["blocks"] == ["00112233445566778899AABBCCDDEEFF", "0" * 32], read
    # The topic names the reader: a call through it cannot reach another one.
    other = call(client, "site-a/door1/request", "card.read", {"reader": "door2", "block": 4})
    assert other["error"]["code"] == -32602, other
    unknown = call(client, "site-a/door1/request", "card.nothing", {})
    assert unknown["error"]["code"] == -32601


def test_a_call_bound_to_a_card_by_uid_and_the_websockets_event_choice_over_mqtt(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")

    data = "00112233445566778899AABBCCDDEEFF"
    other = call(client, "site-a/door1/request", "card.write", {"block": 4, "data": data, "uid": "01020304"})
    assert other["error"]["code"] == -32001, other
    assert other["error"]["data"] == {"reader": "door1", "expected": "01020304", "found": "DEADBEEF"}
    assert call(client, "site-a/door1/request", "card.read", {"block": 4})["result"]["blocks"] == ["0" * 32]
    written = call(client, "site-a/door1/request", "card.write", {"block": 4, "data": data, "uid": "deadbeef"})
    assert written["result"] == {"written": 1}, written
    chosen = call(client, "site-a/door1/request", "rpc.on", ["card.arrived"])
    assert chosen["error"]["code"] == -32601, chosen


def test_without_a_response_topic_only_notification_style_calls_run(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")

    with_id = {"jsonrpc": "2.0", "id": 1, "method": "card.write",
               "params": {"block": 5, "data": "11" * 16}}
    client.request("site-a/door1/request", with_id)
    notification = {"jsonrpc": "2.0", "method": "card.write", "params": {"block": 6, "data": "22" * 16}}
    client.request("site-a/door1/request", notification)
    deadline = time.monotonic() + 10
    while True:
        blocks = call(client, "site-a/door1/request", "card.read", {"block": 4, "count": 3})["result"]["blocks"]
        if blocks[2] == "22" * 16 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert blocks[2] == "22" * 16, "a notification-style call is carried out"
    assert blocks[1] == "00" * 16, "a call with an id and no response topic is not: nobody could hear its answer"


def ws_call(gateway, method: str, params: dict) -> dict:
    """One JSON-RPC call over the gateway's WebSocket."""

    async def run():
        async with websockets.connect(gateway.api) as ws:
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))
            while True:
                answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if answer.get("id") == 1:
                    return answer

    return asyncio.run(run())


def test_the_acl_keeps_a_client_to_its_own_site(services):
    sim_a = services.sim("--card", "1k")
    sim_b = services.sim("--card", "1k")
    services.gateway([reader("door1", sim_a)], user="gateway-a", prefix="site-a")
    gateway_b = services.gateway([reader("door1", sim_b)], user="gateway-b", prefix="site-b")
    observer = services.client("observer")
    observer.subscribe("site-b/door1/status")
    wait_for_state(observer, "site-b/door1/status", "online")
    client = services.client("client-a")
    for block in (4, 5):
        client.request(f"site-{'b' if block == 4 else 'a'}/door1/request",
                       {"jsonrpc": "2.0", "method": "card.write", "params": {"block": block, "data": "EE" * 16}})
    # Site a's write is carried out.
    deadline = time.monotonic() + 10
    while call(client, "site-a/door1/request", "card.read", {"block": 5})["result"]["blocks"] != ["EE" * 16]:
        assert time.monotonic() < deadline, "the client's own site never carried out its write"
        time.sleep(0.1)
    # Site b's is not: a read that site b's own client sends after it (the broker took client-a's write first)
    # runs after it would have, and finds the block as it was.
    site_b = services.client("client-b")
    read = call(site_b, "site-b/door1/request", "card.read", {"block": 4}, replies="replies/client-b")
    assert read["result"]["blocks"] == ["00" * 16]
    assert ws_call(gateway_b, "card.read", {"reader": "door1", "block": 4})["result"]["blocks"] == ["00" * 16]


def test_no_key_reaches_the_broker_but_in_requests(services, tmp_path):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("#")
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    # Sector 1 gets KEY as key A and key B, then every keyed call and a dump with it.
    trailer = KEY + "78778869" + KEY  # data blocks: read with A or B, write with B
    assert "result" in call(client, "site-a/door1/request", "card.write", {"block": 7, "data": trailer})
    assert "result" in call(client, "site-a/door1/request", "card.read", {"block": 4, "key": KEY})
    assert "error" in call(client, "site-a/door1/request", "card.read", {"block": 4, "key": "FFFFFFFFFFFF"})
    assert "result" in call(client, "site-a/door1/request", "card.write",
                            {"block": 5, "data": "33" * 16, "key": KEY, "key_type": "B"})
    dump = call(client, "site-a/door1/request", "card.dump", {"keys": ["FFFFFFFFFFFF", KEY]}, timeout=30)
    # The dump comes whole, its trailers as a card reads them and no key claimed.
    assert dump["result"]["blocks"]["7"] == "000000000000" + "78778869" + "000000000000", dump
    assert dump["result"]["blocks"]["5"] == "33" * 16
    assert dump["result"]["SectorKeys"]["1"]["KeyA"] is None and dump["result"]["SectorKeys"]["0"]["KeyB"] is None
    # The card shows key B in the trailer where the access bits let it (here: key B readable with key A).
    readable = KEY + "FF078069" + KEY
    assert "result" in call(client, "site-a/door1/request", "card.write", {"block": 11, "data": readable})
    trailer = call(client, "site-a/door1/request", "card.read", {"block": 8, "count": 4, "key": KEY})
    assert trailer["result"]["blocks"][3] == "000000000000" + "FF078069" + "000000000000", trailer
    sim.take_card()
    sim.give_card()
    # The observer has everything before an answer it sees last: the broker keeps one publisher's order.
    marker = call(client, "site-a/door1/request", "readers.list", {})
    assert [(r["name"], r["online"]) for r in marker["result"]] == [("door1", True)], marker
    deadline = time.monotonic() + 10
    while not any(m.topic.startswith("replies/") and m.json.get("id") == marker["id"] for m in list(observer.all)):
        assert time.monotonic() < deadline, "the observer never saw the last answer"
        time.sleep(0.05)
    seen = [m for m in observer.all if not m.topic.endswith("/request")]
    assert any(m.topic.startswith("replies/") for m in seen) and any(m.topic.endswith("/event") for m in seen)
    for m in seen:
        assert KEY.encode() not in m.payload.upper(), f"a key on the broker: {m}"


def test_a_broker_restarting_under_load_stalls_neither_readers_nor_websockets(services, broker):
    sim = services.sim("--card", "1k")
    gateway = services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("site-a/door1/status")
    wait_for_state(observer, "site-a/door1/status", "online")

    async def while_the_broker_is_away():
        async with websockets.connect(gateway.api) as ws:
            broker.stop()
            events = []
            started = time.monotonic()
            for _ in range(5):
                sim.take_card()
                events.append(json.loads(await asyncio.wait_for(ws.recv(), 3)))
                sim.give_card()
                events.append(json.loads(await asyncio.wait_for(ws.recv(), 3)))
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "card.read",
                                      "params": {"reader": "door1", "block": 4}}))
            while True:
                answer = json.loads(await asyncio.wait_for(ws.recv(), 3))
                if answer.get("id") == 1:
                    break
            return events, answer, time.monotonic() - started

    events, answer, elapsed = asyncio.run(while_the_broker_is_away())
    assert [e["method"] for e in events] == ["card.left", "card.arrived"] * 5
    assert answer["result"]["blocks"] == ["00" * 16]
    assert elapsed < 10, f"the WebSocket side took {elapsed:.1f} s with the broker away"

    broker.start()
    back = services.client("observer-2")
    back.subscribe("site-a/door1/event")
    back.subscribe("site-a/door1/status")
    assert wait_for_state(back, "site-a/door1/status", "online", timeout=60).json == {"state": "online"}
    missed = back.next("site-a/door1/event", timeout=30,
                       where=lambda m: m.json["method"] == "events.missed").json
    assert missed["params"]["reader"] == "door1" and missed["params"]["count"] >= 10, missed
    # And the events flow again.
    sim.take_card()
    assert back.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.left")


def test_readers_on_one_line_share_its_port(services):
    sim = services.sim("--bus", "1,2=11223344", "--card", "1k")
    services.gateway([{"name": "door1", "port": sim.port, "address": 1},
                      {"name": "door2", "port": sim.port, "address": 2}])
    observer = services.client("observer")
    observer.subscribe("site-a/+/event")
    observer.subscribe("site-a/+/status")
    for name in ("door1", "door2"):
        wait_for_state(observer, f"site-a/{name}/status", "online")
    client = services.client("client-a")
    scans = {name: call(client, f"site-a/{name}/request", "card.scan", {})["result"]["uid"]
             for name in ("door1", "door2")}
    assert scans == {"door1": "DEADBE01", "door2": "11223344"}
    # On a reader's topic, readers.list lists that reader, its card with it.
    for name, uid in scans.items():
        listed = call(client, f"site-a/{name}/request", "readers.list", {})["result"]
        assert [(r["name"], r["online"], r["card"]["uid"]) for r in listed] == [(name, True, uid)], listed
    sim.take_card()
    left = {observer.next("/event", where=lambda m: m.json["method"] == "card.left").json["params"]["reader"]
            for _ in range(2)}
    assert left == {"door1", "door2"}


def test_a_broker_over_tls_is_reached_with_the_configured_ca_and_refused_without_it(tmp_path):
    from broker import Broker
    from conftest import ACL, LISTENER_OPTIONS, USERS, Gateway, Sim
    from mqtt_client import Client

    broker = Broker(tmp_path, USERS, ACL, tls=True, listener_options=LISTENER_OPTIONS)
    sims = [Sim(tmp_path / "reader0", "--card", "1k"), Sim(tmp_path / "reader1", "--card", "1k")]
    started = list(sims)
    try:
        observer = Client(broker.port, "observer", USERS["observer"])
        observer.subscribe("+/door1/status")
        password = str(broker.password_file("gateway-a"))
        untrusted = Gateway(tmp_path, [reader("door1", sims[0])],
                            {"url": broker.url("gateway-a", tls=True), "prefix": "site-b",
                             "password_file": password})
        started.append(untrusted)
        trusted = Gateway(tmp_path, [reader("door1", sims[1])],
                          {"url": broker.url("gateway-a", tls=True), "prefix": "site-a", "password_file": password,
                           "ca_file": str(broker.ca)})
        started.append(trusted)
        # Without the CA the broker's certificate is not trusted, and that gateway never gets in.
        assert wait_for_state(observer, "site-a/door1/status", "online").json == {"state": "online"}
        time.sleep(2)
        assert not [m for m in observer.all if m.topic.startswith("site-b/")]
        deadline = time.monotonic() + 10
        while "certificate verify failed" not in untrusted.stderr():
            assert time.monotonic() < deadline, untrusted.stderr()
            time.sleep(0.1)
        observer.close()
    finally:
        for item in reversed(started):
            item.stop()
        broker.stop()


def test_a_deeply_nested_request_is_refused_and_the_gateway_serves_on(services):
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    sim = services.sim("--card", "1k")
    gateway = services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    deep = 100_000
    nested = "[" * deep + "]" * deep
    # Every place a request can nest: the whole message, the id, the params, a call of a batch; and unclosed.
    cases = [(nested, -32600),
             ('{"jsonrpc": "2.0", "id": ' + nested + ', "method": "card.scan"}', -32600),
             ('{"jsonrpc": "2.0", "id": 3, "method": "card.read", "params": {"block": 4, "x": ' + nested + "}}",
              -32600),
             ('[{"jsonrpc": "2.0", "id": 3, "method": "card.scan", "params": ' + nested + "}]", -32600),
             ("[" * deep, -32700)]
    for payload, code in cases:
        reply_topic = f"replies/client-a/{uuid.uuid4().hex}"
        client.subscribe(reply_topic)
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = reply_topic
        props.CorrelationData = b"deep"
        client.client.publish("site-a/door1/request", payload, qos=1, properties=props).wait_for_publish(10)
        answer = client.next(reply_topic, timeout=20).json
        assert answer["error"]["code"] == code and answer["id"] is None, (payload[:60], answer)
        assert call(client, "site-a/door1/request", "card.scan", {})["result"]["uid"] == "DEADBEEF"
    assert gateway.process.poll() is None, "the gateway is still running"


def test_answers_go_only_to_response_topics_the_gateway_allows(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("#")
    client = services.client("client-a")
    wait_for_state(observer, "site-a/door1/status", "online")
    observer.next("site-a/door1/event", where=lambda m: m.json["method"] == "card.arrived")
    started = len(observer.all)
    # Each a write with an id: carried out only where its answer may go.
    refused = ["site-a/door1/status", "site-a/door1/event", "site-a", "elsewhere/client-a/x", "repliesx/y",
               "$SYS/broker/x"]
    for n, topic in enumerate(refused):
        client.request("site-a/door1/request", {"jsonrpc": "2.0", "id": n, "method": "card.write",
                                                "params": {"block": 4, "data": f"{n + 1:02X}" * 16}},
                       response_topic=topic, correlation=b"forged-%d" % n)
    # An answer the reader's connection publishes after those would have: the broker keeps its order.
    marker = call(client, "site-a/door1/request", "card.read", {"block": 4})
    assert marker["result"]["blocks"] == ["00" * 16], "a request whose answer may not go out is not carried out"
    deadline = time.monotonic() + 10
    while not any(m.correlation and m.topic.startswith("replies/client-a/") for m in list(observer.all)):
        assert time.monotonic() < deadline, "the observer never saw the answer"
        time.sleep(0.05)
    forged = [m for m in observer.all if m.correlation and m.correlation.startswith(b"forged")
              and not m.topic.endswith("/request")]
    assert forged == []
    after = observer.all[started:]
    assert not [m for m in after if m.topic in ("site-a/door1/status", "site-a/door1/event")], after


def test_each_user_reads_only_its_own_replies(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    services.gateway([reader("door1", services.sim("--card", "1k"))], user="gateway-b", prefix="site-b")
    client_a = services.client("client-a")
    client_b = services.client("client-b")
    client_a.subscribe("replies/client-b/#")  # the broker's ACL says no: nothing arrives
    client_a.subscribe("site-a/door1/status")
    wait_for_state(client_a, "site-a/door1/status", "online")
    client_b.subscribe("site-b/door1/status")
    wait_for_state(client_b, "site-b/door1/status", "online")
    answer = call(client_b, "site-b/door1/request", "card.read", {"block": 4}, replies="replies/client-b")
    assert answer["result"]["blocks"] == ["00" * 16]
    # Client a's own answer comes after client b's would have reached it.
    call(client_a, "site-a/door1/request", "card.read", {"block": 4})
    assert not [m for m in client_a.all if m.topic.startswith("replies/client-b/")]


def test_response_topic_filters_are_checked_at_start(services):
    sim = services.sim("--card", "1k")
    for filters in (["#"], ["+/x/#"], ["$SYS/#"], ["replies/#/x"], ["replies/a+/#"], ["replies//x"], []):
        gateway = services.gateway([reader("door1", sim)], response_topics=filters, expect_start=False)
        assert gateway.wait() != 0, filters
        assert "response_topics" in gateway.stderr(), gateway.stderr()
    observer = services.client("observer")
    observer.subscribe("site-a/door1/status")
    services.gateway([reader("door1", sim)], response_topics=["replies/#", "answers/+/quelt/#"])
    wait_for_state(observer, "site-a/door1/status", "online")


def test_no_other_user_takes_a_readers_connection_over(services, broker):
    sim = services.sim("--bus", "1,2", "--card", "1k")
    gateway = services.gateway([{"name": "door1", "port": sim.port, "address": 1},
                                {"name": "door2", "port": sim.port, "address": 2}])
    observer = services.client("observer")
    observer.subscribe("site-a/+/status")
    for name in ("door1", "door2"):
        wait_for_state(observer, f"site-a/{name}/status", "online")
    started = len(observer.all)
    client = services.client("client-a")
    # A client of another site connects again and again with the client ids the readers' connections have or
    # had: the broker gives it its own user's id, and disconnects nobody.
    for n in range(10):
        taken = ["gateway-a/door1", "quelt/site-a/door1", "gateway-a/door2", "quelt/site-a/door2"][n % 4]
        intruder = Client(broker.port, "client-b", USERS["client-b"], client_id=taken)
        name = "door1" if "door1" in taken else "door2"
        answer = call(client, f"site-a/{name}/request", "card.read", {"block": 4})
        assert answer["result"]["blocks"] == ["00" * 16], answer
        intruder.close()
        time.sleep(0.2)
    offline = [m for m in observer.all[started:] if m.json != {"state": "online"}]
    assert offline == []
    assert "lost" not in gateway.stderr(), gateway.stderr()


def test_a_batch_with_repeated_ids_is_answered_call_by_call_without_keys(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("replies/#")
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    readable = KEY + "FF078069" + KEY  # key B readable with key A: the card shows it in the trailer
    assert "result" in call(client, "site-a/door1/request", "card.write", {"block": 11, "data": readable})
    reply_topic = f"replies/client-a/{uuid.uuid4().hex}"
    client.subscribe(reply_topic)
    for request_id in (7, "7", None):
        batch = [{"jsonrpc": "2.0", "id": request_id, "method": "card.read", "params": {"block": 11, "key": KEY}},
                 {"jsonrpc": "2.0", "id": request_id, "method": "card.read",
                  "params": {"block": 8, "count": 4, "key": KEY}},
                 {"jsonrpc": "2.0", "id": request_id, "method": "card.read", "params": {"block": 4}}]
        correlation = uuid.uuid4().bytes
        client.request("site-a/door1/request", batch, response_topic=reply_topic, correlation=correlation)
        message = client.next(reply_topic, where=lambda m: m.correlation == correlation)
        assert_json(message)
        assert KEY.encode() not in message.payload.upper(), message
        answers = message.json
        assert len(answers) == 3 and all(a["id"] == request_id for a in answers), answers
        blocks = sorted(a["result"]["blocks"] for a in answers)
        masked = "000000000000FF078069000000000000"
        assert blocks == sorted([[masked], ["00" * 16] * 3 + [masked], ["00" * 16]]), blocks
    assert not [m for m in observer.all if KEY.encode() in m.payload.upper()]


def test_a_password_file_others_may_read_or_that_never_ends_is_refused_at_once(services, broker, tmp_path):
    import os
    from conftest import Gateway

    sim = services.sim("--card", "1k")
    readable = broker.password_file("gateway-a")
    readable.chmod(0o644)
    fifo = tmp_path / "password.fifo"
    os.mkfifo(fifo, 0o600)
    for path, message in [(readable, f"the password file: permissions 0644 for '{readable}' are too open"),
                          (fifo, f"the password file: {fifo}: not a regular file"),
                          ("/dev/zero", "the password file: /dev/zero: not a regular file")]:
        gateway = Gateway(tmp_path, [reader("door1", sim)],
                          {"url": broker.url("gateway-a"), "prefix": "site-a", "password_file": str(path)},
                          expect_start=False)
        services.started.append(gateway)
        assert gateway.wait(timeout=20) == 2, gateway.stderr()
        assert message in gateway.stderr(), gateway.stderr()


def assert_no_secret_beside_requests(client, observer, secrets: list) -> None:
    """Once the observer has seen the answer to a last call, no message it saw but a request holds a secret (the
    key upper-cased, as hex is sent either way)."""
    marker = call(client, "site-a/door1/request", "readers.list", {})
    assert [(r["name"], r["online"]) for r in marker["result"]] == [("door1", True)], marker
    deadline = time.monotonic() + 10
    while not any(m.topic.startswith("replies/") and m.json.get("id") == marker["id"] for m in list(observer.all)):
        assert time.monotonic() < deadline, "the observer never saw the last answer"
        time.sleep(0.05)
    for m in observer.all:
        if not m.topic.endswith("/request"):
            for secret in secrets:
                assert secret.upper() not in m.payload.upper(), f"a secret on the broker: {m}"


def test_key_search_and_restore_over_mqtt_answer_without_keys(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    observer = services.client("observer")
    observer.subscribe("#")
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    assert "result" in call(client, "site-a/door1/request", "card.write", {"block": 7, "data": KEY + "FF078069" + KEY})
    found = call(client, "site-a/door1/request", "card.keys", {"dictionary": ["FFFFFFFFFFFF", KEY]}, timeout=30)
    # Which sectors opened, but not with which key.
    assert found["result"]["sectors_open"] == list(range(16)) and found["result"]["cancelled"] is False, found
    assert all(keys == {"KeyA": None, "KeyB": None} for keys in found["result"]["SectorKeys"].values()), found
    image = call(client, "site-a/door1/request", "card.dump", {"keys": ["FFFFFFFFFFFF", KEY]}, timeout=30)["result"]
    image["blocks"]["4"] = "44" * 16
    plan = call(client, "site-a/door1/request", "card.restore",
                {"image": image, "dry_run": True, "keys": ["FFFFFFFFFFFF", KEY]}, timeout=30)
    assert {e["block"]: e["action"] for e in plan["result"]["plan"]}[4] == "write", plan
    restored = call(client, "site-a/door1/request", "card.restore",
                    {"image": image, "keys": ["FFFFFFFFFFFF", KEY]}, timeout=30)
    assert restored["result"]["written"] >= 1, restored
    assert call(client, "site-a/door1/request", "card.read", {"block": 4, "key": KEY})["result"]["blocks"] == [
        "44" * 16]
    assert_no_secret_beside_requests(client, observer, [KEY.encode()])


def test_a_cancel_over_mqtt_stops_the_searches_asked_for_with_its_own_response_topic(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    # Sector 15 opens to none of the 4001 keys: the search goes on long there.
    assert "result" in call(client, "site-a/door1/request", "card.write", {"block": 63, "data": KEY + "FF078069" + KEY})
    search_topic = f"replies/client-a/{uuid.uuid4().hex}"
    client.subscribe(search_topic)
    rng = random.Random(5)
    dictionary = ["FFFFFFFFFFFF"] + [f"{rng.getrandbits(48):012X}" for _ in range(4000)]
    client.request("site-a/door1/request",
                   {"jsonrpc": "2.0", "id": "search", "method": "card.keys", "params": {"dictionary": dictionary}},
                   response_topic=search_topic, correlation=b"search")
    # Another response topic, even the same user's, is another caller: its cancel finds nothing.
    assert call(client, "site-a/door1/request", "card.cancel", {})["result"] == {"cancelled": 0}
    client.request("site-a/door1/request", {"jsonrpc": "2.0", "id": "cancel", "method": "card.cancel", "params": {}},
                   response_topic=search_topic, correlation=b"cancel")
    answers = {}
    while len(answers) < 2:
        message = client.next(search_topic, timeout=60)
        answers[message.json["id"]] = message.json
    assert answers["cancel"]["result"] == {"cancelled": 1}, answers["cancel"]
    found = answers["search"]["result"]
    assert found["cancelled"] is True and found["keys_tried"] < 4001, found
    assert 15 not in found["sectors_open"], found
    assert all(keys == {"KeyA": None, "KeyB": None} for keys in found["SectorKeys"].values()), found


def arrival_after_leaving(observer, sim, topic: str, timeout: float = 10.0) -> dict:
    """The card of `sim` taken out and given back: the card.arrived published on `topic` after its card.left."""
    sim.take_card()
    left = observer.next(topic, where=lambda m: m.json["method"] == "card.left")
    sim.give_card()
    deadline = time.monotonic() + timeout
    while True:
        seen = list(observer.all)
        later = seen[next(i for i, m in enumerate(seen) if m is left) + 1:]
        for m in later:
            if m.topic.endswith(topic) and m.json["method"] == "card.arrived":
                return m.json
        assert time.monotonic() < deadline, "no arrival after the card left"
        time.sleep(0.05)


def test_ndef_over_mqtt_its_records_with_the_arrival_and_the_issuers_key_b_only_in_requests(services, tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import ndef_card

    message = ndef_card.message([ndef_card.uri("https://www.home-assistant.io/tag/front-door")])
    phone = services.sim("--load", str(ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(message))))
    blank = services.sim("--card", "1k", "--uid", "11223344")
    services.gateway([reader("door1", phone), reader("door2", blank)])
    observer = services.client("observer")
    observer.subscribe("#")
    client = services.client("client-a")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")

    arrived = arrival_after_leaving(observer, phone, "site-a/door1/event")
    assert arrived["params"]["ndef"] == [{"type": "uri", "uri": "https://www.home-assistant.io/tag/front-door"}]
    read = call(client, "site-a/door1/request", "card.ndef.read", {})
    assert read["result"]["records"] == arrived["params"]["ndef"], read

    key_b = ndef_card.ISSUER_KEY_B.hex().upper()
    formatted = call(client, "site-a/door2/request", "card.ndef.format", {"key_b": key_b, "sectors": [1]})
    assert "result" in formatted, formatted
    text = [{"type": "text", "text": "over MQTT", "lang": "en", "encoding": "utf-8"}]
    assert "result" in call(client, "site-a/door2/request", "card.ndef.write", {"records": text})
    assert call(client, "site-a/door2/request", "card.ndef.read", {})["result"]["records"] == text
    refused = call(client, "site-a/door2/request", "card.ndef.lock", {"key_b": key_b})
    assert refused["error"]["code"] == -32602, refused
    arrived = arrival_after_leaving(observer, blank, "site-a/door2/event")
    assert arrived["params"]["ndef"] == text

    marker = call(client, "site-a/door1/request", "readers.list", {})
    deadline = time.monotonic() + 10
    while not any(m.topic.startswith("replies/") and m.json.get("id") == marker["id"] for m in list(observer.all)):
        assert time.monotonic() < deadline, "the observer never saw the last answer"
        time.sleep(0.05)
    for m in observer.all:
        if not m.topic.endswith("/request"):
            assert key_b.encode() not in m.payload.upper(), f"a key on the broker: {m}"


def test_the_dump_files_calls_are_refused_over_mqtt_since_their_answers_hold_keys(services):
    sim = services.sim("--card", "1k")
    services.gateway([reader("door1", sim)])
    client = services.client("client-a")
    observer = services.client("observer")
    observer.subscribe("#")
    client.subscribe("site-a/door1/status")
    wait_for_state(client, "site-a/door1/status", "online")
    trailer = KEY + "FF078069" + KEY
    blocks = {str(b): trailer if b % 4 == 3 else "00" * 16 for b in range(64)}
    blocks["0"] = "DEADBEEF220804000000000000000000"
    image = {"blocks": blocks}
    raw = "".join(blocks[str(b)] for b in range(64))
    data = base64.b64encode(bytes.fromhex(raw)).decode()
    # (method, params): each taken on the WebSocket; on the broker, refused whatever its params.
    for method, params in [("image.save", {"image": image, "format": "bin"}),
                           ("image.load", {"data": data, "format": "bin"}),
                           ("image.load", {"data": data, "name": "card.bin", "reader": "door1"})]:
        answer = call(client, "site-a/door1/request", method, params)
        assert answer["error"]["code"] == -32601, answer
        assert "served on the WebSocket alone" in answer["error"]["message"], answer
        assert "result" not in answer
    assert_no_secret_beside_requests(client, observer, [KEY.encode(), data[:40].encode()])
