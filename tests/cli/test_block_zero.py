"""Block 0 through the tool: written only with --block0, onto a card whose block 0 takes an ordinary write (quelt-sim
--gen2), after its checks; the card then scans with what was written."""

import pytest

from conftest import blank_card, write_eml

OTHER_1K = "A1B2C3D4" "04" "08" "0400" "6263646566676869"  # BCC A1^B2^C3^D4 = 04
OTHER_4K_7 = "04A1B2C3D4E5F6" "18" "4200" "626364656667"


def card_of(sim):
    run = sim.quelt("--json", "scan")
    assert run.code == 0, run
    return run.json


@pytest.mark.parametrize("sim_args, zero, uid, atqa, sak", [
    ((), OTHER_1K, "A1B2C3D4", "0400", "08"),
    (("--card", "4k", "--uid", "04112233445566"), OTHER_4K_7, "04A1B2C3D4E5F6", "4200", "18"),
])
def test_a_gen2_card_takes_a_new_block_0_and_scans_with_it(start_sim, sim_args, zero, uid, atqa, sak):
    sim = start_sim("--gen2", *sim_args)
    run = sim.quelt("--json", "write", "0", zero, "--block0")
    assert run.code == 0, run
    assert run.json["card"] == {"uid": uid, "atqa": atqa, "sak": sak, "type": card_of(sim)["type"]}
    assert card_of(sim)["uid"] == uid and card_of(sim)["sak"] == sak and card_of(sim)["atqa"] == atqa
    read = sim.quelt("--json", "read", "0")
    assert read.code == 0, read
    assert read.json["blocks"]["0"] == zero


def test_a_genuine_card_refuses_block_0(start_sim):
    sim = start_sim()
    run = sim.quelt("write", "0", OTHER_1K, "--block0")
    assert run.code == 8, run
    assert "write block 0: NOT_PERMITTED (0x03)" in run.err and "read-only, as a genuine card's is" in run.err
    assert card_of(sim)["uid"] == "DEADBEEF"


def test_without_block0_a_gen2_card_keeps_its_block_0(start_sim, tmp_path):
    sim = start_sim("--gen2", "--log")
    run = sim.quelt("write", "0", OTHER_1K)
    assert run.code == 8, run
    assert "write block 0: nothing written" in run.err and "--block0" in run.err
    other = blank_card(bytes.fromhex("A1B2C3D4"))
    other[1] = b"restored".ljust(16, b"\0")
    run = sim.quelt("restore", str(write_eml(tmp_path / "other.eml", other)))
    assert run.code == 0, run
    assert "block 0 is not written" in run.err
    assert card_of(sim)["uid"] == "DEADBEEF"
    sim.stop()
    assert not [line for line in sim.err.splitlines() if line.startswith("> ") and line.split()[4:6] == ["39", "00"]]


# Each check refuses before anything is sent, and says which failed.
@pytest.mark.parametrize("sim_args, zero, check", [
    ((), "A1B2C3D4" "00" "08" "0400" "6263646566676869", "BCC check: byte 4 is 00, but the XOR of the UID A1B2C3D4 is 04"),
    ((), "A1B2C3D4" "04" "5A" "0400" "6263646566676869", "SAK check: 5A names no card of the MIFARE Classic family"),
    ((), "A1B2C3D4" "04" "18" "0200" "6263646566676869", "SAK check: 18 names a MIFARE Classic 4K of 256 blocks; "
                                                          "the card is a MIFARE Classic 1K of 64"),
    (("--card", "mini"), OTHER_1K, "SAK check: 08 names a MIFARE Classic 1K of 64 blocks; the card is a MIFARE "
                                   "Classic Mini of 20"),
    ((), "A1B2C3D4" "04" "08" "0200" "6263646566676869", "ATQA check: 02 00 names no MIFARE Classic 1K"),
    ((), "04A1B2C3D4E5F6" "08" "4400" "626364656667", "UID length check: block 0 holds a 7-byte UID (04A1B2C3D4E5F6, "
                                                       "then SAK 08 and ATQA 44 00), the card has a 4-byte UID"),
])
def test_each_failed_check_is_named_and_nothing_is_written(start_sim, sim_args, zero, check):
    sim = start_sim("--gen2", *sim_args)
    before = card_of(sim)
    run = sim.quelt("write", "0", zero, "--block0")
    assert run.code == 2, run
    assert run.err.startswith("quelt: error: block 0: nothing written: ") and check in run.err, run
    assert card_of(sim) == before


def test_restore_block0_makes_a_gen2_card_scan_as_the_dump(start_sim, tmp_path):
    source = blank_card(bytes.fromhex("11223344"))
    source[1] = b"cloned".ljust(16, b"\0")
    source[4] = bytes(range(16))
    dump = write_eml(tmp_path / "source.eml", source)
    sim = start_sim("--gen2", "--uid", "CAFEF00D", "--log")
    run = sim.quelt("--json", "restore", str(dump), "--block0")
    assert run.code == 0, run
    # Blocks 1 and 4, then block 0; the other data blocks the card holds already.
    assert run.json["blocks"] == 3 and run.json["equal"] == 45 and run.json["card"]["uid"] == "11223344", run
    assert card_of(sim) == {"uid": "11223344", "atqa": "0400", "sak": "08", "type": "MIFARE Classic 1K"}
    check = tmp_path / "check.bin"
    assert sim.quelt("dump", "-o", str(check)).code == 0
    image = check.read_bytes()
    for block in range(64):
        if block % 4 != 3:
            assert image[16 * block:16 * block + 16] == source[block], block
    sim.stop()
    # Block 0 goes last, after every other block.
    written = [int(line.split()[5], 16) for line in sim.err.splitlines()
               if line.startswith("> ") and line.split()[4] == "39"]
    assert written[-1] == 0 and written.count(0) == 1 and len(written) > 1, written


def test_restore_block0_refuses_a_dump_of_a_longer_uid_before_writing_anything(start_sim, tmp_path):
    source = blank_card(bytes.fromhex("11223344"))
    source[0] = bytes.fromhex("04A1B2C3D4E5F6" "08" "4400" "626364656667")
    source[4] = bytes(range(16))
    dump = write_eml(tmp_path / "seven.eml", source)
    sim = start_sim("--gen2")
    run = sim.quelt("restore", str(dump), "--block0")
    assert run.code == 2, run
    assert "UID length check: block 0 holds a 7-byte UID, the card has a 4-byte UID" in run.err, run
    read = sim.quelt("--json", "read", "4")
    assert read.json["blocks"]["4"] == "00" * 16
    assert card_of(sim)["uid"] == "DEADBEEF"


def test_restore_block0_onto_a_genuine_card_reports_the_refusal_and_what_was_written(start_sim, tmp_path):
    source = blank_card(bytes.fromhex("11223344"))
    source[1] = b"cloned".ljust(16, b"\0")
    sim = start_sim()
    run = sim.quelt("restore", str(write_eml(tmp_path / "source.eml", source)), "--block0")
    assert run.code == 8, run
    # Block 1 alone differs from the card: the others are left out, then block 0 is refused.
    assert "write block 0: NOT_PERMITTED (0x03)" in run.err, run
    assert run.err.rstrip().endswith("written before it: block 1"), run
    assert card_of(sim)["uid"] == "DEADBEEF"
    assert sim.quelt("--json", "read", "1").json["blocks"]["1"] == source[1].hex().upper()


# --block0 with the restore's other choices. The card: a gen2 1K whose sector 5 lets only key B write its data (a
# key the dump does not know), so sector 5 is refused; the dump changes blocks 4 and 20, and its block 0 is `zero`.
# `--sectors` without sector 0 leaves block 0 out with the rest of sector 0 (a note says so) rather than refusing:
# the sectors chosen are what is written.
SEVEN_ONTO_FOUR = "04A1B2C3D4E5F6" "08" "4400" "626364656667"
NEW = b"new data".ljust(16, b"\0")


@pytest.mark.parametrize("args, zero, code, zero_written, block4_written, said", [
    (("--dry-run", "--partial"), OTHER_1K, 10, False, False,
     ["     0  write    0             block 0, written last: the card answers with its UID, SAK and ATQA from then on",
      "     5  refuse   20            key A may not write block 20 (condition 100: key B writes)"]),
    (("--dry-run", "--partial"), SEVEN_ONTO_FOUR, 2, False, False,
     ["     0  refuse   0             UID length check: block 0 holds a 7-byte UID, the card has a 4-byte UID"]),
    (("--sectors", "1-2"), OTHER_1K, 0, False, True,
     ["quelt: note: block 0 left out: sector 0 is not among the sectors chosen", "wrote 1 block "]),
    (("--partial",), OTHER_1K, 10, True, True,
     ["block 0 written last: the card now answers UID A1B2C3D4, ATQA 04 00, SAK 08",
      "quelt: warning: sector 5 not written: "]),
])
def test_restore_block0_with_a_dry_run_a_choice_of_sectors_and_a_partial_write(start_sim, tmp_path, args, zero, code,
                                                                                zero_written, block4_written, said):
    card = blank_card(bytes.fromhex("CAFEF00D"))
    card[20] = b"old data".ljust(16, b"\0")
    card[23] = bytes.fromhex("FFFFFFFFFFFF" "78778869" "6A5B4C3D2E1F")  # a key B in no dictionary
    dump = list(card)
    dump[0] = bytes.fromhex(zero)
    dump[4] = dump[20] = NEW
    dump[23] = card[23][:10] + bytes(6)
    sim = start_sim("--gen2", "--load", str(write_eml(tmp_path / "card.eml", card)), "--log")
    run = sim.quelt("restore", str(write_eml(tmp_path / "dump.eml", dump)), "--block0", *args)
    assert run.code == code, run
    for text in said:
        assert text in run.out + run.err, (text, run)
    blocks = {number: sim.quelt("--json", "read", str(number)).json["blocks"][str(number)] for number in (0, 4, 20)}
    assert blocks[0] == (zero if zero_written else card[0].hex().upper()), blocks
    assert blocks[4] == (NEW if block4_written else bytes(16)).hex().upper(), blocks
    assert blocks[20] == card[20].hex().upper(), blocks  # sector 5 is never written
    sim.stop()
    written = [int(line.split()[5], 16) for line in sim.err.splitlines()
               if line.startswith("> ") and line.split()[4] == "39"]
    assert written.count(0) == (1 if zero_written else 0), written
    if zero_written:
        assert written[-1] == 0 and len(written) > 1, written
