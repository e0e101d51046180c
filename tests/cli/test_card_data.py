"""Card data across the tools: a partial dump in every format, the Classic family by SAK, Flipper files through
the emulator."""

import pytest

from conftest import quelt

LOCK_KEY = "0F1E2D3C4B5A"  # in no dictionary, the built-in one included
# Sector 2 opens only with a key no test gives; sector 3's block 12 can be read by nobody (data group 0: 111).
LOCKED_TRAILER = LOCK_KEY + "FF078069" + LOCK_KEY
BLOCK_12_UNREADABLE = "FFFFFFFFFFFF" + "EE169169" + "FFFFFFFFFFFF"


@pytest.fixture
def locked_card(start_sim):
    sim = start_sim()
    assert sim.quelt("write", "4", b"kept".hex() + "00" * 12).code == 0
    assert sim.quelt("write", "11", LOCKED_TRAILER).code == 0
    assert sim.quelt("write", "15", BLOCK_12_UNREADABLE).code == 0
    return sim


@pytest.mark.parametrize("extension", ["mct", "json", "nfc"])
def test_a_partial_dump_keeps_what_it_read_and_says_what_it_did_not(locked_card, start_sim, tmp_path, extension):
    dump = tmp_path / f"card.{extension}"
    run = locked_card.quelt("dump", "-o", str(dump))
    assert run.code == 10, run
    assert "warning: sector 2 not read: no key given opens it" in run.err, run
    assert "warning: block 12 not read: the card's access bits let no key given read it" in run.err, run
    assert ", partial, " in run.out, run
    blocks = quelt("--json", "view", str(dump)).json["sectors"]
    shown = {int(number): data for sector in blocks for number, data in sector["blocks"].items()}
    assert all(shown[block] == "--" * 16 for block in (8, 9, 10, 11, 12)), shown
    assert shown[13] == "00" * 16 and shown[4].startswith(b"kept".hex().upper()), shown

    # Restored onto another card, the blocks the dump does not know stay as that card holds them.
    target = start_sim("--uid", "CAFEF00D")
    assert target.quelt("write", "8", "77" * 16).code == 0
    run = target.quelt("restore", str(dump))
    assert run.code == 0, run
    assert "note: blocks 8-10, 12 left as the card holds them" in run.err, run
    assert "77 77 77" in target.quelt("read", "8").out
    assert "6B 65 70 74" in target.quelt("read", "4").out  # "kept"


@pytest.mark.parametrize("extension", ["bin", "mfd", "eml"])
def test_a_format_that_marks_nothing_refuses_a_partial_dump(locked_card, tmp_path, extension):
    dump = tmp_path / f"card.{extension}"
    run = locked_card.quelt("dump", "-o", str(dump))
    assert run.code == 9, run
    assert (f"card.{extension}: sectors 2, 3 hold bytes not known, which .bin, .mfd and .eml cannot mark; "
            ".mct, .json and .nfc can") in run.err, run
    assert not dump.exists()


def test_a_dump_of_a_card_whose_sector_0_is_locked_keeps_the_uid_where_the_format_can(start_sim, tmp_path):
    sim = start_sim("--uid", "04A1B2C3D4E5F6")
    assert sim.quelt("write", "3", LOCKED_TRAILER).code == 0
    for extension in ("json", "nfc"):
        dump = tmp_path / f"card.{extension}"
        run = sim.quelt("dump", "-o", str(dump))
        assert run.code == 10 and "sector 0 not read" in run.err, run
        view = quelt("--json", "view", str(dump)).json
        assert view["card"]["uid"] == "04A1B2C3D4E5F6" and view["sectors"][0]["blocks"]["0"] == "--" * 16, view
    run = sim.quelt("dump", "-o", str(tmp_path / "card.mct"))
    assert run.code == 9, run
    assert "card.mct: block 0 is not known, and .mct holds the UID nowhere else; .json and .nfc can" in run.err


def test_a_partial_dump_on_the_screen_exits_with_its_status(locked_card):
    run = locked_card.quelt("--json", "dump")
    assert run.code == 10, run
    assert run.json["unreadSectors"] == [2] and run.json["refusedBlocks"] == [12]
    assert run.json["blocks"]["9"] == "--" * 16


FAMILY = [
    # card, SAK, type, last block (None: no block command)
    ("1k", "08", "MIFARE Classic 1K", 63),
    ("1k", "88", "MIFARE Classic 1K (second-source chip)", 63),
    ("1k", "28", "MIFARE Classic 1K (emulated by a smart-card chip)", 63),
    ("1k", "01", "MIFARE Classic 1K (toy-figure tag)", 63),
    ("mini", "09", "MIFARE Classic Mini", 19),
    ("2k", "19", "MIFARE Classic 2K", 127),
    ("4k", "18", "MIFARE Classic 4K", 255),
    ("4k", "38", "MIFARE Classic 4K (emulated by a smart-card chip)", 255),
    ("2k", "10", "MIFARE Plus 2K in security level 2", None),
    ("4k", "11", "MIFARE Plus 4K in security level 2", None),
    ("1k", "20", "ISO/IEC 14443-4 card", None),
]


@pytest.mark.parametrize("card, sak, name, last", FAMILY, ids=[f"SAK {row[1]}" for row in FAMILY])
def test_every_card_of_the_family_is_named_and_laid_out_by_its_sak(start_sim, tmp_path, card, sak, name, last):
    sim = start_sim("--card", card, "--sak", sak)
    scan = sim.quelt("--json", "scan")
    assert scan.code == 0 and scan.json["sak"] == sak and scan.json["type"] == name, scan
    if last is None:
        for command in (["read", "1"], ["dump"], ["keys"]):
            run = sim.quelt(*command)
            assert run.code == 8, run
            assert f"the card (SAK {sak}) is a {name}, which takes no MIFARE Classic block command: " in run.err
        return
    assert sim.quelt("read", str(last)).code == 0
    if last < 255:  # a block number past 255 is refused as such
        run = sim.quelt("read", str(last + 1))
        assert run.code == 2 and f"has blocks 0 to {last}" in run.err, run
    dump = tmp_path / "card.nfc"
    assert sim.quelt("dump", "-o", str(dump)).code == 0
    assert f"SAK: {sak}\n" in dump.read_text()
    view = quelt("--json", "view", str(dump)).json
    assert view["card"]["type"] == name and view["card"]["blocks"] == last + 1, view


@pytest.mark.parametrize("extension", ["nfc", "json", "mct", "eml", "bin"])
def test_the_emulator_loads_and_saves_every_format(start_sim, tmp_path, extension):
    source = start_sim("--card", "2k", "--uid", "04A1B2C3D4E5F6")
    assert source.quelt("write", "100", b"2K card".hex() + "00" * 9).code == 0
    dump = tmp_path / f"card.{extension}"
    assert source.quelt("dump", "-o", str(dump)).code == 0
    saved = tmp_path / f"saved.{extension}"
    copy = start_sim("--load", str(dump), "--save", str(saved))
    scan = copy.quelt("--json", "scan").json
    assert scan["uid"] == "04A1B2C3D4E5F6" and scan["type"] == "MIFARE Classic 2K", scan
    assert "32 4B 20 63 61 72 64" in copy.quelt("read", "100").out
    copy.stop()
    assert quelt("diff", str(dump), str(saved)).code == 0
