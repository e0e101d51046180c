"""The keys a card command tries without being told (the built-in dictionary, after the keys given), and the
messages that say what to do next: a key not found, a reader that does not answer, an argument in the wrong
place, the help of each command."""

import re
from pathlib import Path

import pytest

from conftest import blank_card, quelt, write_eml

DICTIONARY = Path(__file__).resolve().parents[2] / "mifare" / "default-keys.dic"
BUILT_IN = [line.strip() for line in DICTIONARY.read_text().splitlines() if line.strip() and line[0] != "#"]
FIRST, MIDDLE, LAST = BUILT_IN[0], BUILT_IN[len(BUILT_IN) // 2], BUILT_IN[-1]
SECRET = "3C5A96F00F69"  # in no dictionary
OPEN_BITS = "FF078069"   # key A reads and writes everything; key B readable, so no key of its own


def card_of_defaults(path: Path) -> Path:
    """A 1K card whose sectors 1-5 open with the middle key, 6-15 with the last, sector 0 with the first: a
    dump must take three keys of the built-in dictionary, none given."""
    blocks = blank_card(bytes.fromhex("11223344"))
    for sector in range(1, 16):
        key = MIDDLE if sector <= 5 else LAST
        blocks[4 * sector + 3] = bytes.fromhex(key + OPEN_BITS + SECRET)
    blocks[4] = b"sector one".ljust(16, b"\0")
    blocks[5] = bytes.fromhex("E8030000 17FCFFFF E8030000 05FA05FA")  # value 1000 at block 5
    return write_eml(path, blocks)


def test_the_built_in_dictionary_is_the_installed_file_in_its_order():
    run = quelt("keys", "--list")
    assert run.code == 0, run
    assert run.out.split() == BUILT_IN
    assert quelt("--json", "keys", "--list").json == {"keys": BUILT_IN}
    assert len(set(BUILT_IN)) == len(BUILT_IN) > 80


def test_a_dump_with_no_key_given_opens_sectors_of_three_default_keys(start_sim, tmp_path):
    sim = start_sim("--load", str(card_of_defaults(tmp_path / "card.eml")))
    dump = tmp_path / "out.json"
    run = sim.quelt("--json", "dump")
    assert run.code == 0, run
    assert [(row["keyA"]) for row in run.json["keys"]] == [FIRST] + [MIDDLE] * 5 + [LAST] * 10
    assert run.json["unreadSectors"] == []
    assert sim.quelt("dump", "-o", str(dump)).code == 0

    # The dictionary off: only the transport key is tried, and the message says where to find others.
    run = sim.quelt("--no-default-keys", "dump")
    assert run.code == 10, run
    assert "sectors 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 not read" in run.err, run
    assert "`quelt keys --keys FILE`" in run.err and "--key or --keys" in run.err, run


@pytest.mark.parametrize("args, shown", [
    (["read", "4"], "73 65 63 74 6F 72 20 6F 6E 65"),                     # "sector one", middle key
    (["value", "inc", "5", "1"], "block 5: value 1001"),
    (["write", "40", "11" * 16], "wrote 1 block from block 40"),           # sector 10: the last key
    (["-k", f"A:{SECRET}", "read", "24"], "00 00 00"),                      # a key given that fails first
], ids=["read", "value", "write", "after a key given"])
def test_each_card_command_tries_the_dictionary_after_the_keys_given(start_sim, tmp_path, args, shown):
    sim = start_sim("--load", str(card_of_defaults(tmp_path / "card.eml")))
    run = sim.quelt(*args)
    assert run.code == 0, run
    assert shown in run.out, run
    run = sim.quelt("--no-default-keys", *args)
    assert run.code == 7, run
    assert re.search(r"no key given opens sector \d+ \(\d keys? tried; search a dictionary with "
                     r"`quelt keys --keys FILE`, or give --key or --keys\)", run.err), run


def test_format_opens_every_sector_with_the_dictionary(start_sim, tmp_path):
    sim = start_sim("--load", str(card_of_defaults(tmp_path / "card.eml")))
    run = sim.quelt("--json", "format")
    assert run.code == 0, run
    assert run.json["blocks"] == 63
    after = sim.quelt("--no-default-keys", "--json", "dump")
    assert after.code == 0 and {row["keyA"] for row in after.json["keys"]} == {"FFFFFFFFFFFF"}, after


def test_keys_counts_every_key_it_tried_the_first_included(start_sim, tmp_path):
    run = start_sim().quelt("--json", "keys")  # a transport card: the first key opens both keys of every sector
    assert run.code == 0, run
    assert run.json["search"]["keysTried"] == 1 and run.json["search"]["keys"] == len(BUILT_IN), run
    sim = start_sim("--load", str(card_of_defaults(tmp_path / "card.eml")))
    run = sim.quelt("--json", "keys", "--keys", str(write_dictionary(tmp_path, [MIDDLE, SECRET, LAST])))
    assert run.code == 0, run
    # The keys given alone: sector 0 (transport) stays closed, the others open with the first or the last.
    assert run.json["search"]["keys"] == 3 and run.json["search"]["keysTried"] == 3, run
    assert [row["keyA"] for row in run.json["sectors"]] == [None] + [MIDDLE] * 5 + [LAST] * 10, run


def write_dictionary(folder: Path, keys: list) -> Path:
    path = folder / "mine.dic"
    path.write_text("".join(key + "\n" for key in keys))
    return path


def test_keys_help_names_the_ways_to_give_keys_and_the_list():
    run = quelt("keys", "--help")
    assert run.code == 0, run
    for option in ("--key", "--keys", "--keymap", "--list", "--no-default-keys"):
        assert re.search(rf"(?<![\w-]){option}(?![\w-])", run.out), option


@pytest.mark.parametrize("command", [["dump"], ["keys"], ["acl", "encode"], ["probe"], ["restore"]],
                         ids=lambda c: " ".join(c))
def test_every_command_s_help_lists_the_options_of_every_command_and_points_to_the_exit_codes(command):
    run = quelt(*command, "--help")
    assert run.code == 0, run
    for option in ("--port", "--baud", "--key", "--keys", "--keymap", "--json", "--no-default-keys"):
        assert re.search(rf"^  (-\w,)?{option}\b", run.out, re.M), (option, run.out)
    assert "`quelt --help exit-status`" in run.out
    assert "Exit status:\n" not in run.out and "usage: bad arguments" not in run.out, "the table stays on its page"
    page = quelt("--help", "exit-status")
    assert page.code == 0 and page.out.startswith("Exit status:\n")
    assert re.search(r"^  7 +.*key", page.out, re.M) and re.search(r"^  10 +", page.out, re.M), page


@pytest.mark.parametrize("args, hint", [
    (["dump", "out.mfd"], "to write out.mfd give it with -o: quelt dump -o out.mfd"),
    (["keys", "cards/found.json"], "to write cards/found.json give it with -o: quelt keys -o cards/found.json"),
    (["scan", "out.mfd"], None),   # scan writes no file: no -o to suggest
    (["dump", "extra"], None),     # not a file name
], ids=["dump", "keys", "scan", "a word"])
def test_a_stray_file_name_suggests_o_where_the_command_writes_one(args, hint):
    run = quelt(*args)
    assert run.code == 2, run
    assert "The following argument was not expected" in run.err, run
    if hint:
        assert hint in run.err, run
    else:
        assert "-o" not in run.err, run


def test_a_reader_that_never_answers_at_the_rate_given_suggests_a_probe(start_sim):
    sim = start_sim("--baud", "19200")
    run = quelt("-p", sim.port, "--timeout", "300", "scan")
    assert run.code == 4, run
    assert (f"no reply at 9600 baud, address 0: `quelt probe --intrusive {sim.port}` finds the rate and address "
            "the reader answers at") in run.err, run
    run = quelt("-p", sim.port, "--baud", "19200", "--address", "3", "--timeout", "300", "scan")
    assert run.code == 4 and "address 3: `quelt probe --intrusive" in run.err, run
    # A reader that answered before it went silent is at the right rate and address: no probe is suggested.
    run = start_sim("--drop-every", "3").quelt("--timeout", "300", "dump")
    assert run.code == 4 and "ERR_COMM" in run.err and "quelt probe" not in run.err, run


def test_a_probe_that_finds_no_reader_at_the_addresses_tried_suggests_all_of_them(start_sim):
    port = start_sim("--address", "9").port
    run = quelt("--timeout", "100", "probe", "--rates", "9600", port, timeout=120)
    assert run.code == 0, run
    assert "no reader answered" in run.out and "--addresses 0-255" in run.out, run
    run = quelt("--timeout", "100", "probe", "--rates", "9600", "--addresses", "9", port, timeout=120)
    assert "--address 9" in run.out and "--addresses 0-255" not in run.out, run
