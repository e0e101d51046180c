"""The long card calls against quelt-sim: key search with its progress and its cancel, restore of an image with
its plan, a dump cancelled midway."""

import json
import random

from conftest import Client, run

TRANSPORT = "FFFFFFFFFFFF"


def junk_keys(count: int, seed: int) -> list:
    """Keys that open nothing on the test's cards (none is a built-in or a test key)."""
    rng = random.Random(seed)
    return [f"{rng.getrandbits(48):012X}" for _ in range(count)]


async def set_keys(client, sector: int, key_a: str, key_b: str, bits: str = "FF078069"):
    await client.call("card.write", reader="front", block=4 * sector + 3, data=key_a + bits + key_b)


def test_a_key_search_finds_the_keys_tells_its_caller_how_far_it_is_and_keeps_the_keys_from_others(reader):
    sim, gateway = reader
    secret = "5EC2E75EC2E7"

    async def body():
        caller = await Client.connect(gateway.api)
        other = await Client.connect(gateway.api)
        await caller.ready()
        await set_keys(caller, 1, "A0A1A2A3A4A5", "B0B1B2B3B4B5")  # both in the built-in list
        await set_keys(caller, 2, secret, secret)  # only in the call's dictionary
        await set_keys(caller, 3, "0123456789AB", "0123456789AB")  # nowhere
        dictionary = junk_keys(20, 1) + [secret]
        found = await caller.call("card.keys", reader="front", dictionary=dictionary, keys=[TRANSPORT])
        assert found["SectorKeys"]["0"] == {"KeyA": TRANSPORT, "KeyB": None}
        assert found["SectorKeys"]["2"]["KeyA"] == secret and found["SectorKeys"]["3"] == {"KeyA": None,
                                                                                           "KeyB": None}
        assert found["SectorKeys"]["1"] == {"KeyA": None, "KeyB": None}, "not in the keys given"
        assert found["sectors_open"] == [s for s in range(16) if s not in (1, 3)]
        assert found["cancelled"] is False and found["keys"] == 22 and found["keys_tried"] == 22

        progress = [n["params"] for n in caller.notifications if n["method"] == "card.keys.progress"]
        assert progress, caller.notifications
        assert all(set(p) == {"reader", "id", "keys", "keys_tried", "sectors", "sectors_open", "seconds_left"}
                   and p["reader"] == "front" and p["keys"] == 22 for p in progress), progress
        tried = [p["keys_tried"] for p in progress]
        assert tried == sorted(tried) and tried[-1] <= 22, tried
        assert max(p["sectors_open"] for p in progress) >= 13
        assert secret not in json.dumps(progress)

        # The built-in list, both keys of each sector.
        builtin = await caller.call("card.keys", reader="front", dictionary="builtin", both_keys=True)
        assert builtin["SectorKeys"]["1"] == {"KeyA": "A0A1A2A3A4A5", "KeyB": "B0B1B2B3B4B5"}
        assert builtin["SectorKeys"]["2"] == {"KeyA": None, "KeyB": None}

        # The other client saw no progress and no key.
        await other.socket.send(json.dumps({"jsonrpc": "2.0", "id": "last", "method": "readers.list"}))
        seen = []
        while not (seen and seen[-1].get("id") == "last"):
            seen.append(await other.receive())
        assert not any(m.get("method", "").startswith("card.keys") for m in seen)
        assert secret not in json.dumps(seen) and "A0A1A2A3A4A5" not in json.dumps(seen)
        await caller.close()
        await other.close()

    run(body())
    assert secret not in gateway.stderr().upper()


def test_a_key_search_is_cancelled_by_its_caller_alone_and_answers_what_it_found(reader):
    sim, gateway = reader

    async def body():
        caller = await Client.connect(gateway.api)
        other = await Client.connect(gateway.api)
        await caller.ready()
        await set_keys(caller, 15, "0123456789AB", "0123456789AB")  # sector 15 opens to no key tried
        dictionary = [TRANSPORT] + junk_keys(4000, 2)
        await caller.socket.send(json.dumps({"jsonrpc": "2.0", "id": "k", "method": "card.keys",
                                             "params": {"reader": "front", "dictionary": dictionary}}))
        # Well into the search: sectors 0-14 open, the junk keys failing on sector 15.
        while True:
            progress = await caller.next("card.keys.progress", timeout=30)
            if progress["keys_tried"] >= 20:
                break
        # Another client's cancel does not reach it.
        assert await other.call("card.cancel", reader="front") == {"cancelled": 0}
        assert await caller.call("card.cancel") == {"cancelled": 1}
        answer = (await caller.response("k", timeout=30))["result"]
        last = [n["params"] for n in caller.notifications if n["method"] == "card.keys.progress"]
        last_tried = max([p["keys_tried"] for p in last] + [progress["keys_tried"]])
        assert answer["cancelled"] is True, answer
        # Stopped at the next authentication: at most the key being tried then is counted after the last report.
        assert answer["keys_tried"] <= last_tried + 1 < 4001, (answer["keys_tried"], last_tried)
        assert answer["sectors_open"] == list(range(15))
        assert answer["SectorKeys"]["3"]["KeyA"] == TRANSPORT and answer["SectorKeys"]["15"]["KeyA"] is None
        # Nothing is left running: a cancel now finds nothing, and the reader serves the next call.
        assert await caller.call("card.cancel") == {"cancelled": 0}
        assert (await caller.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        await caller.close()
        await other.close()

    run(body(), timeout=120)


def test_a_dump_cancelled_midway_answers_the_sectors_it_read(reader):
    sim, gateway = reader
    secret = "0123456789AB"

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        await client.call("card.write", reader="front", block=4, data="C0FFEE" * 5 + "00")
        for sector in range(8, 16):
            await set_keys(client, sector, secret, secret)
        # Sectors 0-7 open with the transport key; on sector 8 the search of the other 255 keys begins.
        keys = [TRANSPORT] + junk_keys(255, 3)
        await client.socket.send(json.dumps({"jsonrpc": "2.0", "id": "d", "method": "card.dump",
                                             "params": {"reader": "front", "keys": keys}}))
        while (await client.next("card.dump.progress", timeout=30))["sector"] < 8:
            pass
        assert await client.call("card.cancel", reader="front") == {"cancelled": 1}
        dump = (await client.response("d", timeout=30))["result"]
        assert dump["cancelled"] is True
        assert dump["blocks"]["4"] == "C0FFEE" * 5 + "00"
        assert dump["blocks"]["31"] == TRANSPORT + "FF078069" + TRANSPORT
        assert all(dump["blocks"][str(b)] == "--" * 16 for b in range(32, 64))
        assert dump["SectorKeys"]["12"]["KeyA"] is None and dump["SectorKeys"]["12"]["KeyB"] is None
        progress = [n["params"]["sector"] for n in client.notifications if n["method"] == "card.dump.progress"]
        assert all(sector <= 9 for sector in progress), progress
        await client.close()

    run(body(), timeout=120)


def test_an_image_is_restored_as_its_plan_says_and_reads_back_equal(reader):
    sim, gateway = reader
    new_a, new_b = "1A1A1A1A1A1A", "1B1B1B1B1B1B"

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        await client.call("card.write", reader="front", block=5, data="55" * 16)
        image = await client.call("card.dump", reader="front")
        image["blocks"]["4"] = "44" * 16  # changed
        image["blocks"]["6"] = "--" * 16  # not known: the card keeps it
        for block in range(8, 63):
            if block % 4 != 3:
                image["blocks"][str(block)] = f"{block:02X}" * 16
        image["blocks"]["23"] = new_a + "FF078069" + new_b  # sector 5's keys, written only with trailers
        image["blocks"]["27"] = TRANSPORT + "77878869" + TRANSPORT  # bits no key could change again

        plan = await client.call("card.restore", reader="front", image=image, dry_run=True, trailers=True)
        actions = {entry["block"]: entry for entry in plan["plan"]}
        assert len(plan["plan"]) == 64
        assert actions[0]["action"] == "block_zero"
        assert actions[4]["action"] == "write" and "reason" not in actions[4]
        assert actions[5]["action"] == "equal" and actions[6]["action"] == "unknown"
        assert actions[23]["action"] == "write"
        assert actions[27]["action"] == "trailer" and "good" in actions[27]["reason"], actions[27]
        assert plan["write"] == sum(1 for e in plan["plan"] if e["action"] == "write")
        # A dry run writes nothing.
        assert (await client.call("card.read", reader="front", block=4))["blocks"] == ["0" * 32]

        # The checks refuse the frozen trailer before anything is written.
        refused = await client.request("card.restore", {"reader": "front", "image": image, "trailers": True})
        assert refused["error"]["code"] == -32602 and "force: true" in refused["error"]["message"], refused
        assert (await client.call("card.read", reader="front", block=4))["blocks"] == ["0" * 32]

        image["blocks"]["27"] = TRANSPORT + "FF078069" + TRANSPORT
        restored = await client.call("card.restore", reader="front", image=image, trailers=True)
        equal = sum(1 for e in plan["plan"] if e["action"] == "equal")
        # As the dry run planned, and the trailer the checks refused now written too.
        assert restored == {"written": plan["write"] + 1, "equal": equal}, (restored, plan["write"], equal)
        after = await client.call("card.dump", reader="front", keys=[TRANSPORT, new_a])
        expected = dict(image["blocks"], **{"6": "0" * 32})
        assert after["blocks"] == expected
        assert after["SectorKeys"]["5"] == {"KeyA": new_a, "KeyB": new_b, "AccessConditions": "FF078069"}
        await client.close()

    run(body(), timeout=120)


def test_restore_refuses_what_it_cannot_take(start_sim, start_gateway):
    sim = start_sim("--card", "1k")
    gateway = start_gateway("--reader", f"front={sim.port}")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        image = await client.call("card.dump", reader="front")
        four_k = dict(image, blocks={str(b): "00" * 16 for b in range(256)})
        # (the image, the error code, a word of the message)
        cases = [
            ({"Created": "x"}, -32602, "image"),
            ("FF" * 16, -32602, "object"),
            (dict(image, blocks={"1": "00"}), -32602, "image"),
            (four_k, -32602, "blocks"),
        ]
        for sent, code, word in cases:
            response = await client.request("card.restore", {"reader": "front", "image": sent, "dry_run": True})
            assert response.get("error", {}).get("code") == code, (sent if len(str(sent)) < 80 else word, response)
            assert word in response["error"]["message"], response
        await client.close()

    run(body())


def test_a_key_search_takes_keys_only_from_the_call_or_the_built_in_list(reader):
    sim, gateway = reader
    # (params, a word of the message): a path on the gateway's host is no dictionary.
    cases = [
        ({"dictionary": "/etc/shadow"}, "dictionary"),
        ({"dictionary": "builtin.dic"}, "dictionary"),
        ({"dictionary": []}, "dictionary"),
        ({"dictionary": ["FFFF"]}, "dictionary"),
        ({"keys": ["FFFFFFFFFFFF"] * 257}, "keys"),
        ({"both_keys": "yes"}, "both_keys"),
        ({"file": "keys.dic"}, "file"),
    ]

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        for params, word in cases:
            response = await client.request("card.keys", dict(params, reader="front"))
            assert response.get("error", {}).get("code") == -32602, (params if len(str(params)) < 80 else word,
                                                                     response)
            assert word in response["error"]["message"], response
        for params in ({"reader": "back"}, {"reader": "front", "id": 1}):
            assert (await client.request("card.cancel", params))["error"]["code"] == -32602
        await client.close()

    run(body())


def test_card_calls_wait_in_the_callers_bounded_queue_and_a_refused_search_leaves_nothing_to_cancel(reader):
    sim, gateway = reader

    async def body():
        caller = await Client.connect(gateway.api)
        await caller.ready()
        image = await caller.call("card.dump", reader="front")
        await set_keys(caller, 15, "0123456789AB", "0123456789AB")  # the search goes on long on sector 15
        dictionary = [TRANSPORT] + junk_keys(4000, 4)
        await caller.socket.send(json.dumps({"jsonrpc": "2.0", "id": "k", "method": "card.keys",
                                             "params": {"reader": "front", "dictionary": dictionary}}))
        await caller.next("card.keys.progress", timeout=30)
        # The search runs; its client's queue fills with 32 card calls of every kind.
        queued = [("card.read", {"block": 4}), ("card.restore", {"image": image, "dry_run": True}),
                  ("card.keys", {"keys": [TRANSPORT]}), ("card.dump", {})]
        for n in range(32):
            method, params = queued[n % len(queued)]
            await caller.socket.send(json.dumps({"jsonrpc": "2.0", "id": f"q{n}", "method": method,
                                                 "params": {"reader": "front", **params}}))
        # Past the bound, each kind is refused at once, before any queued call is answered.
        for method, params in queued:
            await caller.socket.send(json.dumps({"jsonrpc": "2.0", "id": f"x-{method}", "method": method,
                                                 "params": {"reader": "front", **params}}))
        refused = [await caller.answer(timeout=20) for _ in queued]
        assert [answer["id"] for answer in refused] == [f"x-{method}" for method, _ in queued], refused
        for answer in refused:
            assert answer["error"]["code"] == -32000, answer
            assert answer["error"]["data"] == {"reader": "front", "limit": 32}, answer
        # The running search and the 16 waiting searches and dumps are the client's to cancel; the refused ones
        # left nothing behind.
        assert await caller.call("card.cancel", reader="front") == {"cancelled": 17}
        search = (await caller.response("k", timeout=60))["result"]
        assert search["cancelled"] is True, search
        answers = [await caller.response(f"q{n}", timeout=60) for n in range(32)]
        assert all("result" in answer for answer in answers), [a for a in answers if "result" not in a]
        assert await caller.call("card.cancel") == {"cancelled": 0}
        await caller.close()

    run(body(), timeout=180)


def test_the_card_calls_say_why_the_reader_could_not_be_reached(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        image = await client.call("card.dump", reader="front")
        sim.stop()
        await client.next("reader.offline")
        calls = [("card.read", {"block": 4}), ("card.write", {"block": 4, "data": "00" * 16}),
                 ("card.value", {"block": 5, "operation": "increment", "amount": 1}), ("card.dump", {}),
                 ("card.keys", {"keys": [TRANSPORT]}), ("card.restore", {"image": image, "dry_run": True})]
        for method, params in calls:
            failed = await client.request(method, {"reader": "front", **params})
            assert failed["error"]["data"] == {"status": 0x22, "name": "ERR_PORT", "reader": "front",
                                               "cause": f"open {sim.port}: No such file or directory"}, failed
        await client.close()

    run(body())
