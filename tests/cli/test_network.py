"""The tool on a reader behind ser2net: dumps as on the pseudo-terminal, probe over RFC 2217 and over raw TCP,
and watch."""

import json
import signal
import sys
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
