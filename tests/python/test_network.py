"""The Python package on a reader behind ser2net, over RFC 2217 (the open sets the rate) and raw TCP."""

import sys
import time
from pathlib import Path

import pytest

import quelt

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from late_server import LateServer  # noqa: E402
from ser2net import Ser2net  # noqa: E402


def test_a_reader_behind_ser2net(start_sim):
    port = start_sim("--uid", "0A0B0C0D", "--baud", "9600")
    with Ser2net(port, [("telnet(rfc2217),tcp", 115200), ("tcp", 9600)]) as server:
        for name in server.names:
            with quelt.Reader(name, baud=9600) as r:
                card = r.scan()
                assert card.uid.hex().upper() == "0A0B0C0D", name
                r.authenticate(4, quelt.TRANSPORT_KEY)
                r.write(4, bytes([0xFF] * 16))
                assert r.read(4) == bytes([0xFF] * 16), name
            time.sleep(0.3)  # ser2net lets the device go a moment after its client left
        with pytest.raises(quelt.PortError):
            quelt.Reader("rfc2217://127.0.0.1:0", baud=9600).open()


def test_a_timeout_given_to_the_reader_bounds_its_connect(start_sim):
    """timeout= is in force from the open: a server that answers RFC 2217 after 4.5 s is waited for."""
    port = start_sim("--uid", "0A0B0C0D", "--baud", "9600")
    with Ser2net(port, [("telnet(rfc2217),tcp", 9600)]) as server, LateServer(server.ports[0], 4.5) as late:
        start = time.monotonic()
        with pytest.raises(quelt.PortError):
            quelt.Reader(late.name("rfc2217"), baud=9600).open()
        assert 2.9 <= time.monotonic() - start < 4.4
        time.sleep(0.5)  # ser2net lets the device go a moment after its client left
        start = time.monotonic()
        with quelt.Reader(late.name("rfc2217"), baud=9600, timeout=8000) as r:
            assert time.monotonic() - start >= 4.5
            assert r.scan().uid.hex().upper() == "0A0B0C0D"
