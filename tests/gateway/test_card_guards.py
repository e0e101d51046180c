"""Calls bound to one card by its UID, and value blocks read and set, against quelt-sim."""

import re
import signal

from conftest import Client, run

KEY_B = "0123456789AB"
DATA = "00112233445566778899AABBCCDDEEFF"


def authentications(sim) -> int:
    """The authentications the emulator served, from the counts it prints as it stops."""
    sim.process.send_signal(signal.SIGTERM)
    sim.process.wait(timeout=10)
    report = sim.process.stderr.read()
    found = re.search(r"authentications (\d+)", report)
    assert found, report
    return int(found.group(1))


def test_a_call_for_another_card_is_refused_and_sends_nothing_after_the_select(start_sim, start_gateway):
    # No NDEF read on arrival: every authentication the emulator counts is a call's. The image to restore is
    # dumped from a spare emulator, so that "front" serves nothing but the calls refused.
    sim = start_sim("--card", "1k", "--counts")
    spare = start_sim("--card", "1k")
    gateway = start_gateway("--reader", f"front={sim.port}", "--reader", f"spare={spare.port}", "--poll-ms", "50",
                            "--no-ndef-on-arrival")
    calls = [  # method, params: each would authenticate and write the card (or read it) but for its uid
        ("card.write", {"block": 4, "data": DATA}),
        ("card.write", {"block": 0, "data": "DEADBEEF220804000102030405060708", "block0": True}),
        ("card.value", {"block": 5, "operation": "increment", "amount": 1}),
        ("card.value", {"block": 5, "operation": "get"}),
        ("card.value", {"block": 5, "operation": "set", "value": -7}),
        ("card.restore", {"image": "dump"}),
        ("card.ndef.write", {"records": [{"type": "uri", "uri": "https://example.com"}]}),
        ("card.ndef.format", {"key_b": KEY_B}),
        ("card.ndef.erase", {}),
        ("card.ndef.lock", {"key_b": KEY_B, "confirm": "read-only forever"}),
    ]

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        image = await client.call("card.dump", reader="spare")
        image["blocks"][4] = DATA
        answers = []
        for uid in ["01020304", "04A1B2C3D4E5F6"]:
            for method, params in calls:
                params = {**params, "reader": "front", "uid": uid}
                if params.get("image") == "dump":
                    params["image"] = image
                answers.append((method, uid, (await client.request(method, params))["error"]))
        await client.close()
        return answers

    for method, uid, error in run(body()):
        assert error == {"code": -32001, "message": "the card in the field is not the one named by uid",
                         "data": {"reader": "front", "expected": uid, "found": "DEADBEEF"}}, (method, uid)
    assert authentications(sim) == 0


def test_a_call_for_the_card_in_the_field_runs_in_either_case(start_sim, start_gateway):
    sim = start_sim("--card", "4k", "--uid", "04A1B2C3D4E5F6")
    gateway = start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        assert await client.call("card.write", reader="front", block=4, data=DATA, uid="04a1b2c3d4e5f6") == {
            "written": 1}
        assert (await client.call("card.read", reader="front", block=4))["blocks"] == [DATA]
        # A 4-byte UID is not the 7-byte card's: the select's UID is compared whole.
        response = await client.request("card.write", {"reader": "front", "block": 4, "data": "00" * 16,
                                                       "uid": "C3D4E5F6"})
        assert response["error"]["data"]["found"] == "04A1B2C3D4E5F6"
        assert (await client.call("card.read", reader="front", block=4))["blocks"] == [DATA]
        await client.close()

    run(body())


def test_value_get_and_set(reader):
    _, gateway = reader

    def value_block(value: int, address: int) -> str:
        raw = value.to_bytes(4, "little", signed=True)
        inverse = bytes(b ^ 0xFF for b in raw)
        return (raw + inverse + raw + bytes([address, address ^ 0xFF, address, address ^ 0xFF])).hex().upper()

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        value = lambda block, operation, **more: client.call("card.value", reader="front", block=block,
                                                               operation=operation, **more)
        # Block 6 holds a value block whose address byte is not its own number: set keeps that byte.
        assert await client.call("card.write", reader="front", block=6, data=value_block(100, 0x2A)) == {"written": 1}
        cases = [  # block, value set, the address byte it is then written with
            (6, -2147483648, 0x2A),  # a value block already: its address kept
            (6, 2147483647, 0x2A),
            (5, -1, 5),  # blank (zeros): not a value block, so its own number
            (4, 0, 4),
        ]
        for block, number, address in cases:
            assert await value(block, "set", value=number) == {"value": number, "address": address}
            assert (await client.call("card.read", reader="front", block=block))["blocks"] == [
                value_block(number, address)], (block, number)
            assert await value(block, "get") == {"value": number, "address": address}
        # set, then the other operations work on what it wrote.
        assert await value(5, "increment", amount=10) == {"value": 9}
        assert await value(5, "get") == {"value": 9, "address": 5}
        # get of a block that is no value block writes nothing and says so.
        assert await client.call("card.write", reader="front", block=8, data=DATA) == {"written": 1}
        response = await client.request("card.value", {"reader": "front", "block": 8, "operation": "get"})
        assert response["error"]["code"] == 1005, response
        assert (await client.call("card.read", reader="front", block=8))["blocks"] == [DATA]
        # Nothing is written to block 0 or a trailer, and an integer past 32 bits is refused before anything.
        for block, number in [(0, 1), (7, 1), (4, 2 ** 31), (4, -2 ** 31 - 1)]:
            response = await client.request("card.value", {"reader": "front", "block": block,
                                                           "operation": "set", "value": number})
            assert response["error"]["code"] == -32602, (block, number, response)
        assert await value(4, "get") == {"value": 0, "address": 4}
        await client.close()

    run(body())
