"""The Python package against quelt-sim: a whole card cycle, and each status becoming its exception."""

import ctypes
import json
import os
import subprocess
import sys

import pytest

import quelt

SECRET = bytes.fromhex("A0A1A2A3A4A5")


@pytest.mark.parametrize("card, sak", [
    ("1k", "08"), ("1k", "88"), ("1k", "28"), ("1k", "01"), ("mini", "09"), ("2k", "19"), ("4k", "18"),
    ("4k", "38"), ("2k", "10"), ("4k", "11"), ("1k", "20"), ("1k", "40"),
])
def test_the_card_type_is_the_tool_s_for_every_sak(start_sim, card, sak):
    port = start_sim("--card", card, "--sak", sak)
    tool = subprocess.run([os.environ["QUELT_CLI"], "--port", port, "--json", "scan"], capture_output=True,
                          text=True, check=True)
    expected = json.loads(tool.stdout)["type"]
    blocks = {"mini": 20, "1k": 64, "2k": 128, "4k": 256}[card]
    with quelt.Reader(port) as r:
        scanned = r.scan()
    assert scanned.type == expected
    assert scanned.blocks == (None if expected == "unknown" else 0 if sak in ("10", "11", "20") else blocks)


@pytest.mark.parametrize("sim_args, uid, atqa, sak, card_type", [
    ((), "DEADBEEF", "0400", 0x08, "MIFARE Classic 1K"),
    (("--card", "4k", "--uid", "04112233445566"), "04112233445566", "4200", 0x18, "MIFARE Classic 4K"),
])
def test_card_cycle(start_sim, sim_args, uid, atqa, sak, card_type):
    port = start_sim(*sim_args)
    with quelt.Reader(port, baud=9600) as r:
        assert r.version() == "quelt-sim 1.0"
        assert r.get_address() == 0
        card = r.scan()
        assert (card.uid.hex().upper(), card.atqa.hex(), card.sak, card.type) == (uid, atqa, sak, card_type)

        r.authenticate(4, quelt.TRANSPORT_KEY, key_type="A")
        r.write(4, b"Hello, Python!!!" + bytes(16))
        assert r.read(4, count=2) == b"Hello, Python!!!" + bytes(16)

        r.write_value(6, 100)
        r.increment(6, 50)
        r.transfer(6)
        r.decrement(6, 200)
        r.transfer(5)  # the buffer may go to another block of the sector
        assert r.read_value(6) == 150
        assert quelt.decode_value_block(r.read(5)) == (-50, 6)  # the source's address byte travels with it
        r.restore(6)
        r.transfer(5)
        assert r.read_value(5) == 150

        # Sector 2 gets its own key A; the old key no longer opens it.
        r.authenticate(11, quelt.TRANSPORT_KEY)
        r.write(11, SECRET + bytes.fromhex("FF078069") + b"\xff" * 6)
        r.halt()
        r.scan()  # a halted card answers the wake-up
        with pytest.raises(quelt.AuthError):
            r.authenticate(8, quelt.TRANSPORT_KEY)
        r.scan()
        r.authenticate(8, SECRET)
        assert r.read(8) == bytes(16)

        reply = r.raw(bytes([0x21]))
        assert reply == b"\x00quelt-sim 1.0"


@pytest.mark.parametrize("sim_args, timeout, call, error, code, name", [
    (("--card", "none"), None, lambda r: r.scan(), quelt.NoCardError, 0x01, "NO_CARD"),
    ((), None, lambda r: (r.scan(), r.authenticate(4, SECRET)), quelt.AuthError, 0x02, "AUTH_FAILED"),
    ((), None, lambda r: (r.scan(), r.authenticate(0), r.write(0, bytes(16))), quelt.NotPermittedError, 0x03,
     "NOT_PERMITTED"),
    ((), None, lambda r: (r.scan(), r.authenticate(4), r.increment(4, 1)), quelt.BadValueBlockError, 0x05,
     "BAD_VALUE_BLOCK"),
    ((), None, lambda r: r.read(4, count=16), quelt.ParamError, 0x23, "ERR_PARAM"),
    (("--drop-every", "1"), 200, lambda r: r.version(), quelt.CommError, 0x21, "ERR_COMM"),
    (("--corrupt-every", "1"), None, lambda r: r.version(), quelt.FrameError, 0x20, "ERR_FRAME"),
])
def test_statuses_become_exceptions(start_sim, sim_args, timeout, call, error, code, name):
    with quelt.Reader(start_sim(*sim_args), timeout=timeout) as r:
        with pytest.raises(error) as raised:
            call(r)
    assert isinstance(raised.value, quelt.QueltError)
    assert (raised.value.code, raised.value.name) == (code, name)
    assert f"{name} (0x{code:02X})" in str(raised.value)


def test_a_port_that_cannot_be_opened():
    r = quelt.Reader("/nonexistent/ttyQ0")
    with pytest.raises(quelt.PortError) as raised:
        r.open()
    assert raised.value.code == 0x22
    assert str(raised.value).startswith("open '/nonexistent/ttyQ0': ERR_PORT"), "the port named as given"
    assert r.link is None
    with pytest.raises(quelt.ReaderClosedError):
        r.version()


def test_raw_functions_are_reachable():
    text = ctypes.create_string_buffer(32)
    assert quelt.lib.MF_GetDLL_Ver(text) == 0
    assert text.value == b"QUELT API v1.0" == quelt.library_version().encode()
    blocks = (ctypes.c_ubyte * (16 * 16))()
    assert quelt.lib.MF_Read(0, 4, 16, blocks) == 0x23  # no frame can carry 16 blocks: nothing is sent


def test_library_found_beside_the_package(tmp_path):
    # The build tree lays out python/quelt/ with libquelt beside it; without QUELT_LIBRARY that copy is used.
    package_dir = os.environ.get("QUELT_PACKAGE_DIR")
    if not package_dir:
        pytest.skip("QUELT_PACKAGE_DIR names no laid-out package")
    env = {k: v for k, v in os.environ.items() if k != "QUELT_LIBRARY"}
    env["PYTHONPATH"] = package_dir
    code = "import quelt; print(quelt.lib._name); print(quelt.library_version())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                         cwd=tmp_path).stdout.splitlines()
    assert out[0].startswith(os.path.join(package_dir, "quelt", "libquelt.so"))
    assert out[1] == "QUELT API v1.0"


def test_the_wire_trace_logs_each_frame_at_debug_and_never_a_key(start_sim, caplog):
    port = start_sim()
    key = bytes.fromhex("A0A1A2A3A4A5")
    with quelt.Reader(port, baud=115200) as r:  # not traced: the logger was not at DEBUG when it opened
        r.scan()
    assert not caplog.records
    caplog.set_level("DEBUG", logger="quelt.wire")
    with quelt.Reader(port, baud=115200) as r:
        card = r.scan()
        r.load_key(key)
    lines = [record.getMessage() for record in caplog.records if record.name == "quelt.wire"]
    words = [line.split(" ", 2) for line in lines]
    assert all(w[0].isdigit() and w[1] == port for w in words), lines
    assert words[0][2] == "> 02 00 02 31 52 61", lines  # the wake-up
    assert words[1][2].startswith("< 02 00 03 00") and words[1][2].endswith(" STATUS_OK"), lines
    assert card.uid.hex().upper() in "".join(lines).replace(" ", ""), lines
    assert words[-2][2] == "> 02 00 07 35 ** ** ** ** ** ** **", lines
    assert "A0 A1" not in "\n".join(lines)
