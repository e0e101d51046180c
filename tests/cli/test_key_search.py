"""The key search: the keys it finds, what each attempt costs on the line, and a search stopped by the user."""

import json
import os
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import QUELT, blank_card, write_eml

HIDDEN_B = bytes.fromhex("7F078869")  # key B not readable, so it is a key of its own
SECRET = bytes.fromhex("3C5A96F00F69")  # in no dictionary, the built-in one included
TRANSPORT = bytes.fromhex("FFFFFFFFFFFF")


def dictionary_key(i: int) -> bytes:
    return TRANSPORT if i == 0 else (0x5A0000000000 + i * 7919).to_bytes(6, "big")


def write_dictionary(path, count: int):
    path.write_text("".join(dictionary_key(i).hex().upper() + "\n" for i in range(count)))
    return path


# Sector: (key A, key B), as indexes into the dictionary or SECRET; other sectors are in transport state.
LAYOUT = {
    1: (5, 9),
    2: (SECRET, 20),       # only key B is in the dictionary
    3: (150, SECRET),
    4: (SECRET, SECRET),   # in no dictionary
    5: (20, 3),            # key A is sector 2's key B
    6: (SECRET, 199),      # key B only, the dictionary's last key
    **{sector: (SECRET, SECRET) for sector in range(7, 13)},
}


def keyed_card(tmp_path, uid: bytes):
    """A 1K card with LAYOUT's keys; block 0 from the UID (4 or 7 bytes), as the emulator loads it."""
    blocks = blank_card(uid if len(uid) == 4 else uid[:4])
    if len(uid) == 7:
        blocks[0] = uid + bytes.fromhex("08 4400") + bytes(6)
    for sector, keys in LAYOUT.items():
        a, b = (key if isinstance(key, bytes) else dictionary_key(key) for key in keys)
        blocks[4 * sector + 3] = a + HIDDEN_B + b
    return write_eml(tmp_path / "keyed.eml", blocks)


def expected_keys():
    """What the search before this one found on the card: each sector's keys where the dictionary has them."""
    name = lambda key: None if key is SECRET else dictionary_key(key).hex().upper()  # noqa: E731
    return [{"sector": sector, "keyA": name(LAYOUT.get(sector, (0, 0))[0]),
             "keyB": name(LAYOUT.get(sector, (0, 0))[1])} for sector in range(16)]


def served(sim_stderr: str) -> dict:
    """The emulator's counts, as --counts prints them when it stops."""
    match = re.search(r"requests (\d+) .* authentications (\d+) \((\d+) failed\)", sim_stderr)
    assert match, sim_stderr
    return {"requests": int(match[1]), "authentications": int(match[2]), "failed": int(match[3])}


@pytest.mark.parametrize("uid, selects", [
    ("11223344", 1),
    ("04112233445566", 2),  # both cascade levels are selected again, by the UID, after each failed attempt
], ids=["4-byte UID", "7-byte UID"])
def test_the_search_finds_the_same_keys_at_three_exchanges_an_attempt(start_sim, tmp_path, uid, selects):
    card = keyed_card(tmp_path, bytes.fromhex(uid))
    dictionary = write_dictionary(tmp_path / "keys.dic", 200)
    sim = start_sim("--load", str(card), "--uid", uid, "--counts")
    key_map = tmp_path / "found.json"
    run = sim.quelt("--keys", str(dictionary), "--json", "keys", "-o", str(key_map))
    assert run.code == 0, run
    assert run.json["sectors"] == expected_keys()
    saved = json.loads(key_map.read_text())["SectorKeys"]
    assert [saved[str(s)]["KeyA"] for s in range(16)] == [row["keyA"] for row in expected_keys()]
    assert not run.json["search"]["stopped"]

    sim.stop()
    counts = served(sim.err)
    assert counts["authentications"] == run.json["search"]["authentications"]
    # A failed attempt: the authentication, a wake-up and the select of each cascade level; a key is loaded
    # once for every sector still closed.
    per_attempt = counts["requests"] / counts["authentications"]
    assert per_attempt <= 2 + selects + 0.1, counts


def test_a_dump_searches_the_keys_it_lacks_for_all_sectors_at_once(start_sim, tmp_path):
    card = keyed_card(tmp_path, bytes.fromhex("11223344"))
    # Every sector readable with one of the keys: the sectors in no dictionary get key B 9.
    blocks = [bytes.fromhex(line) for line in card.read_text().split()]
    for sector in [4, *range(7, 13)]:
        blocks[4 * sector + 3] = SECRET + HIDDEN_B + dictionary_key(9)
    write_eml(card, blocks)
    sim = start_sim("--load", str(card), "--counts")
    dump = tmp_path / "card.json"
    run = sim.quelt("--keys", str(write_dictionary(tmp_path / "keys.dic", 200)), "dump", "-o", str(dump))
    assert run.code == 0, run
    keys = json.loads(dump.read_text())["SectorKeys"]
    expected = {row["sector"]: (row["keyA"], row["keyB"]) for row in expected_keys()}
    for sector in [4, *range(7, 13)]:
        expected[sector] = (None, dictionary_key(9).hex().upper())
    assert {int(s): (k["KeyA"], k["KeyB"]) for s, k in keys.items()} == expected
    sim.stop()
    counts = served(sim.err)
    assert counts["requests"] / counts["authentications"] < 3.2, counts


def test_ctrl_c_stops_the_search_and_keeps_what_it_found(start_sim, tmp_path):
    card = keyed_card(tmp_path, bytes.fromhex("11223344"))
    sim = start_sim("--load", str(card), "--auth-fail-delay", "5")
    key_map = tmp_path / "so-far.json"
    leader, follower = os.openpty()  # standard error a terminal: the progress line is drawn
    try:
        search = subprocess.Popen([QUELT, "-p", sim.port, "--keys", str(write_dictionary(tmp_path / "k.dic", 1000)),
                                   "--json", "keys", "-o", str(key_map)], stdout=subprocess.PIPE,
                                  stderr=follower, stdin=subprocess.DEVNULL)
        os.close(follower)
        follower = -1
        drawn = b""

        def read_for(seconds: float) -> bytes:
            nonlocal drawn
            end = time.monotonic() + seconds
            while (left := end - time.monotonic()) > 0 and select.select([leader], [], [], left)[0]:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal's other end is closed: the tool has ended
                    break
                if not chunk:
                    break
                drawn += chunk
            return drawn

        deadline = time.monotonic() + 20
        while b"left" not in read_for(0.2) and time.monotonic() < deadline:
            pass
        search.send_signal(signal.SIGINT)
        out, _ = search.communicate(timeout=20)
        read_for(0.5)
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    shown = drawn.decode(errors="replace")
    assert search.returncode == 130, (out, shown)
    assert re.search(r"keys \[[#.]+\] \d+/1000 keys, \d+ of 16 sectors open, about .* left", shown), shown
    assert "stopped after" in shown and "the keys shown are those found so far" in shown, shown
    found = json.loads(out)
    assert found["search"]["stopped"] and found["search"]["keysTried"] < 1000
    assert found["sectors"][0] == {"sector": 0, "keyA": "FFFFFFFFFFFF", "keyB": "FFFFFFFFFFFF"}
    assert found["sectors"][6]["keyB"] is None, "the dictionary's last key is not reached"
    saved = json.loads(key_map.read_text())["SectorKeys"]
    assert all(saved[str(s["sector"])]["KeyA"] == s["keyA"] for s in found["sectors"])
    assert oct(key_map.stat().st_mode & 0o777) == "0o600"
