"""The quelt tool against quelt-sim: what a user types, what they see, and the exit codes scripts rely on."""

import json
import os
import re
import subprocess

import pytest

from conftest import QUELT, blank_card, quelt, write_eml

SECRET_A = bytes.fromhex("A0A1A2A3A4A5")
SECRET_B = bytes.fromhex("B0B1B2B3B4B5")


@pytest.fixture
def source_card(tmp_path):
    """A 1K card with text in sector 1, a value block in sector 3, and sector 2 locked by other keys."""
    blocks = blank_card(bytes.fromhex("11223344"))
    blocks[4] = b"Hello, quelt!".ljust(16, b"\0")
    blocks[9] = bytes(range(16))
    blocks[11] = SECRET_A + bytes.fromhex("FF078069") + SECRET_B
    blocks[12] = bytes.fromhex("E8030000 17FCFFFF E8030000 0CF30CF3")  # value 1000, address 12
    return blocks, write_eml(tmp_path / "source.eml", blocks)


@pytest.mark.parametrize("sim_args, uid, atqa, sak, card_type", [
    ("", "DEADBEEF", "0400", "08", "MIFARE Classic 1K"),
    ("--card mini --uid 01020304", "01020304", "0400", "09", "MIFARE Classic Mini"),
    ("--card 4k --uid 04112233445566", "04112233445566", "4200", "18", "MIFARE Classic 4K"),  # cascade level 2
])
def test_scan_names_the_card(sim_args, uid, atqa, sak, card_type):
    run = quelt("--port", "sim", "--sim-args", sim_args, "--json", "scan")
    assert run.code == 0, run
    assert run.json == {"uid": uid, "atqa": atqa, "sak": sak, "type": card_type}
    human = quelt("--port", "sim", "--sim-args", sim_args, "scan")
    assert human.code == 0, human
    assert re.search(rf"^UID\s+{' '.join(re.findall('..', uid))}$", human.out, re.M), human
    assert re.search(rf"^type\s+{card_type}$", human.out, re.M), human


def test_no_port_starts_the_built_in_emulator_with_a_notice():
    run = quelt("version")
    assert run.code == 0, run
    assert run.out == "library  QUELT API v1.0\nreader   quelt-sim 1.0\n"
    assert run.err.count("\n") == 1 and "built-in emulator" in run.err


@pytest.mark.parametrize("extension", ["bin", "mfd", "eml", "json", "mct"])
@pytest.mark.parametrize("trailers", [False, True], ids=["data", "with-trailers"])
def test_dump_and_restore_onto_a_blank_card(start_sim, source_card, tmp_path, extension, trailers):
    blocks, source = source_card
    sim = start_sim("--load", str(source))
    dump_file = tmp_path / f"card.{extension}"
    keys = ["-k", "A:FFFFFFFFFFFF", "-k", f"A:{SECRET_A.hex()}"]
    run = sim.quelt(*keys, "--json", "dump", "-o", str(dump_file))
    assert run.code == 0, run
    assert run.json["card"]["uid"] == "11223344"
    assert run.err == "", "no progress bar when stderr is not a terminal"
    if extension in ("bin", "mfd"):
        assert dump_file.read_bytes() == b"".join(blocks)
    if extension == "json":
        assert json.loads(dump_file.read_text())["Created"] == "quelt"

    blank = start_sim("--uid", "CAFEF00D")
    restore = ["restore", str(dump_file)] + (["--trailers"] if trailers else [])
    run = blank.quelt(*restore)
    assert run.code == 0, run
    assert "block 0 is not written" in run.err
    # A data block the blank card holds already is left out; a trailer never reads as written, so it is written.
    differ = [b for b in range(1, 64) if b % 4 != 3 and blocks[b] != blank_card(bytes.fromhex("CAFEF00D"))[b]]
    assert f"wrote {len(differ) + (16 if trailers else 0)} blocks" in run.out
    assert f"{47 - len(differ)} left as the card holds them already" in run.out

    check = tmp_path / "check.bin"
    run = blank.quelt(*keys, "dump", "-o", str(check))
    assert run.code == 0, run
    expected = blank_card(bytes.fromhex("CAFEF00D"))
    for block in range(1, 64):
        if trailers or block % 4 != 3:
            expected[block] = blocks[block]
    assert check.read_bytes()[16:].hex() == b"".join(expected[1:]).hex()


@pytest.mark.parametrize("card, sectors, exchanges", [
    ("1k", 16, 3 + 1 + 16 * 2),          # request, anticollision, select, one key load; auth + read a sector
    ("4k", 40, 3 + 1 + 32 * 2 + 8 * 3),  # a 16-block sector takes two reads
])
def test_dump_takes_the_fewest_exchanges(card, sectors, exchanges):
    run = quelt("-p", "sim", "--sim-args", f"--card {card}", "--json", "dump")
    assert run.code == 0, run
    assert run.json["sectors"] == sectors and run.json["exchanges"] == exchanges
    assert len(run.json["blocks"]) == (64 if card == "1k" else 256)
    assert run.json["blocks"]["3"] == "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"


def test_restore_refuses_a_trailer_with_contradicting_access_bits(start_sim, source_card, tmp_path):
    blocks, _ = source_card
    blocks[7] = bytes.fromhex("FFFFFFFFFFFF FF07FF69 FFFFFFFFFFFF")
    bad = write_eml(tmp_path / "bad.eml", blocks)
    sim = start_sim()
    run = sim.quelt("restore", "--trailers", str(bad))
    assert run.code == 2, run
    assert "nothing written: sector 1: access bits FF 07 FF contradict themselves" in run.err
    assert sim.quelt("read", "4").out.count("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00") == 1


def test_value_block_cycle(start_sim, source_card):
    _, source = source_card
    sim = start_sim("--load", str(source))
    steps = [(["get", "12"], 1000), (["inc", "12", "250"], 1250), (["dec", "12", "1300"], -50),
             (["set", "13", "-7"], -7), (["inc", "13", "7"], 0)]
    for args, value in steps:
        run = sim.quelt("--json", "value", *args)
        assert run.code == 0, run
        assert run.json == {"block": int(args[1]), "value": value, "address": int(args[1])}
    run = sim.quelt("read", "12")
    assert "CE FF FF FF 31 00 00 00 CE FF FF FF 0C F3 0C F3" in run.out, run


def test_keys_reports_which_key_opens_each_sector(start_sim, source_card):
    _, source = source_card
    sim = start_sim("--load", str(source))
    run = sim.quelt("--json", "keys")
    assert run.code == 0, run
    sectors = {entry["sector"]: (entry["keyA"], entry["keyB"]) for entry in run.json["sectors"]}
    assert len(sectors) == 16
    assert sectors[2] == ("A0A1A2A3A4A5", "B0B1B2B3B4B5")
    assert sectors[5] == ("FFFFFFFFFFFF", "FFFFFFFFFFFF")
    run = sim.quelt("-k", "A:FFFFFFFFFFFF", "keys")
    assert re.search(r"^\s+2\s+-\s+-\s*$", run.out, re.M), run
    assert "15 of 16 sectors opened" in run.out


def test_raw_command_shows_the_reply():
    run = quelt("-p", "sim", "--json", "raw", "21")
    assert run.code == 0, run
    assert run.json == {"status": 0, "name": "STATUS_OK", "meaning": "success",
                        "data": b"quelt-sim 1.0".hex().upper()}


def test_progress_bar_on_a_terminal(tmp_path):
    leader, follower = os.openpty()
    try:
        completed = subprocess.run([QUELT, "-p", "sim", "dump", "-o", str(tmp_path / "c.bin")],
                                   stdout=subprocess.PIPE, stderr=follower, timeout=30)
        os.close(follower)
        follower = -1
        drawn = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    assert completed.returncode == 0
    assert b"dump [################################] 16/16" in drawn


@pytest.mark.parametrize("args, code, message", [
    (["--sim-args", "--card none", "scan"], 6, "scan: NO_CARD (0x01)"),
    (["--sim-args", "--card none", "scan", "--wait", "--wait-limit", "0.5"], 6, "NO_CARD"),
    (["--no-default-keys", "-k", "A:A0A1A2A3A4A5", "read", "4"], 7, "read block 4: no key given opens sector 1"),
    (["--sim-args", "--drop-every 1", "--timeout", "200", "info"], 4, "ERR_COMM (0x21): no reply within 200 ms"),
    (["--sim-args", "--corrupt-every 1", "version"], 5, "ERR_FRAME (0x20)"),
    (["-p", "/nonexistent/ttyQ0", "version"], 3, "open /nonexistent/ttyQ0 at 9600 baud: ERR_PORT (0x22)"),
    (["write", "0", "00" * 16], 8, "write block 0: nothing written"),
    (["raw", "2A05"], 8, "BAD_ARGUMENT (0x06)"),
    (["value", "get", "4"], 8, "block 4 is not a value block"),
    (["write", "4", "ABC"], 2, "odd number of hex digits"),
    (["read", "300"], 2, "blocks run from 0 to 255"),
    (["restore", "/nonexistent.mfd"], 9, "/nonexistent.mfd"),
    (["frobnicate"], 2, "unknown command 'frobnicate'"),
    (["sim", "--uid", "XYZ"], 2, "--uid: 'XYZ' is not 8 or 14 hex digits"),
])
def test_each_failure_has_one_line_and_its_exit_code(args, code, message):
    if "-p" not in args:
        args = ["-p", "sim", *args]
    run = quelt(*args)
    assert run.code == code, run
    assert run.err.count("\n") == 1 and run.err.startswith("quelt: error: "), run
    assert message in run.err, run
    assert run.out == ""
    as_json = quelt("--json", *args)
    assert as_json.code == code
    assert message in as_json.json["error"]["message"]


def test_a_reader_that_never_answers(tmp_path):
    # A pseudo-terminal with nobody behind it: the bytes go out, nothing comes back.
    leader, follower = os.openpty()
    try:
        run = quelt("-p", os.ttyname(follower), "--timeout", "300", "--json", "scan")
    finally:
        os.close(follower)
        os.close(leader)
    assert run.code == 4, run
    assert run.json["error"]["name"] == "ERR_COMM"
    assert run.json["error"]["status"] == 0x21


@pytest.mark.parametrize("command", ["version", "info", "scan", "read", "write", "dump", "restore", "format",
                                     "value", "keys", "acl", "view", "diff", "convert", "led", "beep", "rf", "raw",
                                     "sim", "probe", "watch"])
def test_every_command_has_help(command):
    run = quelt(command, "--help")
    assert run.code == 0, run
    assert re.match(rf"^.*\n*Usage: quelt {command}\b", run.out, re.S), run
    if command == "sim":
        assert all(option in run.out for option in ("--card", "--serial", "--baud", "--random-faults")), run


def test_sim_command_serves_in_the_foreground(tmp_path):
    saved = tmp_path / "saved.eml"
    sim = subprocess.Popen([QUELT, "sim", "--uid", "0A0B0C0D", "--save", str(saved)], stdout=subprocess.PIPE,
                           text=True)
    try:
        port = sim.stdout.readline().strip()
        assert quelt("-p", port, "write", "4", "5A" * 16).code == 0
        assert quelt("-p", port, "--json", "scan").json["uid"] == "0A0B0C0D"
    finally:
        sim.terminate()
        assert sim.wait(timeout=10) == 0
        sim.stdout.close()
    assert saved.read_text().splitlines()[4] == "5A" * 16


def test_trace_prints_every_frame_on_stderr_and_no_key():
    run = quelt("--port", "sim", "--trace", "-k", "A:A0A1A2A3A4A5", "read", "4")
    # The emulator's card has the transport key: the key given fails, and the trace shows its load without it.
    lines = [line.split(" ", 2) for line in run.err.splitlines() if re.match(r"^\d+ ", line)]
    assert lines and lines[0][2] == "> 02 00 02 31 52 61", run.err  # the scan's wake-up
    assert any(line[2] == "> 02 00 07 35 ** ** ** ** ** ** **" for line in lines), run.err
    assert "A0 A1" not in run.err
    assert run.out == quelt("--port", "sim", "-k", "A:A0A1A2A3A4A5", "read", "4").out
