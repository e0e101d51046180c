"""NDEF from Python against quelt-sim: a phone-written card read into record objects, records and raw messages
written and read back, a blank card formatted with the caller's key B, erased, and made read-only only with its
own confirmation; the record classes mapped to and from message bytes through the engine's codec."""

import sys
from pathlib import Path

import pytest

import quelt
from quelt.ndef import MimeRecord, Record, TextRecord, UriRecord

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import ndef_card  # noqa: E402

KEY_B = ndef_card.ISSUER_KEY_B
PHONE = ndef_card.message([ndef_card.uri("https://example.com"), ndef_card.text("Hallo", "de")])


@pytest.fixture
def phone_card(start_sim, tmp_path):
    eml = ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(PHONE))
    return start_sim("--load", str(eml))


def test_a_phone_written_card_reads_as_record_objects(phone_card):
    with quelt.Reader(phone_card) as r:
        records = r.ndef_read()
    assert records == [UriRecord("https://example.com"), TextRecord("Hallo", lang="de")]
    assert quelt.ndef.encode(records) == PHONE


# Each record as the NFC Forum lays it out, built byte by byte in ndef_card, against the engine's codec both ways.
CODEC_CASES = [
    (UriRecord("https://www.example.com/a"), ndef_card.uri("https://www.example.com/a")),
    (UriRecord("urn:nfc:x"), ndef_card.record(1, b"U", b"\x23x")),
    (TextRecord("Grüße", lang="de"), ndef_card.text("Grüße", "de")),
    (TextRecord("日本語", lang="ja", encoding="utf-16"), ndef_card.text("日本語", "ja", utf16=True)),
    (MimeRecord("application/octet-stream", b"\x00\xFF\x10"), ndef_card.mime("application/octet-stream",
                                                                           b"\x00\xFF\x10")),
    (Record("external", {"domain_type": "android.com:pkg", "data_base64": "b3JnLnF1ZWx0"}),
     ndef_card.record(4, b"android.com:pkg", b"org.quelt")),
    (Record.raw(1, b"Zz", b"\x01\x02"), ndef_card.record(1, b"Zz", b"\x01\x02")),
]


@pytest.mark.parametrize("record, raw", CODEC_CASES, ids=[type(r).__name__ + str(i) for i, (r, _) in
                                                           enumerate(CODEC_CASES)])
def test_records_map_to_and_from_their_bytes(record, raw):
    assert quelt.ndef.decode(ndef_card.message([raw])) == [record]
    assert quelt.ndef.encode([record]) == ndef_card.message([raw])


def test_what_is_not_a_record_is_refused_before_the_engine():
    with pytest.raises(TypeError):
        quelt.ndef.encode(["https://example.com"])
    with pytest.raises(quelt.CardArgumentError):
        quelt.ndef.encode([Record("uri", {})])  # a URI record without its URI: the engine's refusal


def test_written_records_and_bytes_read_back_and_a_message_too_long_says_what_fits(phone_card):
    written = [TextRecord("on the card", lang="en-GB"), UriRecord("https://www.home-assistant.io/tag/77"),
               MimeRecord("text/vcard", b"BEGIN:VCARD\r\nEND:VCARD\r\n")]
    with quelt.Reader(phone_card) as r:
        r.ndef_write(written)
        assert r.ndef_read() == written
        raw = ndef_card.message([ndef_card.uri("http://raw.test")])
        r.ndef_write(raw)
        assert r.ndef_read() == [UriRecord("http://raw.test")]
        assert r.ndef_read_message() == raw
        with pytest.raises(quelt.QueltError) as refused:
            r.ndef_write([TextRecord("x" * 200)])
        assert "fit" in str(refused.value)
        assert r.ndef_read() == [UriRecord("http://raw.test")]


def test_a_blank_card_is_formatted_erased_and_made_read_only_only_when_confirmed(start_sim):
    port = start_sim("--card", "1k")
    with quelt.Reader(port) as r:
        with pytest.raises(quelt.QueltError):
            r.ndef_read()  # no directory yet
        with pytest.raises(TypeError):
            r.ndef_format()  # key B is the caller's, never a built-in one
        r.ndef_format(key_b=KEY_B, sectors=[1, 2])
        assert r.ndef_read() == []
        image = r.dump(keys=[ndef_card.MAD_KEY, ndef_card.NDEF_KEY, KEY_B, quelt.TRANSPORT_KEY])
        assert image.blocks[3][6:10] == bytes.fromhex("787788C1") and image.keys[0] == (ndef_card.MAD_KEY, KEY_B)
        assert [image.blocks[4 * s + 3][6:10].hex().upper() for s in (1, 2, 3)] == ["7F078840", "7F078840",
                                                                                   "FF078069"]
        r.ndef_write([UriRecord("tel:+4930123")])
        r.ndef_erase()
        assert r.ndef_read() == []

        for confirm in (None, "", "yes", "read-only", "Read-only forever"):
            with pytest.raises((ValueError, TypeError)):
                r.ndef_lock(key_b=KEY_B, confirm=confirm)
        assert r.dump(keys=[ndef_card.NDEF_KEY]).blocks[7][6:10] == bytes.fromhex("7F078840")  # untouched
        r.ndef_write([TextRecord("final")])
        r.ndef_lock(key_b=KEY_B, confirm="read-only forever")
        assert r.ndef_read() == [TextRecord("final")]
        with pytest.raises(quelt.QueltError):
            r.ndef_write([TextRecord("again")])
