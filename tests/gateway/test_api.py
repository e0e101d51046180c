"""The JSON-RPC API against quelt-sim: every method, every error, the events of the field and of the reader."""

import asyncio
import json
import signal
import socket
import time

import pytest

from conftest import Client, run

TRANSPORT_TRAILER = "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"


def test_methods_on_a_card(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        [listed] = await client.ready()
        assert listed["name"] == "front" and listed["port"] == sim.port and listed["online"] is True
        assert listed["card"]["uid"] == "DEADBEEF"

        card = await client.call("card.scan", reader="front")
        assert card == {"uid": "DEADBEEF", "atqa": "0400", "sak": "08", "type": "MIFARE Classic 1K"}

        data = "48656C6C6F2066726F6D207175656C74" + "00112233445566778899AABBCCDDEEFF"
        assert await client.call("card.write", reader="front", block=4, data=data.lower()) == {"written": 2}
        read = await client.call("card.read", reader="front", block=4, count=3, key="ffffffffffff", key_type="A")
        assert read == {"blocks": [data[:32], data[32:], "0" * 32]}
        assert (await client.call("card.read", reader="front", block=7))["blocks"][0][:20] == "000000000000FF078069"

        # A value block of 100 at block 8, then the three operations.
        value = "64000000" "9BFFFFFF" "64000000" "08F708F7"
        await client.call("card.write", reader="front", block=8, data=value)
        assert await client.call("card.value", reader="front", block=8, operation="increment", amount=5) == {
            "value": 105}
        assert await client.call("card.value", reader="front", block=8, operation="decrement", amount=106) == {
            "value": -1}
        assert await client.call("card.value", reader="front", block=8, operation="restore") == {"value": -1}

        assert await client.call("reader.led", reader="front", p1=1, p2=0) == {}
        assert await client.call("reader.beep", reader="front") == {}
        await client.close()

    run(body())


def test_dump_reports_progress_and_writes_the_dump_format(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.call("card.write", reader="front", block=1, data="CAFE" * 8)
        await client.socket.send(json.dumps({"jsonrpc": "2.0", "id": "d", "method": "card.dump",
                                             "params": {"reader": "front", "keys": ["A0A1A2A3A4A5", "FFFFFFFFFFFF"]}}))
        dump = await client.response("d", timeout=60)
        progress = [n["params"] for n in client.notifications if n["method"] == "card.dump.progress"]
        assert [p["sector"] for p in progress] == list(range(1, 17))
        assert all(p == {"reader": "front", "id": "d", "sector": p["sector"], "sectors": 16} for p in progress)
        result = dump["result"]
        assert result["Card"]["UID"] == "DEADBEEF"
        assert result["blocks"]["1"] == "CAFE" * 8
        assert result["blocks"]["3"] == TRANSPORT_TRAILER
        assert result["SectorKeys"]["0"] == {"KeyA": "FFFFFFFFFFFF", "KeyB": "FFFFFFFFFFFF",
                                             "AccessConditions": "FF078069"}
        await client.close()

    run(body())


def test_a_sector_no_key_opens_stays_unknown_in_the_dump(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        # Sector 2 gets keys A and B of its own; the dump is given only the transport key.
        await client.call("card.write", reader="front", block=8, data="CAFE" * 8)
        await client.call("card.write", reader="front", block=11, data="A0A1A2A3A4A5FF078069B0B1B2B3B4B5")
        dump = await client.call("card.dump", reader="front")
        assert dump["blocks"]["8"] == "--" * 16 and dump["blocks"]["11"] == "--" * 16
        assert dump["blocks"]["4"] == "0" * 32
        assert dump["SectorKeys"]["2"]["KeyA"] is None and dump["SectorKeys"]["2"]["KeyB"] is None
        assert dump["SectorKeys"]["1"]["KeyA"] == "FFFFFFFFFFFF"
        keyed = await client.call("card.dump", reader="front", keys=["FFFFFFFFFFFF", "A0A1A2A3A4A5"])
        assert keyed["SectorKeys"]["2"] == {"KeyA": "A0A1A2A3A4A5", "KeyB": "B0B1B2B3B4B5",
                                            "AccessConditions": "FF078069"}
        assert keyed["blocks"]["8"] == "CAFE" * 8
        await client.close()

    run(body())


def test_a_trailer_write_the_card_would_do_only_in_part_is_refused_and_a_whole_one_read_back(reader):
    sim, gateway = reader
    key_a, key_b, new_a, new_b = "A0A1A2A3A4A5", "B0B1B2B3B4B5", "1A" * 6, "1B" * 6

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        # Sector 4 in trailer condition 101: key B may write the access bits and nothing else.
        await client.call("card.write", reader="front", block=19, data=key_a + "F7878069" + key_b)
        # New keys with bits 001, written with key B: the card would keep both old keys.
        response = await client.request("card.write", {"reader": "front", "block": 19, "key": key_b,
                                                       "key_type": "B", "data": new_a + "FF078069" + new_b})
        error = response.get("error")
        assert error and error["code"] == 1003, response
        assert error["message"].startswith("key B may not write key A and key B under trailer condition 101 "
                                           "(key B writes the access bits only)"), error
        assert error["data"]["fields"] == ["key A", "key B"] and error["data"]["written"] is False, error
        assert key_b not in json.dumps(response) and new_b not in json.dumps(response)
        read = await client.call("card.read", reader="front", block=19, key=key_b, key_type="B")
        assert read["blocks"][0][12:20] == "F7878069", "the bits as they were"
        assert await client.call("card.read", reader="front", block=16, key=key_a) == {"blocks": ["0" * 32]}

        # Key A taken as unchanged with force: the write goes, and the read-back finds the card kept key A.
        response = await client.request("card.write", {"reader": "front", "block": 19, "key": key_b, "key_type": "B",
                                                       "data": new_a + "FF078069" + key_b, "force": True})
        error = response.get("error")
        assert error and error["code"] == 1003 and "does not take its new key A" in error["message"], response
        assert error["data"]["written"] is True

        # A write the key may do whole: sector 5 in condition 011, key B writing everything.
        await client.call("card.write", reader="front", block=23, data=key_a + "7F078869" + key_b)
        assert await client.call("card.write", reader="front", block=23, key=key_b, key_type="B",
                                 data=new_a + "F7878069" + new_b) == {"written": 1}
        assert await client.call("card.read", reader="front", block=20, key=new_a) == {"blocks": ["0" * 32]}
        await client.close()

    run(body())


def test_errors(reader):
    sim, gateway = reader
    wrong_key = "0123456789AB"
    # (message sent, the error code, a word of the message)
    cases = [
        ("{not json", -32700, "Parse error"),
        ("[]", -32600, "Invalid Request"),
        ('"card.scan"', -32600, "Invalid Request"),
        ('{"jsonrpc": "1.0", "id": 1, "method": "card.scan"}', -32600, "Invalid Request"),
        ('{"jsonrpc": "2.0", "id": 1}', -32600, "Invalid Request"),
        ('{"jsonrpc": "2.0", "id": {}, "method": "readers.list"}', -32600, "Invalid Request"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.erase"}', -32601, "Method not found"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.scan"}', -32602, "reader"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.scan", "params": ["front"]}', -32602, "object"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.scan", "params": {"reader": "back"}}', -32602, "back"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.scan", "params": {"reader": "front", "x": 1}}', -32602, "x"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "readers.list", "params": {"reader": "back"}}', -32602, "back"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 256}}',
         -32602, "block"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": "4"}}',
         -32602, "block"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 0, "count": 16}}',
         -32602, "count"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 2, "count": 3}}',
         -32602, "one sector"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 4, "key": "FFFF"}}',
         -32602, "key"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 4, '
         '"key_type": "C"}}', -32602, "key_type"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.write", "params": {"reader": "front", "block": 4, '
         '"data": "0011"}}', -32602, "data"),
        # Access bits that contradict themselves, and bits that no key could ever change again.
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.write", "params": {"reader": "front", "block": 7, '
         '"data": "FFFFFFFFFFFF00000069FFFFFFFFFFFF"}}', -32602, "contradict"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.write", "params": {"reader": "front", "block": 7, '
         '"data": "FFFFFFFFFFFF77878869FFFFFFFFFFFF"}}', -32602, "never"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.value", "params": {"reader": "front", "block": 8, '
         '"operation": "multiply", "amount": 1}}', -32602, "operation"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.value", "params": {"reader": "front", "block": 8, '
         '"operation": "increment", "amount": -1}}', -32602, "amount"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.dump", "params": {"reader": "front", "keys": []}}',
         -32602, "keys"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "reader.led", "params": {"reader": "front", "p1": 256}}',
         -32602, "p1"),
        # The reader's own statuses.
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"reader": "front", "block": 4, '
         f'"key": "{wrong_key}"}}}}', 1002, "authentication"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.write", "params": {"reader": "front", "block": 0, '
         '"data": "' + "00" * 16 + '"}}', -32602, "block0"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "card.value", "params": {"reader": "front", "block": 5, '
         '"operation": "increment", "amount": 1}}', 1005, "value"),
    ]

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        for sent, code, word in cases:
            await client.socket.send(sent)
            response = await client.answer()
            assert response["jsonrpc"] == "2.0", sent
            assert "error" in response and response["error"]["code"] == code, (sent, response)
            assert word.lower() in json.dumps(response["error"]).lower(), (sent, response)
            assert wrong_key not in json.dumps(response).upper()
        # After all of them the connection still serves.
        assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        failed = await client.request("card.read", {"reader": "front", "block": 4, "key": wrong_key})
        assert failed["error"]["data"] == {"status": 2, "name": "AUTH_FAILED", "reader": "front"}
        await client.close()

    run(body())
    assert wrong_key not in gateway.stderr().upper()


def test_no_card_and_a_batch(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        sim.take_card()
        assert (await client.next("card.left")) == {"reader": "front", "uid": "DEADBEEF"}
        failed = await client.request("card.scan", {"reader": "front"})
        assert failed["error"]["code"] == 1001 and failed["error"]["data"]["name"] == "NO_CARD"
        sim.give_card()
        arrived = await client.next("card.arrived")
        assert arrived == {"reader": "front", "uid": "DEADBEEF", "atqa": "0400", "sak": "08",
                           "type": "MIFARE Classic 1K"}
        # A batch: answered as one array, a notification inside it not answered at all.
        await client.socket.send(json.dumps([
            {"jsonrpc": "2.0", "id": 1, "method": "card.scan", "params": {"reader": "front"}},
            {"jsonrpc": "2.0", "method": "reader.beep", "params": {"reader": "front"}},
            {"jsonrpc": "2.0", "id": 2, "method": "nothing"},
            7,
        ]))
        answers = await client.answer()
        assert isinstance(answers, list) and len(answers) == 3
        by_id = {answer["id"]: answer for answer in answers}
        assert by_id[1]["result"]["uid"] == "DEADBEEF"
        assert by_id[2]["error"]["code"] == -32601
        assert by_id[None]["error"]["code"] == -32600
        await client.close()

    run(body())


def test_reader_goes_offline_and_comes_back(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        sim.stop()
        offline = await client.next("reader.offline")
        # Why, as the library words it: the poll found the pseudo-terminal hung up, whether at the write or at the
        # read.
        assert offline == {"reader": "front", "error": offline["error"]}
        assert offline["error"] in ("the request could not be written to the port",
                                    "the port failed while the reply was awaited: the device hung up or went away")
        [listed] = await client.call("readers.list")
        assert listed["online"] is False and listed["card"] is None
        failed = await client.request("card.scan", {"reader": "front"})
        assert failed["error"]["data"]["name"] in ("ERR_PORT", "ERR_COMM")
        if failed["error"]["data"]["name"] == "ERR_PORT":  # the port is gone with the emulator's link to it
            assert failed["error"]["data"]["cause"] == f"open {sim.port}: No such file or directory", failed
        sim.start()
        assert (await client.next("reader.online", timeout=15)) == {"reader": "front"}
        assert (await client.next("card.arrived"))["uid"] == "DEADBEEF"
        await client.close()

    run(body())


def test_a_4k_card_with_a_7_byte_uid(start_sim, start_gateway):
    sim = start_sim("--card", "4k", "--uid", "04A1B2C3D4E5F6")
    gateway = start_gateway("--reader", f"front={sim.port}")

    async def body():
        client = await Client.connect(gateway.api)
        [listed] = await client.ready()
        assert listed["card"] == {"uid": "04A1B2C3D4E5F6", "atqa": "4200", "sak": "18", "type": "MIFARE Classic 4K"}
        # A 16-block sector: one read of 15 blocks, and a write at its top.
        await client.call("card.write", reader="front", block=254, data="0F" * 16)
        blocks = (await client.call("card.read", reader="front", block=240, count=15))["blocks"]
        assert len(blocks) == 15 and blocks[14] == "0F" * 16
        dump = await client.call("card.dump", reader="front")
        assert len(dump["blocks"]) == 256 and dump["Card"]["UID"] == "04A1B2C3D4E5F6"
        await client.close()

    run(body())


def test_a_reader_that_cannot_be_reached_says_why(start_gateway):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = s.getsockname()[1]
    gateway = start_gateway("--reader", f"front=tcp://127.0.0.1:{refused}:9600:0")
    cause = f"connect to 127.0.0.1 port {refused}: Connection refused"

    async def body():
        client = await Client.connect(gateway.api)
        deadline = time.monotonic() + 10
        while True:  # until the reader's first poll has tried the port
            [listed] = await client.call("readers.list")
            if listed["error"] is not None or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
        assert (listed["online"], listed["error"]) == (False, cause), listed
        failed = await client.request("card.scan", {"reader": "front"})
        assert failed["error"]["data"] == {"status": 0x22, "name": "ERR_PORT", "reader": "front", "cause": cause}
        await client.close()

    run(body())


def test_deeply_nested_messages_are_refused_and_the_connection_serves_on(reader):
    sim, gateway = reader
    deep = 100_000  # a 200 KB message, well inside the size bound

    def nested(levels: int, inner: str = "1") -> str:
        return "[" * levels + inner + "]" * levels

    def scan_with(extra: str) -> str:
        return '{"jsonrpc": "2.0", "id": 5, "method": "card.scan", "params": {"reader": "front", "deep": ' + \
            extra + "}}"

    # (message, the error code): 32 levels is the bound, the outermost counted.
    cases = [
        (scan_with(nested(deep)), -32600),
        ('{"jsonrpc": "2.0", "id": ' + nested(deep) + ', "method": "readers.list"}', -32600),
        (nested(deep), -32600),
        ("[" + scan_with(nested(deep)) + "]", -32600),
        ('{"a":' * deep, -32700),
        ("[" * deep, -32700),
        (scan_with(nested(31)), -32600),
        (scan_with(nested(30)), -32602),  # 32 levels: parsed, and "deep" is an unknown parameter
    ]

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        for sent, code in cases:
            await client.socket.send(sent)
            response = await client.answer(timeout=30)
            assert response["error"]["code"] == code, (sent[:80], response)
            assert "deep" in response["error"]["message"] if code == -32602 else True
            # The connection still answers a call after each.
            assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        await client.close()

    run(body(), timeout=120)
    assert gateway.process.poll() is None, "the gateway is still running"


def test_ids_come_back_as_sent_or_the_request_is_refused(reader):
    sim, gateway = reader
    # (the id's text in the request, whether it is taken): strings, null and integers of 64 bits are echoed
    # exactly; a number that would come back as another one is refused.
    cases = [("18446744073709551615", True), ("-9223372036854775808", True), ("0", True), ('"7"', True),
             ("null", True), (str(2 ** 70), False), ("18446744073709551616", False), ("1.5", False),
             ("1e3", False), ("-9223372036854775809", False)]

    async def body():
        client = await Client.connect(gateway.api)
        for text, taken in cases:
            await client.socket.send('{"jsonrpc": "2.0", "id": ' + text + ', "method": "readers.list"}')
            response = await client.answer()
            if taken:
                assert "result" in response and response["id"] == json.loads(text), (text, response)
                assert type(response["id"]) is type(json.loads(text)), (text, response)
            else:
                assert response["error"]["code"] == -32600 and response["id"] is None, (text, response)
        await client.close()

    run(body())


def test_keys_go_back_only_to_the_caller_that_gave_them(reader):
    sim, gateway = reader
    key_a, key_b = "A0A1A2A3A4A5", "B0B1B2B3B4B5"

    async def body():
        caller = await Client.connect(gateway.api)
        other = await Client.connect(gateway.api)
        await caller.ready()
        # Sector 2 gets keys of its own; key B readable with key A (access bits FF078069).
        await caller.call("card.write", reader="front", block=11, data=key_a + "FF078069" + key_b)
        sim.take_card()
        await caller.next("card.left")
        sim.give_card()
        await caller.next("card.arrived")
        await caller.socket.send(json.dumps({"jsonrpc": "2.0", "id": "d", "method": "card.dump",
                                             "params": {"reader": "front", "keys": ["FFFFFFFFFFFF", key_a]}}))
        dump = (await caller.response("d", timeout=60))["result"]
        # The caller gets the keys it gave and the key B the card showed it.
        assert dump["SectorKeys"]["2"] == {"KeyA": key_a, "KeyB": key_b, "AccessConditions": "FF078069"}
        assert dump["blocks"]["11"] == key_a + "FF078069" + key_b
        assert any(n["method"] == "card.dump.progress" for n in caller.notifications)
        assert all(key_a not in json.dumps(n) for n in caller.notifications)
        # The other client saw the card leave and come back, and no key at all: everything it was sent up to
        # the answer of a call made after the dump.
        await other.socket.send(json.dumps({"jsonrpc": "2.0", "id": "last", "method": "readers.list"}))
        seen = []
        while not (seen and seen[-1].get("id") == "last"):
            seen.append(await other.receive())
        events = [m["method"] for m in seen if m.get("method", "").startswith("card.")]
        assert events[-2:] == ["card.left", "card.arrived"], events
        assert key_a not in json.dumps(seen) and key_b not in json.dumps(seen)
        await caller.close()
        await other.close()

    run(body())
    assert key_a not in gateway.stderr().upper() and key_b not in gateway.stderr().upper()
