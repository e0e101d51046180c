"""NDEF through the gateway against quelt-sim: a phone-written card's records read and carried by its arrival, a
message written as records and as bytes, a blank card formatted with the caller's key B, erased, and made
read-only only when asked in so many words; the params checked as strictly as the block calls'."""

import json
import sys
from pathlib import Path

import pytest

from conftest import Client, run

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import ndef_card  # noqa: E402

KEY_B = ndef_card.ISSUER_KEY_B.hex().upper()
PHONE_MESSAGE = ndef_card.message([ndef_card.uri("https://example.com"), ndef_card.text("Hallo", "de")])
FINAL = {"type": "text", "text": "final", "lang": "en", "encoding": "utf-8"}
PHONE_RECORDS = [{"type": "uri", "uri": "https://example.com"}, {"type": "text", "text": "Hallo", "lang": "de",
                                                                         "encoding": "utf-8"}]


@pytest.fixture
def phone_card(tmp_path, start_sim, start_gateway):
    """A card a phone wrote a URL and a text to, in reader "front": (sim, gateway)."""
    eml = ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(PHONE_MESSAGE, ndef_sectors=3))
    sim = start_sim("--load", str(eml))
    return sim, start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")


def blocks_of(client, block, count=3, key="D3F7D3F7D3F7"):
    return client.call("card.read", reader="front", block=block, count=count, key=key)


def test_a_phone_written_card_is_read_and_its_records_come_with_its_arrival(phone_card):
    sim, gateway = phone_card

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        read = await client.call("card.ndef.read", reader="front")
        assert read["records"] == PHONE_RECORDS
        assert read["message"] == PHONE_MESSAGE.hex().upper()
        sim.take_card()
        await client.next("card.left")
        sim.give_card()
        arrived = await client.next("card.arrived")
        assert arrived["uid"] == "DEADBEEF" and arrived["ndef"] == PHONE_RECORDS, arrived
        await client.close()

    run(body())


def test_records_and_raw_bytes_are_written_in_place_of_the_message_and_read_back(phone_card):
    _, gateway = phone_card
    mime = {"type": "mime", "mime": "text/vcard", "data_base64": "QkVHSU46VkNBUkQNCkVORDpWQ0FSRA0K"}

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        written = [{"type": "text", "text": "Grüße aus dem Feld", "lang": "de-CH", "encoding": "utf-16"},
                   {"type": "uri", "uri": "https://www.home-assistant.io/tag/5f1c-77"}, mime]
        await client.call("card.ndef.write", reader="front", records=written)
        assert (await client.call("card.ndef.read", reader="front"))["records"] == written

        # Bytes given as they are: a short URI record, as the card holds it after the TLV's type and length.
        raw = ndef_card.message([ndef_card.uri("http://quelt.test/raw")])
        await client.call("card.ndef.write", reader="front", message=raw.hex())
        read = await client.call("card.ndef.read", reader="front")
        assert read["records"] == [{"type": "uri", "uri": "http://quelt.test/raw"}]
        block = (await blocks_of(client, 4))["blocks"]
        tlv = bytes.fromhex("".join(block))
        assert tlv[:2 + len(raw) + 1] == bytes([0x03, len(raw)]) + raw + b"\xFE", tlv.hex()
        await client.close()

    run(body())


def test_a_message_that_does_not_fit_says_how_much_does_and_leaves_the_card_as_it_was(phone_card):
    _, gateway = phone_card

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        answer = await client.request("card.ndef.write", {"reader": "front",
                                                           "records": [{"type": "text", "text": "x" * 200}]})
        assert "error" in answer, answer
        # Three sectors of three blocks: 144 bytes, less the TLV's type and length.
        assert answer["error"]["data"]["fits"] == 142, answer
        assert "142 bytes fit" in answer["error"]["message"], answer
        assert (await client.call("card.ndef.read", reader="front"))["records"] == PHONE_RECORDS
        await client.close()

    run(body())


BAD_PARAMS = [
    ("card.ndef.write", {}, "records"),
    ("card.ndef.write", {"records": [], "message": "D00000"}, "records"),
    ("card.ndef.write", {"records": {"type": "uri"}}, "records"),
    ("card.ndef.write", {"records": ["https://example.com"]}, "record"),
    ("card.ndef.write", {"records": [{"type": "uri", "uri": 5}]}, "uri"),
    ("card.ndef.write", {"records": [{"type": "sound", "uri": "x"}]}, "type"),
    ("card.ndef.write", {"message": "D0000"}, "message"),
    ("card.ndef.write", {"records": [{"type": "uri", "uri": "x"}], "keys": ["D3F7D3F7D3F"]}, "keys"),
    ("card.ndef.write", {"records": [{"type": "uri", "uri": "x"}], "uri": "x"}, "unknown parameter"),
    ("card.ndef.read", {"keys": "D3F7D3F7D3F7"}, "keys"),
    ("card.ndef.format", {}, "key_b"),
    ("card.ndef.format", {"key_b": "B0B1B2B3B4"}, "key_b"),
    ("card.ndef.format", {"key_b": KEY_B, "sectors": [0]}, "sectors"),
    ("card.ndef.format", {"key_b": KEY_B, "sectors": [16]}, "sectors"),
    ("card.ndef.format", {"key_b": KEY_B, "sectors": "1-3"}, "sectors"),
    ("card.ndef.erase", {"transport": "yes"}, "transport"),
    ("card.ndef.lock", {"key_b": KEY_B}, "confirm"),
    ("card.ndef.lock", {"key_b": KEY_B, "confirm": True}, "confirm"),
    ("card.ndef.lock", {"key_b": KEY_B, "confirm": "read-only"}, "confirm"),
    ("card.ndef.lock", {"key_b": KEY_B, "confirm": "READ-ONLY FOREVER "}, "confirm"),
]


def test_params_are_checked_before_anything_reaches_the_card(phone_card):
    _, gateway = phone_card

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        before = await blocks_of(client, 4, 3)
        for method, params, word in BAD_PARAMS:
            answer = await client.request(method, {"reader": "front", **params})
            assert answer.get("error", {}).get("code") == -32602, (method, params, answer)
            assert word in answer["error"]["message"], (method, params, answer)
            assert KEY_B not in json.dumps(answer), (method, params, answer)
        assert await blocks_of(client, 4, 3) == before
        assert (await client.call("card.ndef.read", reader="front"))["records"] == PHONE_RECORDS
        await client.close()

    run(body())
    assert KEY_B not in gateway.stderr()


def test_a_blank_card_is_formatted_with_the_callers_key_b_erased_and_locked_only_when_confirmed(reader):
    sim, gateway = reader  # a 1K card in transport configuration

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        nothing = await client.request("card.ndef.read", {"reader": "front"})
        assert "error" in nothing, nothing  # no directory: nothing to read

        await client.call("card.ndef.format", reader="front", key_b=KEY_B, sectors=[1, 2, 3])
        assert (await client.call("card.ndef.read", reader="front"))["records"] == []
        # The directory's and the NDEF sectors' trailers as the reference lays them out, key B the caller's.
        dump = await client.call("card.dump", keys=["A0A1A2A3A4A5", "D3F7D3F7D3F7", KEY_B, "FFFFFFFFFFFF"],
                                 reader="front")
        blocks, keys = dump["blocks"], dump["SectorKeys"]
        pair = lambda sector: (keys[sector]["KeyA"], keys[sector]["KeyB"])  # noqa: E731
        assert blocks["3"][12:20] == "787788C1" and pair("0") == ("A0A1A2A3A4A5", KEY_B)
        for sector in (1, 2, 3):
            assert blocks[str(4 * sector + 3)][12:20] == "7F078840", sector
            assert pair(str(sector)) == ("D3F7D3F7D3F7", KEY_B), sector
        assert blocks["4"][:6] == "0300FE"
        assert keys["4"]["KeyA"] == "FFFFFFFFFFFF" and blocks["19"][12:20] == "FF078069"  # left alone

        await client.call("card.ndef.write", reader="front", records=[{"type": "uri", "uri": "tel:+4930123"}])
        await client.call("card.ndef.erase", reader="front")
        assert (await client.call("card.ndef.read", reader="front"))["records"] == []

        refused = await client.request("card.ndef.lock", {"reader": "front", "key_b": KEY_B})
        assert refused["error"]["code"] == -32602 and "read-only forever" in refused["error"]["message"]
        await client.call("card.ndef.write", reader="front", records=[FINAL])
        await client.call("card.ndef.lock", reader="front", key_b=KEY_B, confirm="read-only forever")
        assert (await client.call("card.ndef.read", reader="front"))["records"] == [FINAL]
        after = await client.request("card.ndef.write", {"reader": "front",
                                                          "records": [{"type": "uri", "uri": "https://x"}]})
        assert "error" in after, after
        await client.close()

    run(body())
    assert KEY_B not in gateway.stderr()


def test_an_arrival_carries_no_ndef_where_the_public_keys_open_nothing_or_the_reader_is_told_not_to(
        tmp_path, start_sim, start_gateway):
    eml = ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(PHONE_MESSAGE))
    phone = start_sim("--load", str(eml))
    blank = start_sim("--card", "1k", "--uid", "11223344")
    config = tmp_path / "gateway.json"
    config.write_text(json.dumps({"readers": [
        {"name": "quiet", "port": phone.port, "ndef_on_arrival": False},
        {"name": "blank", "port": blank.port}], "poll_ms": 50}))
    gateway = start_gateway("--config", str(config), "--listen", "127.0.0.1:0")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        for sim in (phone, blank):
            sim.take_card()
            await client.next("card.left")
        phone.give_card()
        quiet = await client.next("card.arrived")
        blank.give_card()
        bare = await client.next("card.arrived")
        assert quiet["reader"] == "quiet" and "ndef" not in quiet, quiet
        assert bare == {"reader": "blank", "uid": "11223344", "atqa": "0400", "sak": "08",
                        "type": "MIFARE Classic 1K"}, bare
        # The setting keeps the arrival quiet; a call still reads the message.
        assert (await client.call("card.ndef.read", reader="quiet"))["records"] == PHONE_RECORDS
        await client.close()

    run(body())


def test_an_arrival_waits_for_a_slow_cards_records_a_bounded_time_and_goes_without_them(
        tmp_path, start_sim, start_gateway):
    # Fifteen NDEF sectors full of text on a line paced at 9600 baud: the read takes seconds, far past the bound.
    long_message = ndef_card.message([ndef_card.text(chr(ord("a") + i) * 160) for i in range(4)])
    eml = ndef_card.write_eml(tmp_path / "long.eml", ndef_card.card_blocks(long_message, ndef_sectors=15))
    sim = start_sim("--load", str(eml), "--baud", "9600")
    gateway = start_gateway("--reader", f"front={sim.port}:9600", "--poll-ms", "50")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready(timeout=30)
        sim.take_card()
        await client.next("card.left", timeout=30)
        sim.give_card()
        arrived = await client.next("card.arrived", timeout=30)
        assert arrived["uid"] == "DEADBEEF" and "ndef" not in arrived, arrived
        # The read went on to its end; a call reads the whole message.
        read = await client.call("card.ndef.read", reader="front")
        assert [record["text"][0] for record in read["records"]] == ["a", "b", "c", "d"]
        await client.close()

    run(body(), timeout=120)
