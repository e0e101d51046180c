"""The card toolkit: access conditions, key maps and dictionaries, format, and the dump files without a reader."""

import json
import re
import subprocess

import pytest

from conftest import blank_card, quelt, write_eml

KEY_A = bytes.fromhex("1F2E3D4C5B6A")  # neither key is in the built-in dictionary: only a test gives them
KEY_B = bytes.fromhex("6A5B4C3D2E1F")
FORMATS = ["bin", "mfd", "eml", "json", "mct", "nfc"]


def rights(run):
    """The rows of `acl decode`: {"block 0": ("000", "A or B", ...), "key A": ("011", "never", "B"), ...}"""
    rows = {}
    for line in run.out.splitlines():
        match = re.match(r"^  (block \d|key A|access bits|key B)\s+([01]{3})\s+(.*)$", line)
        if match:
            rows[match[1]] = (match[2], *re.split(r"\s{2,}", match[3].strip()))
    return rows


@pytest.mark.parametrize("bits, rows, notes", [
    ("FF0780", {"block 0": ("000", "A", "A", "A", "A"), "key A": ("001", "never", "A"),
                "access bits": ("001", "A", "A"), "key B": ("001", "A", "A")}, ["key B can be read, so it is no key"]),
    ("7F078869", {"block 2": ("000", "A or B", "A or B", "A or B", "A or B"), "key A": ("011", "never", "B"),
                  "access bits": ("011", "A or B", "B"), "key B": ("011", "never", "B")}, []),
    ("08778F", {"block 1": ("110", "A or B", "B", "B", "A or B")}, []),
    ("F78F00", {"access bits": ("100", "A or B", "never")}, ["no key may change these access bits again"]),
    ("FF07FF", {}, ["CONTRADICTING: the bits of block 0, block 1, block 2, the trailer disagree"]),
])
def test_acl_decode_names_who_may_do_what(bits, rows, notes):
    run = quelt("acl", "decode", bits)
    assert run.code == 0, run
    decoded = rights(run)
    for name, row in rows.items():
        assert decoded[name] == row, run
    for note in notes:
        assert note in run.out, run
    document = quelt("--json", "acl", "decode", bits).json
    assert document["accessBits"] == bits[:6] and document["valid"] == (bits != "FF07FF")


@pytest.mark.parametrize("args, expected", [
    ([], "FF078069"),
    (["read-only"], "0F078F69"),
    (["key-b-writes"], "78778869"),
    (["value", "--gpb", "00"], "08778F00"),
    (["--data", "100", "--trailer", "011"], "78778869"),
    (["--block1", "110"], "DD278269"),
])
def test_acl_encode_builds_the_bytes_that_decode_reads_back(args, expected):
    run = quelt("--json", "acl", "encode", *args)
    assert run.code == 0, run
    assert run.json["bytes"] == expected
    assert quelt("--json", "acl", "decode", expected).json["data"] == run.json["data"]


@pytest.mark.parametrize("args, message", [
    (["acl", "decode", "FF07"], "access bits: 3 bytes (6 hex digits), or 4 with the general-purpose byte, got 2"),
    (["acl", "encode", "locked"], "no preset 'locked'; the presets are transport, read-only, key-b-writes, value"),
    (["acl", "encode", "--data", "12"], "--data: a condition is C1C2C3"),
])
def test_acl_refuses_what_it_cannot_read(args, message):
    run = quelt(*args)
    assert run.code == 2 and message in run.err, run


def test_encoded_access_bits_are_what_the_card_enforces(start_sim):
    bits = quelt("--json", "acl", "encode", "key-b-writes").json["bytes"]
    sim = start_sim()
    assert sim.quelt("write", "7", "FFFFFFFFFFFF" + bits + KEY_B.hex()).code == 0
    assert sim.quelt("read", "4").code == 0, "key A reads"
    refused = sim.quelt("write", "4", "11" * 16)
    assert refused.code == 8 and "key A may not write block 4 (condition 100: key B writes)" in refused.err, \
        "key A does not write"
    assert sim.quelt("-k", f"B:{KEY_B.hex()}", "write", "4", "11" * 16).code == 0, "key B writes"


@pytest.fixture
def keyed_card(tmp_path):
    """Sector 0 in transport state; sectors 1 to 15 with keys A0.. and B0.., key B hidden (7F 07 88)."""
    blocks = blank_card(bytes.fromhex("11223344"))
    for sector in range(1, 16):
        blocks[4 * sector + 3] = KEY_A + bytes.fromhex("7F078869") + KEY_B
    blocks[5] = b"in sector one".ljust(16, b"\0")
    return blocks, write_eml(tmp_path / "keyed.eml", blocks)


def test_a_key_that_opened_one_sector_is_tried_first_on_the_next(start_sim, tmp_path):
    blocks = blank_card(bytes.fromhex("11223344"))
    for sector in range(1, 16):
        blocks[4 * sector + 3] = KEY_A + bytes.fromhex("FF078069") + KEY_B
    blocks[5] = b"in sector one".ljust(16, b"\0")
    sim = start_sim("--load", str(write_eml(tmp_path / "card.eml", blocks)))
    dictionary = tmp_path / "keys.dic"
    dictionary.write_text("# transport first\nFFFFFFFFFFFF\n\n1F2E3D4C5B6A  # the card's\n")
    run = sim.quelt("--keys", str(dictionary), "--json", "dump")
    assert run.code == 0, run
    # 3 to select; sector 0: load, authenticate, read; sector 1: A of FFFFFFFFFFFF fails, B fails after a wake-up
    # and a select by UID (2 + 1), then another wake-up and select, load, authenticate with A0.. and read;
    # sectors 2 to 15: authenticate, read.
    assert run.json["exchanges"] == 3 + 3 + (1 + 3 + 4 + 1) + 14 * 2
    assert run.json["blocks"]["5"] == b"in sector one".ljust(16, b"\0").hex().upper()


@pytest.mark.parametrize("extension", ["bin", "json"])
def test_a_key_map_opens_each_sector_with_one_authentication(start_sim, keyed_card, tmp_path, extension):
    _, source = keyed_card
    sim = start_sim("--load", str(source))
    key_map = tmp_path / f"map.{extension}"
    run = sim.quelt("-k", "FFFFFFFFFFFF", "-k", KEY_A.hex(), "-k", KEY_B.hex(), "keys", "-o", str(key_map))
    assert run.code == 0, run
    if extension == "bin":
        assert key_map.read_bytes() == b"\xff" * 6 + KEY_A * 15 + b"\xff" * 6 + KEY_B * 15
    else:
        keys = json.loads(key_map.read_text())["SectorKeys"]
        assert keys["0"] == {"KeyA": "FFFFFFFFFFFF", "KeyB": "FFFFFFFFFFFF"}
        assert keys["15"] == {"KeyA": KEY_A.hex().upper(), "KeyB": KEY_B.hex().upper()}
    run = sim.quelt("--keymap", str(key_map), "--json", "dump")
    assert run.code == 0, run
    assert run.json["exchanges"] == 3 + 16 * 2 + 2, "two key loads, one authentication and one read a sector"
    assert run.json["blocks"]["15"] == (KEY_A + bytes.fromhex("7F078869") + KEY_B).hex().upper(), "keys kept"

    other = start_sim("--card", "4k")
    run = other.quelt("--keymap", str(key_map), "read", "4")
    assert run.code == 2 and "holds the keys of 16 sectors, the card (MIFARE Classic 4K) has 40" in run.err, run


def test_a_dump_serves_as_a_key_map(start_sim, keyed_card, tmp_path):
    _, source = keyed_card
    sim = start_sim("--load", str(source))
    run = sim.quelt("--keys-from", str(source), "-k", "FFFFFFFFFFFF", "--json", "value", "set", "6", "-5")
    assert run.code == 0, run
    assert run.json == {"block": 6, "value": -5, "address": 6}
    mct = tmp_path / "unknown.mct"
    mct.write_text("".join(f"+Sector: {s}\n" + "".join(("-" * 32 if b == 3 and s == 1 else "00" * 16) + "\n"
                                                        for b in range(4)) for s in range(16))
                   .replace("+Sector: 0\n" + "00" * 16, "+Sector: 0\n11223344440804000000000000000000"))
    run = sim.quelt("--keys-from", str(mct), "read", "4")
    assert run.code == 7, "a key the dump does not know is not taken from it"
    assert f"no key given opens sector 1 ({mct} has no key for it, " in run.err, run
    assert "search a dictionary with `quelt keys --keys FILE`, or give --key or --keys)" in run.err, run


def test_format_puts_the_card_back_to_its_transport_state(start_sim, keyed_card, tmp_path):
    blocks, source = keyed_card
    blocks[12] = bytes.fromhex("E8030000 17FCFFFF E8030000 0CF30CF3")
    write_eml(source, blocks)
    sim = start_sim("--load", str(source))
    run = sim.quelt("format")
    assert run.code == 7 and "nothing written: sector 1: no key given opens it" in run.err, run
    assert sim.quelt("-k", KEY_A.hex(), "read", "5").out.count("in sector one") == 1

    run = sim.quelt("--keys-from", str(source), "format")
    assert run.code == 0, run
    assert "63 blocks written, data zeroed, every trailer FFFFFFFFFFFF FF 07 80 69 FFFFFFFFFFFF" in run.out
    dump = tmp_path / "after.bin"
    assert sim.quelt("dump", "-o", str(dump)).code == 0
    assert dump.read_bytes()[16:] == b"".join(blank_card(bytes.fromhex("11223344"))[1:])


@pytest.fixture
def sample_dump(tmp_path):
    """A 1K card with text, a value block, an NDEF directory in sector 0, and a hidden key B in sector 2."""
    blocks = blank_card(bytes.fromhex("11223344"))
    blocks[1] = bytes.fromhex("140103E103E103E103E103E103E103E1")
    blocks[2] = bytes.fromhex("03E103E103E103E103E103E103E103E1")
    blocks[3] = bytes.fromhex("A0A1A2A3A4A5 787788C1 B0B1B2B3B4B5")
    blocks[4] = b"Hello, quelt!".ljust(16, b"\0")
    blocks[9] = bytes.fromhex("E8030000 17FCFFFF E8030000 09F609F6")
    blocks[11] = KEY_A + bytes.fromhex("7F078869") + bytes(6)
    return blocks, write_eml(tmp_path / "sample.eml", blocks)


def test_view_shows_sectors_rights_values_and_the_directory(sample_dump):
    _, dump = sample_dump
    run = quelt("view", str(dump))
    assert run.code == 0, run
    assert f"{dump}: MIFARE Classic 1K  UID 11223344  ATQA 04 00  SAK 08" in run.out
    assert f"sector 2  key A {KEY_A.hex().upper()}  key B not known  access bits 7F 07 88" in run.out
    assert "value 1000 (address 9)" in run.out
    assert re.search(r"block 0\s+100\s+A or B\s+B\s+never\s+never", run.out), run
    assert "sector 3  " in run.out and run.out.count("access as in sector 1") == 13, "sectors 3 to 15"
    assert "sector 0: CRC 14, correct; card publisher sector 1" in run.out
    assert re.search(r"sector 15  E103  NDEF", run.out), run
    document = quelt("--json", "view", str(dump)).json
    assert document["mad"]["copies"][0]["crcOk"] is True
    assert document["sectors"][2]["keyB"] is None and document["sectors"][2]["values"]["9"]["value"] == 1000
    assert document["sectors"][0]["access"]["data"][0]["write"] == "B"


def test_view_says_when_a_directory_crc_is_wrong(sample_dump):
    blocks, dump = sample_dump
    blocks[2] = bytes(16)
    write_eml(dump, blocks)
    run = quelt("view", str(dump))
    assert "sector 0: CRC 14, wrong (the entries give" in run.out, run


@pytest.mark.parametrize("first", FORMATS)
@pytest.mark.parametrize("second", FORMATS)
def test_convert_between_every_pair_of_formats_keeps_the_card(sample_dump, tmp_path, first, second):
    _, dump = sample_dump
    a, b = tmp_path / f"a.{first}", tmp_path / f"b.{second}"
    for source, target in ((dump, a), (a, b)):
        run = quelt("convert", str(source), str(target))
        assert run.code == 0, run
    run = quelt("diff", str(dump), str(b))
    assert run.code == 0, run
    assert run.out == f"{dump} and {b} hold the same 64 blocks\n"
    assert quelt("--json", "view", str(b)).json["sectors"][2]["keyB"] is None, "key B stays not known"


def test_diff_shows_the_blocks_that_differ_and_exits_1(sample_dump, tmp_path):
    blocks, dump = sample_dump
    changed = list(blocks)
    changed[4] = b"Hello, world!".ljust(16, b"\0")
    other = write_eml(tmp_path / "other.eml", changed)
    run = quelt("diff", str(dump), str(other))
    assert run.code == 1, run
    assert run.err == ""
    lines = run.out.splitlines()
    assert lines[0] == "block 4 (sector 1)"
    marks = lines[3].strip()
    assert marks == "^^ ^^ ^^    ^^", run  # quelt -> world: the l is the same
    assert lines[-1] == "1 block differs"
    document = quelt("--json", "diff", str(dump), str(other))
    assert document.code == 1 and document.json["differences"][0]["block"] == 4
    mini = write_eml(tmp_path / "mini.eml", blank_card(bytes.fromhex("11223344"), 20))
    run = quelt("diff", str(dump), str(mini))
    assert run.code == 1 and "blocks 20-63 only in" in run.out, run
    missing = quelt("diff", str(dump), str(tmp_path / "none.eml"))
    assert missing.code == 9 and "none.eml" in missing.err


def test_convert_says_what_a_format_cannot_hold(tmp_path):
    mct = tmp_path / "card.mct"
    quelt("-p", "sim", "dump", "-o", str(mct))
    text = mct.read_text().splitlines()
    text[6] = "----" + text[6][4:]  # two bytes of block 4 not known
    mct.write_text("\n".join(text) + "\n")
    for target in ("card.bin", "card.eml"):
        run = quelt("convert", str(mct), str(tmp_path / target))
        assert run.code == 9, run
        assert ("sector 1 holds bytes not known, which .bin, .mfd and .eml cannot mark; .mct, .json and .nfc can"
                in run.err), run
        assert not (tmp_path / target).exists()
    for target in ("copy.mct", "copy.json", "copy.nfc"):
        assert quelt("convert", str(mct), str(tmp_path / target)).err == ""
        assert quelt("diff", str(mct), str(tmp_path / target)).code == 0, target
    run = quelt("convert", str(mct), str(tmp_path / "card.txt"))
    assert run.code == 2 and "unknown dump format" in run.err
