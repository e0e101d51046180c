"""The Python package on a reader behind ser2net, over RFC 2217 (the open sets the rate) and raw TCP."""

import socket
import sys
import threading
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


def _server(script):
    """A loopback server playing `script(connection)` on each connection; (port, close)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)
            script(connection)

    threading.Thread(target=serve, daemon=True).start()

    def close():
        listener.close()
        for connection in held:
            connection.close()

    return listener.getsockname()[1], close


def _refusing(connection):
    connection.sendall(b"Port's device already in use\r\n")
    connection.close()


def test_exceptions_carry_what_happened():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = s.getsockname()[1]
    in_use, close_in_use = _server(_refusing)
    silent, close_silent = _server(lambda connection: None)
    try:
        opens = [
            (f"tcp://127.0.0.1:{refused}", f"connect to 127.0.0.1 port {refused}: Connection refused"),
            ("rfc2217://reader.invalid:4001", "cannot resolve reader.invalid: "),
            (f"rfc2217://127.0.0.1:{in_use}", 'which said "Port\'s device already in use"'),
        ]
        for name, cause in opens:
            with pytest.raises(quelt.PortError) as raised:
                quelt.Reader(name).open()
            assert cause in raised.value.cause, name
            assert str(raised.value) == f"open {name!r}: ERR_PORT (0x22): {raised.value.cause}"
        exchanges = [
            (f"tcp://127.0.0.1:{in_use}", 'closed by the server, which said "Port\'s device already in use"'),
            (f"tcp://127.0.0.1:{silent}", "no reply within 300 ms"),
        ]
        for name, cause in exchanges:
            with quelt.Reader(name, timeout=300) as r:
                with pytest.raises(quelt.CommError) as raised:
                    r.version()
            assert raised.value.cause == cause, name
            assert str(raised.value).endswith(f"ERR_COMM (0x21): {cause}")
    finally:
        close_in_use()
        close_silent()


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
