"""The card engine from Python against quelt-sim: dump, every dump format, key search with progress and cancel,
restore plans and restores, and the engine's failures as exceptions."""

import os
import subprocess
import sys
import threading

import pytest

import quelt

TRANSPORT = quelt.TRANSPORT_KEY
KEY_1 = bytes.fromhex("A0A1A2A3A4A5")  # in the built-in list
SECRET = bytes.fromhex("3C5A96F00F69")  # in no list, the built-in dictionary included
OPEN_ACCESS = bytes.fromhex("FF078069")


def tool(port, *args):
    return subprocess.run([os.environ["QUELT_CLI"], "--port", port, *args], capture_output=True, text=True,
                          check=True)


def set_key_a(reader, sector, old, new):
    """Gives `sector` key A `new` (key B stays FF..), with the transport access bits."""
    reader.scan()
    reader.authenticate(4 * sector, old)
    reader.write(4 * sector + 3, new + OPEN_ACCESS + TRANSPORT)


@pytest.fixture
def keyed_card(start_sim):
    """A 1K card whose sector 1 opens with KEY_1 and sector 3 with SECRET; data in blocks 4 and 13."""
    port = start_sim()
    with quelt.Reader(port) as r:
        r.scan()
        r.authenticate(4)
        r.write(4, b"sector one data!")
        r.authenticate(12)
        r.write(13, b"sector three....")
        set_key_a(r, 1, TRANSPORT, KEY_1)
        set_key_a(r, 3, TRANSPORT, SECRET)
    return port


def test_a_dump_is_the_tool_s_and_every_format_gives_it_back(start_sim, tmp_path):
    port = start_sim("--uid", "11223344")
    with quelt.Reader(port) as r:
        r.scan()
        r.authenticate(8)
        r.write(8, b"Python was here!")
        image = r.dump()
    assert isinstance(image, quelt.CardImage)
    assert (image.kind, image.card.uid, image.card.atqa, image.card.sak) == ("1K", bytes.fromhex("11223344"),
                                                                            b"\x04\x00", 0x08)
    assert image.complete and image.unknown == (0,) * 64 and len(image.blocks) == 64
    assert image.blocks[8] == b"Python was here!"
    assert len(image.keys) == 16 and all(image.keys[s] == (TRANSPORT, TRANSPORT) for s in range(16))

    # The same bytes as the tool's dump of the card.
    tool(port, "dump", "-o", str(tmp_path / "tool.bin"))
    assert b"".join(image.blocks) == (tmp_path / "tool.bin").read_bytes()

    for suffix in (".bin", ".mfd", ".eml", ".json", ".mct", ".nfc"):
        path = tmp_path / f"card{suffix}"
        image.save(path)
        assert os.stat(path).st_mode & 0o777 == 0o600, suffix
        back = quelt.CardImage.load(path)
        assert (back.blocks, back.unknown, back.kind) == (image.blocks, image.unknown, "1K"), suffix
        if suffix in (".json", ".nfc"):  # the formats that carry the card's identity
            assert back.card == image.card, suffix
    assert "UID: 11 22 33 44" in (tmp_path / "card.nfc").read_text()


def test_what_no_key_opens_stays_unknown_until_a_key_is_given(keyed_card, tmp_path):
    with quelt.Reader(keyed_card) as r:
        partial = r.dump()
        assert not partial.complete
        assert [b for b, mask in enumerate(partial.unknown) if mask] == [4, 5, 6, 7, 12, 13, 14, 15]
        assert partial.unknown[4] == 0xFFFF and 1 not in partial.keys and 3 not in partial.keys
        with pytest.raises(quelt.CardFileError) as refused:  # .bin cannot mark unknown bytes
            partial.save(tmp_path / "partial.bin")
        assert refused.value.code == 0x108 and refused.value.name == "QUELT_CARD_ERR_FILE"
        assert not (tmp_path / "partial.bin").exists()
        partial.save(tmp_path / "partial.mct")  # .mct can
        assert quelt.CardImage.load(tmp_path / "partial.mct").unknown == partial.unknown

        # A key as A only, then as A and B: each opens its sector; keys given replace the transport key.
        assert r.dump(keys=[("A", KEY_1), SECRET]).unknown.count(0) == 8
        whole = r.dump(keys=[("A", KEY_1), SECRET, TRANSPORT])
        assert whole.complete
        assert (whole.blocks[4], whole.blocks[13]) == (b"sector one data!", b"sector three....")
        assert whole.keys[1][0] == KEY_1 and whole.keys[3][0] == SECRET

        # The keys of a saved key map, and those of an image, are tried on their sectors.
        whole.keys.save(tmp_path / "card.keys")
        assert r.dump(keymap=tmp_path / "card.keys").complete
        assert r.dump(keymap=whole).complete


def test_find_keys_reports_progress_and_finds_what_the_list_holds(keyed_card):
    seen = []
    with quelt.Reader(keyed_card) as r:
        search = r.find_keys(progress=seen.append, both_keys=True)
    assert not search.cancelled
    assert search.keys[1] == (KEY_1, TRANSPORT) and search.keys[3] == (None, TRANSPORT)
    assert all(search.keys[s] == (TRANSPORT, TRANSPORT) for s in range(16) if s not in (1, 3))
    assert seen and all(p.sectors == 16 for p in seen)
    assert [p.sectors_open for p in seen] == sorted(p.sectors_open for p in seen)  # never goes back
    assert seen[-1].exchanges <= search.exchanges and search.keys_tried == seen[-1].keys


@pytest.mark.parametrize("how", ["returns False", "raises"])
def test_the_progress_callback_cancels_within_one_exchange(keyed_card, tmp_path, how):
    dictionary = tmp_path / "keys.dic"
    dictionary.write_text("".join(f"{n:012X}\n" for n in range(0x100000, 0x100000 + 200)) + KEY_1.hex() + "\n")
    seen = []

    class Stop(Exception):
        pass

    def progress(p):
        seen.append(p)
        if len(seen) == 40:
            if how == "raises":
                raise Stop("enough")
            return False
        return None

    with quelt.Reader(keyed_card) as r:
        if how == "raises":
            with pytest.raises(Stop, match="enough"):
                r.find_keys(dictionary=dictionary, progress=progress)
        else:
            search = r.find_keys(dictionary=dictionary, progress=progress)
            assert search.cancelled and 1 not in search.keys
            assert search.exchanges == seen[-1].exchanges  # nothing sent after the cancel
        assert len(seen) == 40  # not called again
        # The session ended with the search: the Reader works on.
        assert r.dump(keys=[KEY_1, SECRET, TRANSPORT]).complete


def test_a_restore_plans_first_writes_what_it_planned_and_nothing_on_a_dry_run(start_sim, tmp_path):
    port = start_sim()
    with quelt.Reader(port) as r:
        r.scan()
        r.authenticate(4)
        r.write(4, b"the original one")
        r.write(5, b"stays as it is..")
        r.dump().save(tmp_path / "card.nfc")
        r.scan()
        r.authenticate(4)
        r.write(4, b"changed later on")
        image = quelt.CardImage.load(tmp_path / "card.nfc")

        plan = r.restore(image, dry_run=True, skip_equal=True)
        assert plan.written is None and plan.writes == [4]
        assert [e.block for e in plan.entries] == list(range(64))
        assert plan.skipped[0].action == "block 0" and plan.skipped[5].action == "equal"
        assert plan.skipped[7].action == "trailer" and plan.skipped[7].reason
        assert r.dump().blocks[4] == b"changed later on"  # nothing written

        done = r.restore(image, skip_equal=True)
        assert done.writes == [4] and done.written == 1
        assert r.dump().blocks == image.blocks

    # The same image onto another card: every data block but block 0 is written.
    with quelt.Reader(start_sim("--uid", "CAFEF00D")) as other:
        done = other.restore(image)
        assert done.written == 47 == len(done.writes)
        copy = other.dump()
        assert copy.blocks[1:] == image.blocks[1:] and copy.card.uid == bytes.fromhex("CAFEF00D")


def test_a_trailer_the_checks_refuse_is_refused_before_anything_is_written(start_sim, tmp_path):
    port = start_sim()
    with quelt.Reader(port) as r:
        image = r.dump()
    raw = bytearray(b"".join(image.blocks))
    raw[16 * 4:16 * 5] = b"would be written"
    raw[16 * 7 + 6:16 * 7 + 9] = b"\x00\x00\x00"  # access bits that contradict themselves
    (tmp_path / "bad.bin").write_bytes(bytes(raw))
    bad = quelt.CardImage.load(tmp_path / "bad.bin")
    with quelt.Reader(port) as r:
        plan = r.restore(bad, dry_run=True, trailers=True)
        assert plan.skipped[7].action == "trailer" and 4 in plan.writes
        with pytest.raises(quelt.CardArgumentError) as refused:
            r.restore(bad, trailers=True)
        assert refused.value.code == 0x105 and "sector 1: access bits 00 00 00 contradict" in str(refused.value)
        assert r.dump().blocks[4] == bytes(16)


@pytest.mark.parametrize("sim_args, call, error, code", [
    (("--card", "none"), lambda r, d: r.dump(), quelt.NoCardError, 0x01),
    (("--card", "4k"), lambda r, d: r.dump(keymap=d / "1k.keys"), quelt.CardArgumentError, 0x105),
    ((), lambda r, d: quelt.CardImage.load(d / "missing.nfc"), quelt.CardFileError, 0x108),
    ((), lambda r, d: r.find_keys(dictionary=d / "missing.dic"), quelt.CardFileError, 0x108),
])
def test_engine_failures_are_exceptions_with_its_status_and_message(start_sim, tmp_path, sim_args, call, error,
                                                                    code):
    with quelt.Reader(start_sim()) as r:
        r.dump().keys.save(tmp_path / "1k.keys")
    with quelt.Reader(start_sim(*sim_args)) as r:
        with pytest.raises(error) as raised:
            call(r, tmp_path)
        assert isinstance(raised.value, quelt.QueltError) and raised.value.code == code
        assert raised.value.message and str(raised.value) == raised.value.message


def test_card_calls_check_their_arguments_and_the_reader_first(start_sim):
    r = quelt.Reader(start_sim())
    with pytest.raises(quelt.ReaderClosedError):
        r.dump()
    with r:
        with pytest.raises(quelt.ParamError):
            r.dump(keys=[b"\xff" * 5])
        with pytest.raises(TypeError):
            r.dump(keys=["FFFFFFFFFFFF"])
        with pytest.raises(quelt.ParamError):
            r.dump(keys=[("C", TRANSPORT)])
        assert r.dump().complete
    r.restore  # the value restore is still there: restore(block) with an int
    with quelt.Reader(r.port) as again:
        again.scan()
        again.authenticate(4)
        again.write_value(5, 7)
        again.restore(5)
        again.transfer(6)
        assert again.read_value(6) == 7


def test_two_readers_dump_at_once(start_sim):
    ports = [start_sim("--uid", f"0000000{n}") for n in (1, 2)]
    images, failures = {}, []

    def dump(port):
        try:
            with quelt.Reader(port) as r:
                images[port] = [r.dump() for _ in range(3)]
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=dump, args=(port,)) for port in ports]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for n, port in enumerate(ports, start=1):
        assert all(i.complete and i.card.uid == bytes([0, 0, 0, n]) for i in images[port])


@pytest.mark.parametrize("card_library, expected", [
    (None, "beside"),  # the build tree's layout: the engine beside the package, found with no variable set
    ("/nonexistent/libquelt-card.so.1", "ImportError"),  # an explicit choice that fails is not replaced
])
def test_the_engine_is_found_beside_the_package_and_an_explicit_choice_is_kept(start_sim, tmp_path, card_library,
                                                                                 expected):
    package_dir = os.environ.get("QUELT_PACKAGE_DIR")
    if not package_dir:
        pytest.skip("QUELT_PACKAGE_DIR names no laid-out package")
    env = {k: v for k, v in os.environ.items() if k not in ("QUELT_LIBRARY", "QUELT_CARD_LIBRARY")}
    env["PYTHONPATH"] = package_dir
    if card_library:
        env["QUELT_CARD_LIBRARY"] = card_library
    code = ("import sys, quelt\n"
            "with quelt.Reader(sys.argv[1]) as r:\n"
            "    print(r.scan().uid.hex())\n"
            "    try:\n"
            "        image = r.dump()\n"
            "    except ImportError as error:\n"
            "        print('ImportError', error)\n"
            "    else:\n"
            "        print(quelt.card._lib()._name, image.complete)\n")
    out = subprocess.run([sys.executable, "-c", code, start_sim()], env=env, capture_output=True, text=True,
                         check=True, cwd=tmp_path).stdout.splitlines()
    assert out[0] == "deadbeef"  # the reader works whether or not the engine loads
    if expected == "beside":
        assert out[1] == os.path.join(package_dir, "quelt", "libquelt-card.so.1") + " True", out
    else:
        assert out[1].startswith("ImportError") and card_library in out[1] and "QUELT_CARD_LIBRARY" in out[1], out
