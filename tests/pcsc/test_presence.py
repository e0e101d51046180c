"""Cards coming and going, and a reader that goes away, as PC/SC applications see them: SCardGetStatusChange,
SCardTransmit on a card that left, and pcsc_scan."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from smartcard import scard

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from ser2net import Ser2net, free_port  # noqa: E402

ATR_1K = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")
# How long a test waits for pcscd to report a card come or gone: time for a loaded machine (sanitizers, parallel
# jobs). How soon it does is bench/pcsc_latency.py's to measure, against its goal of a second.
LOADED_MACHINE = 10.0


class Client:
    """A PC/SC context of the test's own, for SCardGetStatusChange and the hresults of connect and transmit."""

    def __init__(self, reader_prefix: str):
        hresult, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert hresult == scard.SCARD_S_SUCCESS
        hresult, readers = scard.SCardListReaders(self.context, [])
        self.reader = next(name for name in readers if name.startswith(reader_prefix + " "))
        self.state = scard.SCARD_STATE_UNAWARE
        self.card = None

    def wait_for(self, present: bool, within: float):
        """Waits until the reader says a card is there (or is not); returns the seconds taken and the ATR."""
        start = time.monotonic()
        while True:
            left = within - (time.monotonic() - start)
            assert left > 0, f"no {'insertion' if present else 'removal'} within {within} s"
            hresult, states = scard.SCardGetStatusChange(self.context, int(left * 1000) + 1,
                                                         [(self.reader, self.state)])
            assert hresult in (scard.SCARD_S_SUCCESS, scard.SCARD_E_TIMEOUT), scard.SCardGetErrorMessage(hresult)
            _, event, atr = states[0]
            self.state = event & ~scard.SCARD_STATE_CHANGED
            if bool(event & scard.SCARD_STATE_PRESENT) == present and not event & scard.SCARD_STATE_UNAVAILABLE:
                return time.monotonic() - start, bytes(atr)

    def connect(self) -> int:
        hresult, self.card, _ = scard.SCardConnect(self.context, self.reader, scard.SCARD_SHARE_SHARED,
                                                   scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        return hresult

    def transmit(self, text: str):
        """The hresult and, when it is success, the response."""
        hresult, response = scard.SCardTransmit(self.card, scard.SCARD_PCI_T1, list(bytes.fromhex(text)))
        return hresult, bytes(response)

    def close(self) -> None:
        if self.card is not None:
            scard.SCardDisconnect(self.card, scard.SCARD_UNPOWER_CARD)
        scard.SCardReleaseContext(self.context)


@pytest.fixture
def connected(station):
    """One reader with a 1K card, and a client connected to it with the transport key loaded."""
    emulator = station.emulator("quelt reader", "--card", "1k")
    station.start()
    client = Client("quelt reader")
    try:
        client.wait_for(present=True, within=5)
        assert client.connect() == scard.SCARD_S_SUCCESS
        assert client.transmit("FF 82 00 00 06 FFFFFFFFFFFF")[1] == b"\x90\x00"
        yield emulator, client
    finally:
        client.close()


def test_a_card_taken_away_and_put_back_is_seen_to_go_and_to_come_back(station):
    emulator = station.emulator("quelt reader", "--card", "1k")
    station.start()
    client = Client("quelt reader")
    try:
        client.wait_for(present=True, within=5)
        for _ in range(3):
            emulator.take_card()
            client.wait_for(present=False, within=LOADED_MACHINE)
            emulator.put_card_back()
            _, atr = client.wait_for(present=True, within=LOADED_MACHINE)
            assert atr == ATR_1K
    finally:
        client.close()


def test_a_connected_application_learns_that_its_card_left_and_finds_it_unchanged(connected):
    emulator, client = connected
    assert client.transmit("FF 86 00 00 05 01 00 04 60 00")[1] == b"\x90\x00"
    assert client.transmit("FF D6 00 04 10" + "5A" * 16)[1] == b"\x90\x00"
    emulator.take_card()
    # At once, whether or not a poll came first: the driver finds the card gone when it does not answer.
    for _ in range(2):
        assert client.transmit("FF B0 00 04 10")[0] in (scard.SCARD_W_REMOVED_CARD, scard.SCARD_E_NO_SMARTCARD)
    emulator.put_card_back()
    client.wait_for(present=True, within=LOADED_MACHINE)
    assert client.connect() == scard.SCARD_S_SUCCESS
    assert client.transmit("FF B0 00 04 10")[1] == b"\x69\x82", "a card put back starts a new session"
    assert client.transmit("FF 86 00 00 05 01 00 04 60 00")[1] == b"\x90\x00", "the key is still loaded"
    assert client.transmit("FF B0 00 04 10")[1] == b"\x5A" * 16 + b"\x90\x00"


def test_a_card_taken_away_is_seen_to_go_while_the_application_keeps_writing_the_readers_key_store(connected):
    # Those APDUs are answered by the reader alone: they say nothing of whether the card is still there.
    emulator, client = connected
    assert client.transmit("FF 86 00 00 05 01 00 04 60 00")[1] == b"\x90\x00"
    emulator.take_card()
    start = time.monotonic()
    while time.monotonic() - start < LOADED_MACHINE:
        hresult, response = client.transmit("FF 82 20 20 06 FFFFFFFFFFFF")
        if hresult != scard.SCARD_S_SUCCESS:
            break
        assert response == b"\x90\x00"
        time.sleep(0.1)
    assert hresult in (scard.SCARD_W_REMOVED_CARD, scard.SCARD_E_NO_SMARTCARD), "the card never left"


def test_an_unplugged_reader_is_an_error_not_a_hang_and_serves_again_when_back(connected):
    emulator, client = connected
    emulator.kill()
    start = time.monotonic()
    hresult, _ = client.transmit("FF 86 00 00 05 01 00 04 60 00")
    assert hresult == scard.SCARD_E_NOT_TRANSACTED
    assert time.monotonic() - start < 1.0, "the dead line is noticed, not waited out"
    # pcscd marks the reader unavailable, never merely empty, and keeps polling.
    deadline = time.monotonic() + 2
    while not client.state & scard.SCARD_STATE_UNAVAILABLE:
        assert time.monotonic() < deadline, f"state {client.state:#x}"
        hresult, states = scard.SCardGetStatusChange(client.context, 500, [(client.reader, client.state)])
        client.state = states[0][1] & ~scard.SCARD_STATE_CHANGED
    assert not client.state & (scard.SCARD_STATE_EMPTY | scard.SCARD_STATE_PRESENT)
    assert client.transmit("FF CA 00 00 00")[0] == scard.SCARD_E_READER_UNAVAILABLE

    emulator.start()  # plugged back in, at the same device name
    client.wait_for(present=True, within=2.0)
    assert client.connect() == scard.SCARD_S_SUCCESS
    assert client.transmit("FF CA 00 00 00") == (scard.SCARD_S_SUCCESS, bytes.fromhex("DEADBEEF9000"))


def test_pcsc_scan_sees_the_card_come_and_go(station):
    emulator = station.emulator("quelt reader", "--card", "1k")
    station.start()
    scan = subprocess.Popen(["pcsc_scan", "-n", "-t", "3"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    time.sleep(1.0)
    emulator.take_card()
    time.sleep(1.0)
    emulator.put_card_back()
    output, _ = scan.communicate(timeout=20)
    events = [line.strip() for line in output.splitlines() if "Card state" in line or line.startswith("  ATR")]
    atr = "ATR: " + ATR_1K.hex(" ").upper()
    assert events == ["Card state: Card inserted,", atr, "Card state: Card removed,",
                      "Card state: Card inserted,", atr], output
    assert "quelt reader 00 00" in output


def test_a_reader_that_falls_silent_fails_within_a_second_and_serves_again_when_it_answers(connected):
    emulator, client = connected
    emulator.process.send_signal(signal.SIGSTOP)  # the line stays up, nothing answers
    try:
        start = time.monotonic()
        assert client.transmit("FF 86 00 00 05 01 00 04 60 00")[0] == scard.SCARD_E_NOT_TRANSACTED
        assert time.monotonic() - start < 1.0
    finally:
        emulator.process.send_signal(signal.SIGCONT)
    client.wait_for(present=True, within=3.0)
    assert client.connect() == scard.SCARD_S_SUCCESS
    assert client.transmit("FF CA 00 00 00") == (scard.SCARD_S_SUCCESS, bytes.fromhex("DEADBEEF9000"))


def test_a_network_reader_whose_server_starts_after_pcscd_is_empty_until_it_answers(station):
    emulator = station.emulator("quelt later", "--card", "1k", "--uid", "06060606")
    port = free_port()
    station.start({"quelt later": f"tcp://127.0.0.1:{port}:115200:0"})  # nothing listens there yet
    client = Client("quelt later")
    try:
        client.wait_for(present=False, within=LOADED_MACHINE)
        assert client.state & scard.SCARD_STATE_EMPTY, f"state {client.state:#x}: an empty reader, not a broken one"
        time.sleep(1.0)  # a few of pcscd's polls, each finding no server
        with Ser2net(str(emulator.link), [("tcp", 115200)], ports=[port]):
            _, atr = client.wait_for(present=True, within=LOADED_MACHINE)
            assert atr == ATR_1K
            assert client.connect() == scard.SCARD_S_SUCCESS
            assert client.transmit("FF CA 00 00 00") == (scard.SCARD_S_SUCCESS, bytes.fromhex("060606069000"))
            client.close()
            client = None
    finally:
        if client is not None:
            client.close()
