"""quelt watch against quelt-sim: a line per card that arrives or leaves, a command per arrival with the card in
its environment, every reader of a bus, and a reader that goes away and comes back on the same --link."""

import json
import signal
import subprocess

import pytest

from conftest import QUELT, Lines, Sim


@pytest.fixture
def watch():
    """watch(*quelt arguments) -> the running `quelt ... watch` process, its stdout and stderr as Lines; stopped
    with SIGTERM at the end of the test, which it must take as a clean end."""
    started = []

    def start(*args: str):
        process = subprocess.Popen([QUELT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, bufsize=0)
        started.append(process)
        return process, Lines(process.stdout), Lines(process.stderr)

    yield start
    for process in started:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == 0
        process.stdout.close()
        process.stderr.close()


def events(lines: Lines, count: int, timeout: float = 10) -> list:
    found = lines.wait(lambda seen: len(seen) >= count, timeout)
    return [json.loads(line) for line in found]


def test_arrivals_departures_and_a_restarted_reader(watch, tmp_path):
    link = str(tmp_path / "reader")
    card = ("--card", "4k", "--uid", "04112233445566", "--link", link)
    first = Sim(*card)
    process, out, err = watch("--port", link, "--json", "watch", "--interval", "50",
                              "--exec", f'env > "{tmp_path}/arrival-$QUELT_UID.env"')
    try:
        [arrived] = events(out, 1)
        assert {key: arrived[key] for key in ("event", "uid", "atqa", "sak", "type", "address")} == {
            "event": "arrived", "uid": "04112233445566", "atqa": "4200", "sak": "18", "type": "MIFARE Classic 4K",
            "address": 0}
        assert out.wait(lambda seen: len(seen) > 1, 0.5) == out.lines[:1], "a card that stays is no new event"
        # Out of the field and back.
        first.process.send_signal(signal.SIGUSR1)
        assert [(e["event"], e["uid"]) for e in events(out, 2)[1:]] == [("left", "04112233445566")]
        first.process.send_signal(signal.SIGUSR2)
        assert [e["event"] for e in events(out, 3)[2:]] == ["arrived"]
        # The reader goes away and comes back with the card still in its field: said on stderr, and no event.
        first.stop()
        assert "waiting for the reader to come back" in err.wait(lambda seen: seen, 5)[0], err.lines
        second = Sim(*card)
        try:
            assert err.wait(lambda seen: len(seen) >= 2, 5)[1] == f"quelt: the reader on {link} answers again"
            assert out.wait(lambda seen: len(seen) > 3, 0.5) == out.lines[:3], "the card was there all along"
            second.process.send_signal(signal.SIGUSR1)
            assert [e["event"] for e in events(out, 4)[3:]] == ["left"]
        finally:
            second.stop()
    finally:
        first.stop()
    variables = dict(line.split("=", 1) for line in (tmp_path / "arrival-04112233445566.env").read_text().splitlines())
    expected = {"QUELT_UID": "04112233445566", "QUELT_ATQA": "4200", "QUELT_SAK": "18",
                "QUELT_TYPE": "MIFARE Classic 4K", "QUELT_ADDRESS": "0", "QUELT_PORT": link}
    assert {name: variables.get(name) for name in expected} == expected
    assert variables["PATH"], "the rest of the environment is passed on"


def test_every_reader_of_a_bus(start_sim, watch):
    """Three readers with cards and an empty address; then the cards out of the field."""
    bus = start_sim("--bus", "1,2=11223344,3", "--card", "mini", "--baud", "115200")
    process, out, err = watch("--port", bus.port, "--baud", "115200", "watch",
                              "--addresses", "1-4")
    lines = out.wait(lambda seen: len(seen) >= 3, 10)
    arrivals = sorted(line.split("  ", 1)[1] for line in lines)
    assert arrivals == ["arrived  address 1  UID DE AD BE 01  ATQA 04 00  SAK 09  MIFARE Classic Mini",
                        "arrived  address 2  UID 11 22 33 44  ATQA 04 00  SAK 09  MIFARE Classic Mini",
                        "arrived  address 3  UID DE AD BE 03  ATQA 04 00  SAK 09  MIFARE Classic Mini"], lines
    assert err.wait(lambda seen: seen, 5) == ["quelt: no reply from address 4"]
    bus.process.send_signal(signal.SIGUSR1)  # every reader's card out of its field
    lines = out.wait(lambda seen: len(seen) >= 6, 10)[3:]
    assert sorted(line.split("  ", 1)[1] for line in lines) == [
        "left     address 1  UID DE AD BE 01", "left     address 2  UID 11 22 33 44",
        "left     address 3  UID DE AD BE 03"], lines


def test_a_card_of_another_kind_with_the_same_uid_has_left_and_arrived(watch, tmp_path):
    link = str(tmp_path / "reader")
    first = Sim("--card", "1k", "--uid", "11223344", "--link", link)
    process, out, err = watch("--port", link, "--json", "watch", "--interval", "50")
    try:
        [arrived] = events(out, 1)
        assert (arrived["uid"], arrived["sak"]) == ("11223344", "08")
        first.stop()
        assert "waiting for the reader to come back" in err.wait(lambda seen: seen, 5)[0], err.lines
        second = Sim("--card", "4k", "--uid", "11223344", "--link", link)
        try:
            assert [(e["event"], e["uid"], e.get("sak")) for e in events(out, 3)[1:]] == [
                ("left", "11223344", None), ("arrived", "11223344", "18")], out.lines
        finally:
            second.stop()
    finally:
        first.stop()
