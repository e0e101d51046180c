"""What used to lose a card's data or mislead its user: each case here failed before the card toolkit."""

import fcntl
import json
import os
import stat
import subprocess

import pytest

from conftest import QUELT, QUELT_SIM, blank_card, quelt, write_eml

KEY_A = bytes.fromhex("1F2E3D4C5B6A")  # neither key is in the built-in dictionary: only a test gives them
KEY_B = bytes.fromhex("6A5B4C3D2E1F")
HIDES_KEY_B = bytes.fromhex("7F078869")  # data 000, trailer 011: key B is never shown
TRANSPORT = ["-k", "A:FFFFFFFFFFFF"]
SECTOR_1_KEYS = ["-k", f"A:{KEY_A.hex()}", "-k", f"B:{KEY_B.hex()}"]


@pytest.fixture
def card(tmp_path):
    """A 1K card whose sector 1 hides key B behind access bits 7F 07 88, with data in sectors 1 and 2."""
    blocks = blank_card(bytes.fromhex("11223344"))
    blocks[4] = b"sector one".ljust(16, b"\0")
    blocks[7] = KEY_A + HIDES_KEY_B + KEY_B
    blocks[8] = b"sector two".ljust(16, b"\0")
    return blocks, write_eml(tmp_path / "card.eml", blocks)


def card_bytes(sim, tmp_path, *keys):
    """The whole card as the emulator holds it, read through quelt (trailers as a dump records them)."""
    out = tmp_path / f"now-{len(list(tmp_path.iterdir()))}.bin"
    run = sim.quelt(*TRANSPORT, *SECTOR_1_KEYS, *keys, "dump", "-o", str(out))
    assert run.code == 0, run
    return out.read_bytes()


@pytest.mark.parametrize("trailer, message", [
    ("00" * 16, "access bits 00 00 00 contradict themselves"),
    ("FFFFFFFFFFFF" + "F78F0069" + "FFFFFFFFFFFF", "let no key change them again"),  # trailer condition 100
])
def test_a_trailer_write_that_would_lock_the_sector_is_refused_unless_forced(start_sim, tmp_path, trailer, message):
    sim = start_sim()
    run = sim.quelt("write", "7", trailer)
    assert run.code == 2, run
    assert message in run.err and "--force" in run.err, run
    assert "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF" in sim.quelt("read", "7").out, "unchanged"
    run = sim.quelt("write", "--force", "7", trailer)
    assert run.code == 0, run
    assert "FF 07 80 69" not in sim.quelt("read", "7").out


def test_a_dump_keeps_the_key_b_it_was_given_and_restore_leaves_a_trailer_it_lacks(start_sim, card, tmp_path):
    blocks, source = card
    sim = start_sim("--load", str(source))
    with_b = tmp_path / "with-b.json"
    assert sim.quelt(*TRANSPORT, *SECTOR_1_KEYS, "dump", "-o", str(with_b)).code == 0
    without_b = {extension: tmp_path / f"without-b.{extension}" for extension in ("bin", "mct", "json")}
    for path in without_b.values():
        run = sim.quelt(*TRANSPORT, "-k", f"A:{KEY_A.hex()}", "dump", "-o", str(path))
        assert run.code == 0, run
        assert "key B of sector 1 is not known" in run.err, run
    assert "6A5B4C3D2E1F" in with_b.read_text()
    assert "------------" in without_b["mct"].read_text()

    for path in without_b.values():
        target = start_sim("--uid", "CAFEF00D")
        before = card_bytes(target, tmp_path)
        run = target.quelt("restore", "--trailers", str(path))
        assert run.code == 0, run
        assert "block 7 left as the card holds it" in run.err, run
        after = card_bytes(target, tmp_path)
        assert after[7 * 16:8 * 16] == before[7 * 16:8 * 16], f"{path.name}: the trailer is the card's"
        assert after[4 * 16:7 * 16] == b"".join(blocks[4:7]), f"{path.name}: the data is the dump's"
    target = start_sim("--uid", "CAFEF00D")
    run = target.quelt("restore", "--trailers", str(with_b))
    assert run.code == 0, run
    restored = card_bytes(target, tmp_path)
    assert restored[7 * 16:8 * 16] == blocks[7], "key B written as the source card has it"


@pytest.mark.parametrize("given, trailer", [
    ([], "------------7F0788696A5B4C3D2E1F"),
    (["-k", f"A:{KEY_A.hex()}"], (KEY_A + HIDES_KEY_B + KEY_B).hex().upper()),
], ids=["the key map alone", "the key given beside it"])
def test_a_dump_never_records_a_key_map_key_that_failed_on_the_card(start_sim, card, tmp_path, given, trailer):
    _, source = card
    sim = start_sim("--load", str(source))
    keys = {str(sector): {"KeyA": "FFFFFFFFFFFF", "KeyB": "FFFFFFFFFFFF"} for sector in range(16)}
    keys["1"] = {"KeyA": "111111111111", "KeyB": KEY_B.hex()}  # key A refused: key B opens sector 1
    key_map = tmp_path / "wrong-a.json"
    key_map.write_text(json.dumps({"SectorKeys": keys}))
    dump = tmp_path / "dump.mct"
    run = sim.quelt("--keymap", str(key_map), *given, "dump", "-o", str(dump))
    assert run.code == 0, run
    assert dump.read_text().splitlines()[9] == trailer, "sector 1's trailer"
    assert ("key A of sector 1 is not known" in run.err) == (not given), run


def test_a_binary_key_map_s_zeros_for_a_key_not_found_do_not_become_the_dump_s_key(start_sim, card, tmp_path):
    _, source = card
    sim = start_sim("--load", str(source))
    key_map = tmp_path / "map.bin"
    assert sim.quelt(*TRANSPORT, "-k", f"A:{KEY_A.hex()}", "keys", "-o", str(key_map)).code == 0
    assert key_map.read_bytes()[16 * 6 + 6:16 * 6 + 12] == bytes(6), "key B of sector 1 not found: zeros"
    dump = tmp_path / "dump.json"
    run = sim.quelt("--keymap", str(key_map), "dump", "-o", str(dump))
    assert run.code == 0, run
    keys = json.loads(dump.read_text())["SectorKeys"]
    assert keys["1"] == {"KeyA": KEY_A.hex().upper(), "KeyB": None, "AccessConditions": HIDES_KEY_B.hex().upper()}
    assert keys["0"]["KeyB"] == "FFFFFFFFFFFF", "as the card shows it"
    run = start_sim("--uid", "CAFEF00D").quelt("restore", "--trailers", str(dump))
    assert run.code == 0 and "block 7 left as the card holds it" in run.err, run


# Sector 4 in trailer condition 101: key B may write the access bits and nothing else of the trailer.
KEY_B_WRITES_BITS = bytes.fromhex("F7878069")
NEW_A, NEW_B = "1A" * 6, "1B" * 6


@pytest.mark.parametrize("args, message", [
    # New keys and bits 001 with key B: the card would write the bits alone and keep both old keys.
    (["write", "19", NEW_A + "FF078069" + NEW_B],
     "write block 19 (the trailer of sector 4): nothing written: key B may not write key A and key B under trailer "
     "condition 101 (key B writes the access bits only)"),
    (["restore", "--trailers", "{dump}"],
     "nothing written: sector 4: key B may not write key A and key B under trailer condition 101"),
    # Told to take key A, which the card never shows, as unchanged: the read-back finds that it is not.
    (["write", "--force", "19", NEW_A + "FF078069" + KEY_B.hex()],
     "block 19 (the trailer of sector 4) was written, but the card does not take its new key A"),
])
def test_a_trailer_write_the_card_would_do_only_in_part_is_refused_or_caught(start_sim, tmp_path, args, message):
    blocks = blank_card(bytes.fromhex("11223344"))
    blocks[19] = KEY_A + KEY_B_WRITES_BITS + KEY_B
    sim = start_sim("--load", str(write_eml(tmp_path / "card.eml", blocks)))
    wanted = list(blocks)
    wanted[19] = bytes.fromhex(NEW_A + "FF078069" + NEW_B)
    dump = write_eml(tmp_path / "new-keys.eml", wanted)
    run = sim.quelt(*TRANSPORT, "-k", f"B:{KEY_B.hex()}", *[arg.format(dump=dump) for arg in args])
    assert run.code == 8, run
    assert message in run.err, run
    # The old keys still open the sector; written or not, no new key does.
    assert sim.quelt("-k", f"A:{KEY_A.hex()}", "read", "16").code == 0
    assert sim.quelt("-k", f"A:{NEW_A}", "read", "16").code == 7
    if "--force" not in args:
        shown = sim.quelt("-k", f"B:{KEY_B.hex()}", "read", "19").out
        assert "F7 87 80 69" in shown, "the access bits as they were"


def test_a_trailer_written_whole_is_read_back_and_opens_with_its_new_keys(start_sim, tmp_path):
    blocks = blank_card(bytes.fromhex("11223344"))
    blocks[19] = KEY_A + HIDES_KEY_B + KEY_B  # 011: key B writes every field
    sim = start_sim("--load", str(write_eml(tmp_path / "card.eml", blocks)))
    run = sim.quelt("-k", f"B:{KEY_B.hex()}", "write", "19", NEW_A + KEY_B_WRITES_BITS.hex() + NEW_B)
    assert run.code == 0, run
    assert "F7 87 80 69" in sim.quelt("-k", f"B:{NEW_B}", "read", "19").out
    assert sim.quelt("-k", f"A:{NEW_A}", "read", "16").code == 0


def dump_file(tmp_path, name, change=None, blocks=64):
    """A dump of a card whose data blocks hold "new data", in the format of the name's extension."""
    card = [b"new data".ljust(16, b"\0") if block == bytes(16) else block
            for block in blank_card(bytes.fromhex("11223344"), blocks)]
    if change:
        change(card)
    path = tmp_path / name
    if name.endswith(".mct"):
        text = "".join((f"+Sector: {n // 4}\n" if n % 4 == 0 else "") + block.hex().upper() + "\n"
                       for n, block in enumerate(card))
        path.write_text(text.replace("7F0788696A5B4C3D2E1F", "7F078869------------"))
        return path
    return write_eml(path, card)


def set_block(number, value):
    return lambda blocks: blocks.__setitem__(number, value)


REFUSALS = [
    ("a trailer whose bits contradict themselves", lambda d: ["write", "11", "00" * 16], 2,
     "access bits 00 00 00 contradict themselves"),
    ("a trailer no key could change again", lambda d: ["write", "11", "FF" * 6 + "F78F0069" + "FF" * 6], 2,
     "let no key change them again"),
    ("a dump with contradicting bits", lambda d: ["restore", "--trailers", str(dump_file(
        d, "bad.eml", set_block(15, bytes.fromhex("FFFFFFFFFFFF FF07FF69 FFFFFFFFFFFF"))))], 2,
     "nothing written: sector 3: access bits FF 07 FF contradict themselves"),
    ("a dump with bits no key could change", lambda d: ["restore", "--trailers", str(dump_file(
        d, "frozen.eml", set_block(15, bytes.fromhex("FFFFFFFFFFFF F78F0069 FFFFFFFFFFFF"))))], 2,
     "nothing written: sector 3: access bits F7 8F 00 (trailer condition 100) let no key change them again"),
    ("a dump of another card", lambda d: ["restore", str(dump_file(d, "4k.eml", blocks=256))], 2,
     "holds 256 blocks, the card (MIFARE Classic 1K) 64; nothing written"),
    ("sectors no key given opens or may write", lambda d: ["--no-default-keys", "restore",
                                                           str(dump_file(d, "data.eml"))], 7,
     "data.eml: nothing written: sector 5: key B may not write block 20 (condition 010: nobody writes); "
     "sector 9: no key given opens it (2 keys tried; search a dictionary with `quelt keys --keys FILE`, or give "
     "--key or --keys)"),
    ("a sector whose data the key may not write", lambda d: ["--no-default-keys", *TRANSPORT, "-k",
                                                             f"A:{KEY_A.hex()}", "restore",
                                                             str(dump_file(d, "data.eml"))], 8,
     "data.eml: nothing written: sector 5: key B may not write block 20 (condition 010: nobody writes)\n"),
    ("a format with sectors it cannot write", lambda d: ["--no-default-keys", "format"], 7,
     "format: nothing written: sector 5: key A may not write block 20 (condition 010: nobody writes); "
     "sector 9: no key given opens it"),
]


@pytest.mark.parametrize("behaviour, args, code, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_every_refusal_leaves_the_card_as_it_was(start_sim, tmp_path, behaviour, args, code, message):
    target = blank_card(bytes.fromhex("CAFEF00D"))
    target[4] = b"old data".ljust(16, b"\0")
    target[23] = bytes.fromhex("FFFFFFFFFFFF 0F078F69 FFFFFFFFFFFF")  # sector 5: data read-only for every key
    target[39] = KEY_A + bytes.fromhex("FF078069") + bytes(6)  # sector 9 opens only with key A0..
    sim = start_sim("--load", str(write_eml(tmp_path / "target.eml", target)))
    before = card_bytes(sim, tmp_path)
    run = sim.quelt(*args(tmp_path))
    assert run.code == code, run
    assert message in run.err, run
    assert card_bytes(sim, tmp_path) == before


def partial_mct(tmp_path):
    """dump_file's card as an .mct that leaves sector 2 out and does not know the first two bytes of block 21."""
    path = dump_file(tmp_path, "partial.mct")
    lines = path.read_text().splitlines()
    lines[27] = "----" + lines[27][4:]  # sector s: its header on line 5s, then its blocks
    del lines[10:15]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("trailers, listed", [([], "blocks 8-10, 21"), (["--trailers"], "blocks 8-11, 21")])
def test_restore_of_a_partial_dump_writes_only_the_blocks_it_knows_whole(start_sim, tmp_path, trailers, listed):
    target = blank_card(bytes.fromhex("CAFEF00D"))
    target[8] = target[21] = b"old data".ljust(16, b"\0")
    sim = start_sim("--load", str(write_eml(tmp_path / "target.eml", target)))
    dump = partial_mct(tmp_path)
    for forced in ([], ["--force"]):
        run = sim.quelt("restore", *trailers, *forced, str(dump))
        assert run.code == 0, run
        assert f"note: {listed} left as the card holds them: the dump does not know every byte of them" in run.err
        after = card_bytes(sim, tmp_path)
        assert after[8 * 16:9 * 16] == after[21 * 16:22 * 16] == b"old data".ljust(16, b"\0"), "left as it was"
        assert after[4 * 16:5 * 16] == after[20 * 16:21 * 16] == b"new data".ljust(16, b"\0"), "written"


def block_numbers(listed):
    """ "blocks 1-2, 4-6" -> {1, 2, 4, 5, 6} """
    numbers = set()
    for part in listed.split(" ", 1)[1].split(", "):
        first, _, last = part.partition("-")
        numbers.update(range(int(first), int(last or first) + 1))
    return numbers


def test_a_restore_that_fails_midway_lists_exactly_the_blocks_it_wrote(tmp_path):
    source = blank_card(bytes.fromhex("11223344"))
    for number in range(1, 64):
        if number % 4 != 3:
            source[number] = bytes([number]) * 16
    dump = write_eml(tmp_path / "source.eml", source)
    saved = tmp_path / "saved.eml"
    # Request 98 gets no reply: the write of sector 6, after every sector was read and opened and six were
    # written.
    sim = subprocess.Popen([QUELT_SIM, "--uid", "CAFEF00D", "--drop-every", "98", "--save", str(saved)],
                           stdout=subprocess.PIPE, text=True)
    try:
        run = quelt("-p", sim.stdout.readline().strip(), "--timeout", "300", "restore", str(dump))
    finally:
        sim.terminate()
        assert sim.wait(timeout=10) == 0
        sim.stdout.close()
    assert run.code == 4, run
    assert "write blocks 24-26: ERR_COMM" in run.err, run
    listed, unsure = run.err.strip().split("written before it: ")[1].split("; ")
    assert unsure == "blocks 24-26 may or may not have been written", run
    written, maybe = block_numbers(listed), block_numbers(unsure.split(" may")[0])
    assert written == {n for n in range(1, 24) if n % 4 != 3}
    after = [bytes.fromhex(line) for line in saved.read_text().split()]
    blank = blank_card(bytes.fromhex("CAFEF00D"))
    for number in set(range(1, 64)) - maybe:
        assert after[number] == (source[number] if number in written else blank[number]), f"block {number}"


def test_file_writes_follow_no_symlink_and_stay_private(tmp_path):
    precious = tmp_path / "precious.txt"
    precious.write_text("precious")
    (tmp_path / "v.bin.part").symlink_to(precious)
    (tmp_path / "link.bin").symlink_to(precious)
    old = tmp_path / "old.eml"
    old.write_text("old")
    old.chmod(0o644)
    narrow = tmp_path / "narrow.json"
    narrow.write_text("old")
    narrow.chmod(0o400)
    for target in ("v.bin", "link.bin", "old.eml", "narrow.json"):
        run = quelt("-p", "sim", "dump", "-o", str(tmp_path / target))
        assert run.code == 0, run
    assert precious.read_text() == "precious"
    assert os.path.islink(tmp_path / "v.bin.part") and not os.path.islink(tmp_path / "link.bin")
    modes = {name: stat.S_IMODE(os.stat(tmp_path / name).st_mode) for name in ("v.bin", "link.bin", "old.eml",
                                                                             "narrow.json")}
    assert modes == {"v.bin": 0o600, "link.bin": 0o600, "old.eml": 0o600, "narrow.json": 0o400}

    # The emulator's --save writes the same way.
    saved = tmp_path / "saved.bin"
    (tmp_path / "saved.bin.part").symlink_to(precious)
    sim = subprocess.Popen([QUELT_SIM, "--save", str(saved)], stdout=subprocess.PIPE, text=True)
    assert sim.stdout.readline().startswith("/dev/")
    sim.terminate()
    assert sim.wait(timeout=10) == 0
    sim.stdout.close()
    assert precious.read_text() == "precious" and saved.stat().st_size == 1024
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600


def test_a_save_that_cannot_happen_is_refused_before_the_work_starts(tmp_path):
    run = quelt("--sim-args", "--save /nonexistent/x.bin", "write", "4", "00" * 16)
    assert run.code == 9, run
    assert run.err.endswith("--sim-args: /nonexistent/x.bin: cannot be written: No such file or directory\n"), run
    assert "wrote" not in run.out
    sim = subprocess.run([QUELT_SIM, "--save", "/nonexistent/x.bin"], capture_output=True, text=True, timeout=10)
    assert sim.returncode == 1 and sim.stdout == "", sim
    assert "/nonexistent/x.bin: cannot be written" in sim.stderr


def test_an_empty_port_is_a_usage_error_and_a_lost_output_is_a_failure():
    run = quelt("-p", "", "write", "4", "00" * 16)
    assert run.code == 2, run
    assert "--port: empty" in run.err and run.out == ""
    with open("/dev/full", "w") as full:
        completed = subprocess.run([QUELT, "-p", "sim", "version"], stdout=full, stderr=subprocess.PIPE, text=True,
                                   timeout=30)
    assert completed.returncode == 1, completed
    assert "cannot write to standard output: No space left on device" in completed.stderr


@pytest.mark.parametrize("sim_args, args, code, message", [
    ("", ["read", "64"], 2, "block 64: the card (MIFARE Classic 1K) has blocks 0 to 63"),
    ("--card mini", ["write", "20", "00" * 32], 2, "blocks 20-21: the card (MIFARE Classic Mini) has blocks 0 to 19"),
    ("", ["read", "4", "0"], 2, "read at least one block (the count is 0)"),
    ("--card 4k", ["write", "128", "00" * 256], 2, "block data: 16 blocks; one write carries at most 15"),
    ("", ["write", "6", "00" * 48], 2, "blocks 6-8 span sectors 1 and 2; one write stays within one sector"),
])
def test_each_refusal_names_its_real_cause(sim_args, args, code, message):
    run = quelt("-p", "sim", "--sim-args", sim_args, *args)
    assert run.code == code, run
    assert message in run.err, run


def test_port_failures_name_their_cause(tmp_path):
    leader, follower = os.openpty()
    device = os.ttyname(follower)
    try:
        cases = [(str(tmp_path / "ttyQ0"), "no such device"), (str(tmp_path), "not a character device: a directory"),
                 ("/dev/null", "not a serial port")]
        fcntl.flock(follower, fcntl.LOCK_EX | fcntl.LOCK_NB)
        cases.append((device, "held by another program"))
        for port, cause in cases:
            run = quelt("-p", port, "info")
            assert run.code == 3, run
            assert f"open {port} at 9600 baud: ERR_PORT (0x22): {cause}" in run.err, run
        fcntl.flock(follower, fcntl.LOCK_UN)
        # Permission: the device is root's, so run quelt as nobody where we are root, else take the mode away.
        os.chmod(device, 0o600)
        if os.geteuid() == 0:
            completed = subprocess.run([QUELT, "-p", device, "info"], capture_output=True, text=True, timeout=30,
                                       user=65534, group=65534, extra_groups=[])
        else:
            os.chmod(device, 0)
            completed = subprocess.run([QUELT, "-p", device, "info"], capture_output=True, text=True, timeout=30)
        assert completed.returncode == 3, completed
        assert f"ERR_PORT (0x22): permission denied: {device} belongs to group" in completed.stderr, completed
        assert "usermod -aG" in completed.stderr and "dialout" in completed.stderr
    finally:
        os.close(follower)
        os.close(leader)


def test_usb_without_the_packet_library_says_so():
    environment = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    completed = subprocess.run([QUELT, "-p", "USB", "version"], capture_output=True, text=True, timeout=30,
                               env=environment)
    assert completed.returncode == 3, completed
    assert "open USB: no USB packet library: libeasyd12.so cannot be loaded" in completed.stderr
