"""Each Reader owns a link: two at once on two emulators from two threads, and what a closed Reader does."""

import ctypes
import gc
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quelt

UID_A = bytes.fromhex("C0FFEE01")
UID_B = bytes.fromhex("0BADF00D")


def test_two_readers_on_two_ports_from_two_threads(start_sim):
    readers = {UID_A: quelt.Reader(start_sim("--uid", UID_A.hex())).open(),
               UID_B: quelt.Reader(start_sim("--uid", UID_B.hex())).open()}
    rounds = {UID_A: 100, UID_B: 200}  # A closes half-way through B's rounds
    start = threading.Barrier(2)

    def drive(uid):
        r = readers[uid]
        start.wait()
        began = time.monotonic()
        for i in range(rounds[uid]):
            assert r.scan().uid == uid
            r.authenticate(4)
            block = uid + i.to_bytes(4, "big") + bytes(8)
            r.write(4, block)
            assert r.read(4) == block
        ended = time.monotonic()
        if uid == UID_A:
            r.close()
        return began, ended

    with ThreadPoolExecutor(2) as pool:
        a, b = (future.result() for future in [pool.submit(drive, UID_A), pool.submit(drive, UID_B)])
    assert a[0] < b[1] and b[0] < a[1]  # the two ran at once
    with pytest.raises(quelt.ReaderClosedError):
        readers[UID_A].scan()
    assert readers[UID_B].scan().uid == UID_B  # closing A never touched B
    readers[UID_B].close()


def test_calls_on_a_reader_that_is_not_open(start_sim):
    port_a = start_sim("--uid", UID_A.hex())
    never = quelt.Reader(port_a)
    closed = quelt.Reader(port_a).open()
    closed.close()
    closed.close()  # a second close does nothing
    # The link `closed` gave back is free for the next Reader: `closed` must not reach that reader through it.
    with quelt.Reader(start_sim("--uid", UID_B.hex())) as other:
        for r in (never, closed):
            assert r.link is None
            for call in (lambda: r.scan(), lambda: r.read(4), lambda: r.version(), lambda: r.raw(b"\x21"),
                         lambda: r.set_timeout(100)):
                with pytest.raises(quelt.ReaderClosedError) as raised:
                    call()
                assert isinstance(raised.value, quelt.CommError)  # what such a call raised before
                assert "the Reader is not open" in str(raised.value)
        assert other.scan().uid == UID_B
    with closed:  # and it opens again
        assert closed.scan().uid == UID_A


def test_a_dropped_reader_gives_its_port_back(start_sim):
    port = start_sim()
    quelt.Reader(port).open()  # never closed: the port is locked for as long as its link is open
    gc.collect()
    with quelt.Reader(port) as r:
        assert r.version() == "quelt-sim 1.0"


def test_the_link_api_is_reachable_through_a_readers_link(start_sim):
    with quelt.Reader(start_sim()) as r:
        version = (ctypes.c_ubyte * 1)(0x21)
        reply = (ctypes.c_ubyte * 256)()
        length = ctypes.c_ubyte()
        assert quelt.lib.quelt_general_cmd(r.link, 0, version, 1, reply, ctypes.byref(length)) == 0
        assert bytes(reply[: length.value]) == b"\x00quelt-sim 1.0"
