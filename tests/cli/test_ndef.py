"""NDEF through the tool, against quelt-sim: cards a phone formatted, cards the tool formats, records written and
read back, erase, lock, a message that does not fit, and the records of a dump."""

import shlex
from pathlib import Path

import pytest

from conftest import blank_card, quelt, write_eml
from ndef_cards import (ISSUER_KEY_B, MAD_ACCESS, MAD_KEY_A, NDEF_ACCESS, NDEF_KEY_A, READ_ONLY_ACCESS,
                        long_record, mad_crc, ndef_card, short_record, text_record, tlv, uri_record)

OWN_KEY_B = "4B6579422121"  # a key B of the user's own choosing


def card_blocks(sim) -> dict:
    """Every block of the card, read with the keys of every layout these tests make."""
    run = sim.quelt("--json", "-k", "A:" + MAD_KEY_A, "-k", "A:" + NDEF_KEY_A, "-k", "A:FFFFFFFFFFFF", "dump")
    assert run.code == 0, run
    return run.json["blocks"]


def card_bytes(sim, first: int, count: int) -> bytes:
    """Data blocks read with the public key of the NDEF sectors."""
    blocks = sim.quelt("--json", "-k", "A:" + NDEF_KEY_A, "read", str(first), str(count)).json["blocks"]
    return b"".join(bytes.fromhex(blocks[str(first + i)]) for i in range(count))


@pytest.fixture
def phone_card(start_sim, tmp_path):
    """phone_card(message or stream=...) -> Sim with a 1K card a phone formatted and wrote."""
    def start(message: bytes = b"", **layout):
        path = write_eml(tmp_path / "phone.eml", ndef_card(message, **layout))
        return start_sim("--load", str(path))
    return start


TWO_RECORDS = (uri_record(4, "example.com", last=False) +
               text_record("Hello", "en", first=False))
LONG_TEXT = "quelt " * 60  # 360 bytes: a long record in a long TLV over three sectors

CARDS = [
    # name, message, the records' JSON form, the lines `ndef read` prints
    ("a URI", uri_record(4, "example.com"), [{"type": "uri", "uri": "https://example.com"}],
     ["https://example.com"]),
    ("a text in UTF-16", text_record("Grüße", "de", utf16=True),
     [{"type": "text", "text": "Grüße", "lang": "de", "encoding": "utf-16"}], ["Grüße"]),
    ("two records", TWO_RECORDS,
     [{"type": "uri", "uri": "https://example.com"}, {"type": "text", "text": "Hello", "lang": "en"}],
     ["https://example.com", "Hello"]),
    ("a long TLV", text_record(LONG_TEXT), [{"type": "text", "text": LONG_TEXT, "lang": "en"}], [LONG_TEXT]),
    ("a MIME record", short_record(2, b"text/plain", b"plain bytes"),
     [{"type": "mime", "mime": "text/plain", "data_base64": "cGxhaW4gYnl0ZXM="}], ["text/plain"]),
    ("the empty message", b"", [], ["empty"]),
]


def subset(expected: dict, actual: dict) -> bool:
    return all(actual.get(key) == value for key, value in expected.items())


@pytest.mark.parametrize("name, message, records, lines", CARDS, ids=[row[0] for row in CARDS])
def test_a_card_a_phone_wrote_reads_as_its_records(phone_card, name, message, records, lines):
    sim = phone_card(message)
    run = sim.quelt("--json", "ndef", "read")
    assert run.code == 0, run
    got = run.json["records"]
    assert len(got) == len(records) and all(subset(e, a) for e, a in zip(records, got)), got
    assert run.json["bytes"] == len(message)
    text = sim.quelt("ndef", "read")
    assert text.code == 0 and all(line in text.out for line in lines), text
    raw = sim.quelt("ndef", "read", "--raw")
    assert raw.code == 0 and bytes.fromhex(raw.out.strip()) == message, raw


def test_a_read_opens_each_ndef_sector_once_with_the_public_keys(phone_card, tmp_path):
    # The message's TLV ends in sector 8 of the 12 NDEF sectors: the sectors after it are not read.
    sim = phone_card(text_record(LONG_TEXT), ndef_sectors=range(1, 13))
    assert (len(tlv(text_record(LONG_TEXT))) - 1 + 47) // 48 == 8
    run = sim.quelt("--trace", "--json", "ndef", "read")
    assert run.code == 0, run
    # Requests on the wire: > 02 ADDR LEN CMD ...; 37 authenticates, its block the sixth byte.
    requests = [line.split("> ", 1)[1].split() for line in run.err.splitlines() if " > " in line]
    authenticated = [int(frame[5], 16) // 4 for frame in requests if frame[3] == "37"]
    assert authenticated == list(range(0, 9)), authenticated
    assert run.json["records"][0]["text"] == LONG_TEXT


def test_a_leading_null_and_a_proprietary_tlv_are_skipped(phone_card):
    message = uri_record(3, "quelt.example/tag")
    sim = phone_card(stream=b"\x00\x00\xfd\x02\xaa\xbb" + tlv(message))
    run = sim.quelt("--json", "ndef", "read")
    assert run.code == 0 and run.json["records"][0]["uri"] == "http://quelt.example/tag", run


WRITES = [
    # what `ndef write` is given, the records read back, the message's bytes where they are known by heart
    (["--uri", "https://example.com"], [{"type": "uri", "uri": "https://example.com"}],
     bytes.fromhex("D1010C55046578616D706C652E636F6D")),
    (["--uri", "tel:+4912345"], [{"type": "uri", "uri": "tel:+4912345"}], uri_record(5, "+4912345")),
    (["--text", "Bonjour", "--lang", "fr"], [{"type": "text", "text": "Bonjour", "lang": "fr"}],
     text_record("Bonjour", "fr")),
    (["--text", "Hello"], [{"type": "text", "text": "Hello", "lang": "en"}], text_record("Hello")),
    (["--uri", "https://example.com", "--text", "Hello"],
     [{"type": "uri", "uri": "https://example.com"}, {"type": "text", "text": "Hello"}], TWO_RECORDS),
    (["--text", "Hello", "--uri", "https://example.com"],
     [{"type": "text", "text": "Hello"}, {"type": "uri", "uri": "https://example.com"}],
     text_record("Hello", last=False) + uri_record(4, "example.com", first=False)),
]


@pytest.mark.parametrize("args, records, message", WRITES, ids=[" ".join(row[0]) for row in WRITES])
def test_records_written_read_back(phone_card, args, records, message):
    sim = phone_card(uri_record(4, "old.example"))
    run = sim.quelt("ndef", "write", *args)
    assert run.code == 0, run
    read = sim.quelt("--json", "ndef", "read")
    got = read.json["records"]
    assert len(got) == len(records) and all(subset(e, a) for e, a in zip(records, got)), got
    assert bytes.fromhex(sim.quelt("ndef", "read", "--raw").out.strip()) == message
    assert card_bytes(sim, 4, 3)[:len(tlv(message))] == tlv(message)


def test_a_mime_record_and_a_message_file_are_written_as_they_are(phone_card, tmp_path):
    sim = phone_card()
    vcard = tmp_path / "card.vcf"
    vcard.write_bytes(b"BEGIN:VCARD\r\nFN:Ada\r\nEND:VCARD\r\n")
    assert sim.quelt("ndef", "write", "--mime", "text/vcard", str(vcard)).code == 0
    raw = bytes.fromhex(sim.quelt("ndef", "read", "--raw").out.strip())
    assert raw == short_record(2, b"text/vcard", vcard.read_bytes())

    message = tmp_path / "message.ndef"
    message.write_bytes(short_record(4, b"example.com:t", b"\x01\x02"))
    run = sim.quelt("ndef", "write", "--message", str(message))
    assert run.code == 0, run
    assert bytes.fromhex(sim.quelt("ndef", "read", "--raw").out.strip()) == message.read_bytes()


def test_a_message_too_long_says_how_many_bytes_fit_and_writes_nothing(phone_card):
    sim = phone_card(uri_record(4, "kept.example"), ndef_sectors=range(1, 3))  # 96 bytes of NDEF sectors
    before = card_bytes(sim, 4, 3) + card_bytes(sim, 8, 3)
    run = sim.quelt("ndef", "write", "--text", "x" * 100)
    assert run.code == 2, run
    # 96 bytes hold the TLV's type and one-byte length and 94 bytes (a terminator only where room is left).
    assert "94 bytes fit" in run.err, run
    assert card_bytes(sim, 4, 3) + card_bytes(sim, 8, 3) == before


def test_a_card_without_ndef_is_said_so(start_sim):
    sim = start_sim()
    run = sim.quelt("ndef", "read")
    assert run.code == 1 and "no application directory" in run.err and "ndef format" in run.err, run


def test_format_needs_a_key_b_of_the_users_own_and_says_how_to_choose_one(start_sim):
    sim = start_sim()
    before = card_blocks(sim)
    run = sim.quelt("ndef", "format")
    assert run.code == 2, run
    assert "--key-b" in run.err and "-k B:" in run.err, run
    assert card_blocks(sim) == before  # nothing sent to the card


def test_a_blank_card_formatted_then_written(start_sim):
    sim = start_sim()
    run = sim.quelt("ndef", "format", "--key-b", OWN_KEY_B)
    assert run.code == 0, run
    # Key B alone opens every sector (the dump is whole), the public keys A every one too.
    by_b = sim.quelt("--json", "-k", "B:" + OWN_KEY_B, "dump")
    assert by_b.code == 0 and all(by_b.json["blocks"][str(s * 4 + 3)].endswith(OWN_KEY_B) for s in range(16))
    blocks = sim.quelt("--json", "-k", "A:" + MAD_KEY_A, "-k", "A:" + NDEF_KEY_A, "dump").json["blocks"]
    directory = bytes.fromhex(blocks["1"] + blocks["2"])
    assert directory[2:] == bytes.fromhex("03E1") * 15
    assert directory[0] == mad_crc(directory[1:])
    assert blocks["3"][:20] == MAD_KEY_A + MAD_ACCESS + "C1"
    assert all(blocks[str(s * 4 + 3)][:20] == NDEF_KEY_A + NDEF_ACCESS + "40" for s in range(1, 16))
    assert blocks["4"].startswith("0300FE")
    empty = sim.quelt("--json", "ndef", "read")
    assert empty.code == 0 and empty.json["records"] == [], empty

    assert sim.quelt("ndef", "write", "--uri", "https://example.com").code == 0
    assert sim.quelt("--json", "ndef", "read").json["records"][0]["uri"] == "https://example.com"


def test_format_takes_the_key_b_the_user_gave_and_only_the_sectors_asked(start_sim):
    sim = start_sim()
    run = sim.quelt("-k", "B:" + OWN_KEY_B, "ndef", "format", "--sectors", "1-2")
    assert run.code == 0, run
    blocks = sim.quelt("--json", "-k", "A:" + MAD_KEY_A, "-k", "A:" + NDEF_KEY_A, "-k", "A:FFFFFFFFFFFF",
                       "dump").json["blocks"]
    assert sim.quelt("-k", "B:" + OWN_KEY_B, "read", "1").code == 0
    assert [blocks[str(s * 4 + 3)][:20] for s in (1, 2)] == [NDEF_KEY_A + NDEF_ACCESS + "40"] * 2
    assert blocks["15"] == "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"  # sector 3 untouched
    directory = bytes.fromhex(blocks["1"] + blocks["2"])
    assert directory[2:6] == bytes.fromhex("03E103E1") and directory[6:] == bytes(26)


def test_erase_empties_the_message(phone_card):
    sim = phone_card(TWO_RECORDS)
    run = sim.quelt("ndef", "erase")
    assert run.code == 0, run
    assert sim.quelt("--json", "ndef", "read").json["records"] == []
    assert card_bytes(sim, 4, 1)[:3] == bytes.fromhex("0300FE")


def test_erase_to_transport_gives_the_sectors_back(phone_card):
    sim = phone_card(TWO_RECORDS, ndef_sectors=range(1, 3))
    run = sim.quelt("-k", "B:" + ISSUER_KEY_B, "ndef", "erase", "--transport")
    assert run.code == 0, run
    blocks = card_blocks(sim)
    transport = "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"
    assert [blocks[str(s * 4 + 3)] for s in (1, 2)] == [transport] * 2
    assert all(blocks[str(b)] == "00" * 16 for b in (4, 5, 6, 8, 9, 10))
    assert sim.quelt("ndef", "read").code == 1  # no NDEF sector is left in the directory


@pytest.mark.parametrize("flags", [[], ["--read-only"], ["--yes-forever"]], ids=["none", "read-only", "yes-forever"])
def test_lock_is_refused_without_both_confirmations(phone_card, flags):
    sim = phone_card(uri_record(4, "example.com"))
    before = card_blocks(sim)
    run = sim.quelt("ndef", "lock", *flags)
    assert run.code == 2, run
    assert "cannot be undone" in run.err and "--read-only --yes-forever" in run.err, run
    assert card_blocks(sim) == before


def test_lock_makes_the_card_read_only_for_good(phone_card):
    sim = phone_card(uri_record(4, "example.com"))
    run = sim.quelt("-k", "B:" + ISSUER_KEY_B, "ndef", "lock", "--read-only", "--yes-forever")
    assert run.code == 0, run
    assert sim.quelt("--json", "ndef", "read").json["records"][0]["uri"] == "https://example.com"
    blocks = sim.quelt("--json", "-k", "A:" + NDEF_KEY_A, "-k", "A:" + MAD_KEY_A, "dump").json["blocks"]
    assert blocks["3"][12:20] == READ_ONLY_ACCESS + "C1"
    assert all(blocks[str(s * 4 + 3)][12:20] == READ_ONLY_ACCESS + "43" for s in range(1, 16))
    run = sim.quelt("-k", "B:" + ISSUER_KEY_B, "ndef", "write", "--uri", "https://other.example")
    assert run.code != 0, run
    assert sim.quelt("--json", "ndef", "read").json["records"][0]["uri"] == "https://example.com"


def test_view_shows_the_records_of_a_dump(tmp_path):
    dump = write_eml(tmp_path / "phone.eml", ndef_card(TWO_RECORDS))
    run = quelt("view", str(dump))
    assert run.code == 0, run
    assert "https://example.com" in run.out and "Hello" in run.out, run
    document = quelt("--json", "view", str(dump)).json
    assert [record["type"] for record in document["ndef"]["records"]] == ["uri", "text"], document["ndef"]

    # A directory whose CRC fails is said to fail, and its sectors are not taken for NDEF.
    bad = write_eml(tmp_path / "bad.eml", ndef_card(TWO_RECORDS, mad_crc_fix=0x55))
    run = quelt("view", str(bad))
    assert run.code == 0 and "wrong" in run.out and "https://example.com" not in run.out, run

    plain = write_eml(tmp_path / "plain.eml", blank_card(bytes.fromhex("01020304")))
    assert quelt("--json", "view", str(plain)).json["ndef"] is None


def test_the_manual_pages_ndef_examples_hold_as_written(start_sim):
    """Every `ndef` line of the manual page's EXAMPLES, run in order on a blank card, with the emulator's port
    for the reader's."""
    page = (Path(__file__).resolve().parents[2] / "docs" / "man" / "quelt.h2m").read_text()
    examples = page.split("[EXAMPLES]", 1)[1].split(".fi", 1)[0].replace("\\-", "-")
    lines = [line.split("  #", 1)[0] for line in examples.splitlines() if " ndef " in line]
    assert len(lines) >= 5, lines  # the section was found and holds the ndef examples
    sim = start_sim()
    for line in lines:
        words = shlex.split(line.replace("/dev/ttyUSB0", sim.port))
        assert words[0] == "quelt"
        run = quelt(*words[1:])
        assert run.code == 0, (line, run)
    # What they leave: the records written, then erased, on a card now read-only.
    assert sim.quelt("--json", "ndef", "read").json["records"] == []
    assert sim.quelt("ndef", "write", "--text", "again").code != 0


def test_a_message_saved_by_read_is_written_as_it_is_onto_another_card(phone_card, start_sim, tmp_path):
    source = phone_card(TWO_RECORDS)
    saved = tmp_path / "message.ndef"
    run = source.quelt("ndef", "read", "-o", str(saved))
    assert run.code == 0 and saved.read_bytes() == TWO_RECORDS, run
    target = start_sim("--uid", "CAFEF00D")
    assert target.quelt("ndef", "format", "--key-b", OWN_KEY_B).code == 0
    assert target.quelt("ndef", "write", "--message", str(saved)).code == 0
    assert bytes.fromhex(target.quelt("ndef", "read", "--raw").out.strip()) == TWO_RECORDS


REFUSED = [
    # arguments, what the error says
    (["write", "--mime", "text/plain"], "--mime: 2 required TYPE FILE missing"),
    (["write", "--mime", "", "{lying}"], "--mime takes a MIME type (1 to 255 bytes)"),
    (["write", "--message", "{lying}"], "--message: "),
    (["write", "--message", "{lying}", "--uri", "https://example.com"], "give it alone"),
    (["write"], "give the records"),
    (["write", "--text", "hi", "--lang", "x" * 64], "ndef write: "),
    (["format", "--key-b", OWN_KEY_B, "--sectors", "0"], "--sectors: '0' is not a number from 1 to 39"),
    (["format", "--key-b", OWN_KEY_B, "--sectors", "20"], "20"),  # a 1K card has sectors 0 to 15
    (["format", "--key-b", "12345"], "--key-b: '12345' has an odd number of hex digits"),
    (["-k", "B:" + OWN_KEY_B, "-k", "B:" + ISSUER_KEY_B, "format"], "several keys B"),
]


@pytest.mark.parametrize("args, said", REFUSED, ids=[" ".join(row[0])[:50] for row in REFUSED])
def test_what_cannot_be_done_is_refused_with_the_card_unchanged(phone_card, tmp_path, args, said):
    lying = tmp_path / "lying.ndef"
    lying.write_bytes(bytes.fromhex("D101FF55") + b"short")  # a payload length past the file's end
    sim = phone_card(uri_record(4, "kept.example"))
    before = card_blocks(sim)
    words = [word.replace("{lying}", str(lying)) for word in args]
    split = words.index("format") if "format" in words else words.index("write")
    run = sim.quelt(*words[:split], "ndef", *words[split:])
    assert run.code == 2 and said in run.err, run
    assert card_blocks(sim) == before


HOSTILE_DUMPS = [
    # what the NDEF sectors hold, what view says of it
    ("a TLV longer than its sectors", b"\x03\xff\x10\x00" + uri_record(4, "example.com"), "NDEF message not shown: "),
    ("a record longer than its message", tlv(bytes.fromhex("D1 01 40 55 04") + b"example.com"),
     "NDEF message not shown: "),
    ("no terminator, the stream full", tlv(text_record("y" * 706)), "y" * 706),  # 4 + 716 bytes: no room for FE
    ("escape bytes in a URI", tlv(uri_record(4, "example.com/\x1b[2J")), "https://example.com/\\x1B[2J"),
]


@pytest.mark.parametrize("name, stream, said", HOSTILE_DUMPS, ids=[row[0] for row in HOSTILE_DUMPS])
def test_view_of_a_hostile_dump_says_what_is_wrong_and_never_steers_the_terminal(tmp_path, name, stream, said):
    dump = write_eml(tmp_path / "hostile.eml", ndef_card(b"", stream=stream[:720]))
    run = quelt("view", str(dump))
    assert run.code == 0 and said in run.out and "\x1b" not in run.out, run
    document = quelt("--json", "view", str(dump)).json["ndef"]
    assert ("error" in document) == said.startswith("NDEF message not shown"), document


def test_a_file_that_cannot_be_written_is_said_before_the_card_is_read(phone_card, tmp_path):
    sim = phone_card(uri_record(4, "example.com"))
    run = sim.quelt("--trace", "ndef", "read", "-o", str(tmp_path / "missing" / "message.ndef"))
    assert run.code == 9 and "cannot be written" in run.err, run
    assert " > " not in run.err, run  # not one frame sent
