"""The tool on a reader behind ser2net: dumps as on the pseudo-terminal, probe over RFC 2217 and over raw TCP,
and watch."""

import json
import signal
import socket
import sys
import threading
import time
from pathlib import Path

from conftest import Sim, quelt
from test_watch import events, watch  # noqa: F401  the fixture

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from late_server import LateServer  # noqa: E402
from ser2net import Ser2net  # noqa: E402


def test_dumps_over_both_transports_are_the_dump_of_the_pseudo_terminal(tmp_path):
    sim = Sim("--card", "4k")
    try:
        assert sim.quelt("--baud", "115200", "dump", "-o", str(tmp_path / "direct.bin")).code == 0
        with Ser2net(sim.port, [("tcp", 115200), ("telnet(rfc2217),tcp", 9600)]) as server:
            for name in server.names:
                path = tmp_path / (name.split(":")[0] + ".bin")
                run = quelt("--port", name, "--baud", "115200", "dump", "-o", str(path))
                assert run.code == 0, run
                assert path.read_bytes() == (tmp_path / "direct.bin").read_bytes(), name
                time.sleep(0.3)  # ser2net lets the device go a moment after its client left
    finally:
        sim.stop()


def test_probe_tries_the_rates_over_rfc2217_and_says_it_cannot_over_raw_tcp():
    sim = Sim("--baud", "19200", "--address", "5")
    try:
        with Ser2net(sim.port, [("telnet(rfc2217),tcp", 115200), ("tcp", 19200)]) as server:
            rfc2217, tcp = server.names
            run = quelt("--json", "probe", "--addresses", "5", rfc2217)
            assert run.code == 0, run
            assert [(r["port"], r["baud"], r["address"]) for r in run.json["readers"]] == [(rfc2217, 19200, 5)]
            time.sleep(0.3)
            run = quelt("probe", "--addresses", "5", tcp)
            assert run.code == 0, run
            assert "tcp:// cannot set the line's rate" in run.out
            assert f"--port {tcp} --address 5" in run.out, "no rate claimed for the reader"
    finally:
        sim.stop()


def test_watch_over_rfc2217_sees_a_card_leave_and_arrive(watch):  # noqa: F811
    sim = Sim("--uid", "0A0B0C0D", "--baud", "9600")
    try:
        with Ser2net(sim.port, [("telnet(rfc2217),tcp", 115200)]) as server:
            process, out, err = watch("--port", server.names[0], "--json", "watch", "--interval", "50")
            assert [(e["event"], e["uid"]) for e in events(out, 1)] == [("arrived", "0A0B0C0D")], err.lines
            sim.process.send_signal(signal.SIGUSR1)
            assert [e["event"] for e in events(out, 2)[1:]] == ["left"]
            sim.process.send_signal(signal.SIGUSR2)
            assert [e["event"] for e in events(out, 3)[2:]] == ["arrived"]
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=10) == 0
    finally:
        sim.stop()


class Refusing:
    """A server that plays `script(connection)` on each connection it accepts, on a free loopback port."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.script = script
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)
            self.script(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def full_listener():
    """A listener whose queue of connections not yet accepted is full: a connect gets no answer at all."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
    time.sleep(0.1)
    return listener, fillers


def test_a_network_failure_is_said_in_the_systems_and_the_servers_words():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = s.getsockname()[1]
    silent = Refusing(lambda connection: None)
    listener, fillers = full_listener()
    full = listener.getsockname()[1]
    sim = Sim()
    try:
        with Ser2net(sim.port, [("tcp", 9600), ("telnet(rfc2217),tcp", 9600)]) as server:
            tcp, rfc2217 = server.names
            # A client of the raw accepter, answered by the reader: ser2net holds the device for it.
            holder = socket.create_connection(("127.0.0.1", server.ports[0]))
            holder.settimeout(10)
            holder.sendall(bytes([0x02, 0x00, 0x02, 0x31, 0x52, 0x61]))  # a request, wake-up mode
            assert holder.recv(16), "the reader answered through ser2net"
            cases = [
                (f"tcp://127.0.0.1:{refused}", 3, f"connect to 127.0.0.1 port {refused}: Connection refused"),
                ("rfc2217://reader.invalid:4001", 3, "cannot resolve reader.invalid: "),
                (f"tcp://127.0.0.1:{full}", 3,
                 f"connect to 127.0.0.1 port {full}: Connection timed out (no answer within 3000 ms)"),
                (f"rfc2217://127.0.0.1:{silent.port}", 3,
                 "the server did not answer the RFC 2217 negotiation within 3000 ms"),
                (rfc2217, 3, 'which said "Port\'s device already in use"'),
            ]
            for name, code, cause in cases:
                # On a loaded machine ser2net's refusal was once seen to arrive as a bare reset, its words never
                # sent (nothing had reached our socket to read). The words must come within a few tries.
                for attempt in range(3):
                    run = quelt("--port", name, "version")
                    assert run.code == code, (name, run)
                    assert "ERR_PORT (0x22): " in run.err, (name, run)
                    if cause in run.err or name != rfc2217 or "Connection reset by peer" not in run.err:
                        break
                assert cause in run.err, (name, run)
            holder.close()
            time.sleep(0.3)
            sim.stop()
            run = quelt("--port", tcp, "--timeout", "500", "version")
            assert run.code == 4, run
            assert 'ERR_COMM (0x21): closed by the server, which said "Device open failure' in run.err, run
    finally:
        sim.stop()
        silent.close()
        listener.close()
        for filler in fillers:
            filler.close()


def test_a_longer_timeout_waits_for_a_server_that_answers_the_negotiation_late():
    """--timeout is in force from the open: a server that answers RFC 2217 after 4.5 s fails the open at the 3 s
    connect bound without it, and opens with --timeout 8000."""
    sim = Sim("--uid", "0A0B0C0D", "--baud", "9600")
    try:
        with Ser2net(sim.port, [("telnet(rfc2217),tcp", 9600)]) as server, \
                LateServer(server.ports[0], 4.5) as late:
            start = time.monotonic()
            run = quelt("--port", late.name("rfc2217"), "--baud", "9600", "scan")
            elapsed = time.monotonic() - start
            assert run.code == 3 and "ERR_PORT" in run.err, run
            assert 2.9 <= elapsed < 4.4, elapsed
            time.sleep(0.5)  # ser2net lets the device go a moment after its client left
            start = time.monotonic()
            run = quelt("--port", late.name("rfc2217"), "--baud", "9600", "--timeout", "8000", "scan")
            elapsed = time.monotonic() - start
            assert run.code == 0, run
            assert "0A 0B 0C 0D" in run.out, run
            assert elapsed >= 4.5, elapsed
    finally:
        sim.stop()
