"""card.write of block 0: only with "block0": true, after the engine's checks, onto a card whose block 0 takes an
ordinary write (quelt-sim --gen2); a genuine card still refuses it."""

from conftest import Client, run

NEW_ZERO = "A1B2C3D4" "04" "08" "0400" "6263646566676869"  # BCC A1^B2^C3^D4 = 04


def gateway_on(start_sim, start_gateway, *sim_args):
    sim = start_sim("--card", "1k", *sim_args)
    return start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")


def test_block0_true_writes_block_0_of_a_gen2_card_and_the_card_scans_with_it(start_sim, start_gateway):
    gateway = gateway_on(start_sim, start_gateway, "--gen2")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        # Not asked: refused before anything is sent, and the card keeps its UID.
        refused = await client.request("card.write", {"reader": "front", "block": 0, "data": NEW_ZERO})
        assert refused["error"]["code"] == -32602 and '"block0": true' in refused["error"]["message"], refused
        assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        # Each check, named, and nothing written.
        for zero, check in [("A1B2C3D4" "00" "08" "0400" "6263646566676869", "BCC check"),
                            ("A1B2C3D4" "04" "18" "0200" "6263646566676869", "SAK check: 18 names a MIFARE Classic 4K"),
                            ("A1B2C3D4" "04" "08" "0200" "6263646566676869", "ATQA check"),
                            ("04A1B2C3D4E5F6" "08" "4400" "626364656667", "UID length check")]:
            failed = await client.request("card.write", {"reader": "front", "block": 0, "data": zero,
                                                         "block0": True})
            assert failed["error"]["code"] == -32602 and check in failed["error"]["message"], failed
        assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        # Asked, and sound.
        written = await client.call("card.write", reader="front", block=0, data=NEW_ZERO, block0=True)
        assert written == {"written": 1, "card": {"uid": "A1B2C3D4", "atqa": "0400", "sak": "08"}}
        assert (await client.call("card.scan", reader="front"))["uid"] == "A1B2C3D4"
        assert (await client.call("card.read", reader="front", block=0))["blocks"] == [NEW_ZERO]
        await client.close()

    run(body())


def test_a_genuine_card_refuses_block_0_even_when_asked(start_sim, start_gateway):
    gateway = gateway_on(start_sim, start_gateway)

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        refused = await client.request("card.write", {"reader": "front", "block": 0, "data": NEW_ZERO,
                                                      "block0": True})
        assert refused["error"]["code"] == 1003 and "read-only" in refused["error"]["message"], refused
        assert refused["error"]["data"]["name"] == "NOT_PERMITTED"
        assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        await client.close()

    run(body())


def image_of(uid: bytes) -> dict:
    """A 1K card in transport configuration with a 4-byte UID, in the JSON dump format, and data in block 4."""
    zero = uid + bytes([uid[0] ^ uid[1] ^ uid[2] ^ uid[3]]) + bytes.fromhex("080400") + b"abcdefgh"
    trailer = "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"
    blocks = {str(b): zero.hex().upper() if b == 0 else trailer if b % 4 == 3 else "00" * 16 for b in range(64)}
    blocks["4"] = "C0FFEE" * 5 + "00"
    return {"Card": {"UID": uid.hex().upper(), "ATQA": "0400", "SAK": "08"}, "blocks": blocks}


def test_a_restore_with_block0_writes_it_last_and_the_card_scans_as_the_image(start_sim, start_gateway):
    gateway = gateway_on(start_sim, start_gateway, "--gen2")
    image = image_of(bytes.fromhex("11223344"))

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        plan = await client.call("card.restore", reader="front", image=image, dry_run=True, block0=True)
        assert plan["plan"][0] == {"block": 0, "action": "write"}, plan["plan"][0]
        without = await client.call("card.restore", reader="front", image=image, dry_run=True)
        assert without["plan"][0]["action"] == "block_zero"
        restored = await client.call("card.restore", reader="front", image=image, block0=True)
        assert restored["written"] == 2, restored  # block 4, then block 0; the others the card holds already
        assert (await client.call("card.scan", reader="front"))["uid"] == "11223344"
        again = await client.call("card.restore", reader="front", image=image, block0=True)
        assert again == {"written": 0, "equal": 48}, again  # block 0 among them
        # A dump of a 7-byte UID is refused before anything is written.
        seven = image_of(bytes.fromhex("55667788"))
        seven["blocks"]["0"] = "04A1B2C3D4E5F6" "08" "4400" "626364656667"
        seven["blocks"]["4"] = "AB" * 16
        del seven["Card"]
        failed = await client.request("card.restore", {"reader": "front", "image": seven, "block0": True})
        assert failed["error"]["code"] == -32602 and "UID length check" in failed["error"]["message"], failed
        assert (await client.call("card.read", reader="front", block=4))["blocks"] == ["C0FFEE" * 5 + "00"]
        await client.close()

    run(body())
