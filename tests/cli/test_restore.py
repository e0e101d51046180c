"""restore as a user runs it against quelt-sim: the dump's own keys, a choice of sectors, what the card holds
already, a sector the access bits refuse, a plan that writes nothing; refusals that name the access condition;
and Ctrl-C, which keeps what dump, restore and format have done and never leaves a sector half written."""

import json
import re
import signal
import subprocess

import pytest

from conftest import QUELT, QUELT_SIM, Lines, blank_card, write_eml

KEY_A = bytes.fromhex("1F2E3D4C5B6A")  # neither key is in the built-in dictionary: only the test or the dump gives them
KEY_B = bytes.fromhex("6A5B4C3D2E1F")
KEY_B_WRITES = bytes.fromhex("78778869")  # data: A or B reads, B writes; trailer 011: key B never shown
VALUE_BITS = bytes.fromhex("08778F69")  # data 110: B writes and increments, A or B decrements
TRANSPORT_BITS = bytes.fromhex("FF078069")
TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
VALUE_1000 = bytes.fromhex("E8030000 17FCFFFF E8030000 0CF30CF3")  # at block 12
NEW = b"new data".ljust(16, b"\0")
OLD = b"old data".ljust(16, b"\0")
UID = bytes.fromhex("CAFEF00D")


def target_card():
    """A 1K whose sector 1 opens only with key A0.., sector 3 holds a value block only key B increments, and sector
    5 lets only key B write its data; old data in sectors 1, 2 and 5."""
    card = blank_card(UID)
    card[4] = card[8] = card[20] = OLD
    card[7] = KEY_A + TRANSPORT_BITS + KEY_B
    card[12] = VALUE_1000
    card[15] = TRANSPORT_KEY + VALUE_BITS + KEY_B
    card[23] = TRANSPORT_KEY + KEY_B_WRITES + KEY_B
    return card


def dump_of(card, change=()):
    """The card as a dump holds it: key B of sectors 3 and 5, which their access bits hide, as zeros (not known);
    `change` applied."""
    dump = list(card)
    for number in (15, 23):
        dump[number] = card[number][:10] + bytes(6)
    for number, block in change:
        dump[number] = block
    return dump


class Reader:
    """quelt-sim with a card; `card()` stops it and gives the card it saved."""

    def __init__(self, tmp_path, card, *sim_args):
        self.saved = tmp_path / "saved.eml"
        self.process = subprocess.Popen(
            [QUELT_SIM, "--load", str(write_eml(tmp_path / "card.eml", card)), "--save", str(self.saved),
             *sim_args], stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().strip()

    def run(self, *args, timeout=60):
        return subprocess.run([QUELT, "-p", self.port, *args], capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, *args):
        process = subprocess.Popen([QUELT, "-p", self.port, *args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        return process, Lines(process.stderr)

    def card(self):
        if self.process.poll() is None:
            self.process.terminate()
            assert self.process.wait(timeout=10) == 0
            self.process.stdout.close()
        return [bytes.fromhex(line) for line in self.saved.read_text().split()]


@pytest.fixture
def reader(tmp_path):
    started = []

    def start(card, *sim_args):
        started.append(Reader(tmp_path, card, *sim_args))
        return started[-1]

    yield start
    for each in started:
        each.card()


def test_restore_opens_each_sector_with_the_dumps_own_keys(reader, tmp_path):
    card = target_card()
    card[23] = blank_card(UID)[23]  # sector 5 as delivered: this case is about keys alone
    dump = write_eml(tmp_path / "dump.eml", dump_of(card, [(4, NEW), (5, NEW)]))
    sim = reader(card)
    run = sim.run("restore", str(dump))
    assert run.returncode == 0, run
    assert "wrote 2 blocks" in run.stdout, run
    assert sim.card()[4:6] == [NEW, NEW], "sector 1 opened with the dump's key A A0.."


SECTOR_CHOICES = [
    # --sectors, exit code, message, blocks written
    ("1", 0, "", {4}),
    ("0-1,4", 0, "", {4, 16}),
    ("2,1", 0, "", {4, 8}),
    ("16", 2, "sector 16 chosen: the card (MIFARE Classic 1K) has sectors 0 to 15; nothing written", set()),
    ("3-1", 2, "--sectors '3-1': the range 3-1 runs backwards", set()),
    ("1,x", 2, "--sectors '1,x': 'x' is no sector number", set()),
    ("", 2, "--sectors '': '' is no sector number", set()),
]


@pytest.mark.parametrize("sectors, code, message, written", SECTOR_CHOICES, ids=[c[0] or "empty" for c in SECTOR_CHOICES])
def test_sectors_chooses_what_is_written_and_is_checked_against_the_card(reader, tmp_path, sectors, code, message,
                                                                        written):
    card = target_card()
    changes = [(4, NEW), (8, NEW), (16, NEW), (32, NEW)]
    dump = write_eml(tmp_path / "dump.eml", dump_of(card, changes))
    sim = reader(card)
    run = sim.run("restore", "--sectors", sectors, str(dump))
    assert run.returncode == code, run
    assert message in run.stderr, run
    after = sim.card()
    for number, _ in changes:
        assert after[number] == (NEW if number in written else card[number]), f"block {number}"


def test_a_sector_the_card_holds_already_is_skipped_though_no_key_given_may_write_it(reader, tmp_path):
    card = target_card()
    dump = write_eml(tmp_path / "dump.eml", dump_of(card, [(4, NEW)]))
    sim = reader(card)
    run = sim.run("--json", "restore", str(dump))
    assert run.returncode == 0, run
    assert "sectors 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 skipped: the card holds them already" in \
        run.stderr, run
    assert '"blocks":1' in run.stdout.replace(" ", ""), run
    assert sim.card()[4] == NEW


@pytest.mark.parametrize("partial, code", [([], 8), (["--partial"], 10)])
def test_a_sector_the_access_bits_refuse_is_named_and_partial_writes_the_rest(reader, tmp_path, partial, code):
    card = target_card()
    dump = write_eml(tmp_path / "dump.eml", dump_of(card, [(4, NEW), (8, NEW), (20, NEW)]))
    sim = reader(card)
    run = sim.run("restore", *partial, str(dump))
    assert run.returncode == code, run
    reason = "key A may not write block 20 (condition 100: key B writes)"
    after = sim.card()
    assert after[20] == OLD
    if partial:
        assert f"warning: sector 5 not written: {reason}" in run.stderr, run
        assert "wrote 2 blocks" in run.stdout, run
        assert after[4] == after[8] == NEW
    else:
        assert f"nothing written: sector 5: {reason}" in run.stderr, run
        assert "--partial writes the sectors that can be written" in run.stderr, run
        assert after == card


def test_a_dry_run_prints_the_plan_and_writes_nothing(reader, tmp_path):
    card = target_card()
    dump = write_eml(tmp_path / "dump.eml", dump_of(card, [(4, NEW), (20, NEW)]))
    sim = reader(card)
    run = sim.run("restore", "--dry-run", "--partial", "--sectors", "0-5", str(dump))
    assert run.returncode == 10, run
    rows = {tuple(line.split(None, 3)[:3]): line.split(None, 3)[3:] for line in run.stdout.splitlines()[1:-1]}
    assert rows[("1", "write", "4")] == []
    assert rows[("1", "skip", "5-6")] == ["the card holds it already"]
    assert rows[("5", "skip", "21-22")] == ["the card holds it already"]
    assert rows[("5", "refuse", "20")] == ["key A may not write block 20 (condition 100: key B writes)"]
    assert rows[("6", "skip", "24-27")] == ["its sector is not among those chosen"]
    assert rows[("0", "skip", "0")] == ["block 0 is the manufacturer's: it is never written"]
    assert run.stdout.splitlines()[-1].endswith(": 1 block to write, 15 the card holds already, 1 refused; "
                                                "nothing written (--dry-run)"), run
    assert sim.card() == card


REFUSED_WRITES = [
    (["write", "20", NEW.hex()], "write block 20: nothing written: key A may not write block 20 "
                                 "(condition 100: key B writes)"),
    (["write", "20", (NEW + NEW).hex()], "write blocks 20-21: nothing written: key A may not write block 20 "
                                         "(condition 100: key B writes)"),
    (["value", "inc", "12", "5"], "value inc 12: nothing changed: key A may not increment block 12 "
                                  "(condition 110: key B increments)"),
    (["value", "set", "12", "5"], "value set 12: nothing changed: key A may not write block 12 "
                                  "(condition 110: key B writes)"),
]


@pytest.mark.parametrize("args, message", REFUSED_WRITES, ids=[" ".join(r[0][:2]) for r in REFUSED_WRITES])
def test_a_write_the_access_bits_refuse_names_the_condition_and_the_key_that_would_write(reader, args, message):
    card = target_card()
    sim = reader(card)
    run = sim.run(*args)
    assert run.returncode == 8, run
    assert f"quelt: error: {message}\n" == run.stderr, run
    assert sim.card() == card


def requests(command):
    """Trace lines that send `command` (the byte after the frame's length) to the reader."""
    return lambda lines: [line for line in lines if re.search(rf"> 02 00 [0-9A-F]{{2}} {command:02X}\b", line)]


@pytest.mark.parametrize("name, saved", [("card.json", "card.json"), ("card.mct", "card.mct"),
                                         ("card.mfd", "card.mfd.json")])
def test_ctrl_c_mid_dump_saves_the_sectors_read_with_the_rest_unknown(reader, tmp_path, name, saved):
    card = target_card()
    card[7] = blank_card(UID)[7]
    sim = reader(card, "--delay", "150")  # each reply late, so that the signal lands mid-dump however loaded
    process, err = sim.start("--trace", "dump", "-o", str(tmp_path / name))
    reads = requests(0x38)
    assert len(reads(err.wait(lambda lines: len(reads(lines)) >= 4, 60))) >= 4, err.lines
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == 130, err.wait(lambda lines: False, 1)
    message = err.wait(lambda lines: any("stopped after" in line for line in lines), 5)
    reached = int(re.search(r"stopped after (\d+) of 16 sectors", "\n".join(message)).group(1))
    assert 4 <= reached < 16
    assert not (tmp_path / name).exists() or saved == name
    view = subprocess.run([QUELT, "--json", "view", str(tmp_path / saved)], capture_output=True, text=True)
    assert view.returncode == 0, view
    blocks = {int(number): data for sector in json.loads(view.stdout)["sectors"]
              for number, data in sector["blocks"].items()}
    assert len(blocks) == 64
    for number in range(1, 64):
        if number // 4 >= reached:
            assert blocks[number] == "--" * 16, f"block {number}: not reached"
        elif number % 4 != 3:
            assert blocks[number] == card[number].hex().upper(), f"block {number}: read"


def numbered_card():
    """A 1K whose data blocks (block 0 aside) each hold their number, its trailers transport but for key B."""
    card = blank_card(bytes.fromhex("11223344"))
    for number in range(1, 64):
        card[number] = TRANSPORT_KEY + TRANSPORT_BITS + KEY_B if number % 4 == 3 else bytes([number]) * 16
    return card


@pytest.mark.parametrize("command, before, wanted", [
    (["restore", "--trailers", "{dump}"], blank_card(UID), numbered_card()),
    (["format"], numbered_card(), blank_card(bytes.fromhex("11223344"))),
], ids=["restore", "format"])
def test_ctrl_c_mid_write_finishes_the_sector_under_way_and_reports_what_was_written(reader, tmp_path, command,
                                                                                    before, wanted):
    dump = write_eml(tmp_path / "dump.eml", numbered_card())
    sim = reader(before, "--delay", "150")
    process, err = sim.start("--trace", *[arg.format(dump=dump) for arg in command])
    writes = requests(0x39)
    assert writes(err.wait(lambda lines: len(writes(lines)) >= 1, 60)), err.lines
    process.send_signal(signal.SIGINT)  # while the first sector is being written: its data sent, its trailer not
    assert process.wait(timeout=60) == 130, err.wait(lambda lines: False, 1)
    out = process.stdout.read().decode() + "\n".join(err.wait(lambda lines: False, 1))
    process.stdout.close()
    after = sim.card()
    done = [sector for sector in range(16)
            if after[sector * 4 + 1:sector * 4 + 4] == wanted[sector * 4 + 1:sector * 4 + 4]]
    untouched = [sector for sector in range(16)
                 if after[sector * 4 + 1:sector * 4 + 4] == before[sector * 4 + 1:sector * 4 + 4]]
    assert sorted(done + untouched) == list(range(16)), f"a sector half written: {after}"
    assert done == list(range(len(done))) and 1 <= len(done) < 16, done
    assert f"blocks 1-{len(done) * 4 - 1}" in out and "no sector left half written" in out, out
