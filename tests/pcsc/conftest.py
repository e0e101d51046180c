"""Fixtures: emulators, a private pcscd serving them through the built driver, and cards reached with pyscard."""

from __future__ import annotations

import gc
import shutil
import tempfile
from pathlib import Path
from typing import Callable, Dict, Tuple

import pytest

from pcsc_harness import Emulator, Pcscd, use_socket

# One socket directory for the whole run: libpcsclite reads the socket's name once per process.
RUN_DIR = Path(tempfile.mkdtemp(prefix="quelt-pcsc-"))
SOCKET_DIR = RUN_DIR / "socket"
use_socket(SOCKET_DIR)

TRANSPORT_KEY = "FFFFFFFFFFFF"


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(RUN_DIR, ignore_errors=True)


class Card:
    """A connection to the card in one reader, through pcscd."""

    def __init__(self, reader: str):
        from smartcard.pcsc.PCSCReader import PCSCReader
        names = Pcscd.reader_names()
        matches = [name for name in names if name.startswith(reader + " ")]
        assert matches, f"no reader {reader!r} among {names}"
        self.connection = PCSCReader(matches[0]).createConnection()
        self.connection.connect()

    def atr(self) -> bytes:
        return bytes(self.connection.getATR())

    def apdu(self, text: str) -> Tuple[bytes, int]:
        """Sends the APDU written in hex (blanks allowed); returns the data and the status word as 0x9000."""
        data, sw1, sw2 = self.connection.transmit(list(bytes.fromhex(text)))
        return bytes(data), sw1 << 8 | sw2

    def ok(self, text: str) -> bytes:
        data, sw = self.apdu(text)
        assert sw == 0x9000, f"{text}: {sw:04X}"
        return data

    def authenticate(self, block: int, key: str = TRANSPORT_KEY, key_type: int = 0x60, number: int = 0) -> int:
        """Loads `key` into volatile key `number` and authenticates `block`; returns the status word."""
        self.ok(f"FF 82 00 {number:02X} 06 {key}")
        return self.apdu(f"FF 86 00 00 05 01 00 {block:02X} {key_type:02X} {number:02X}")[1]

    def close(self) -> None:
        """Disconnects, powering the card down, and releases the context while pcscd is there to take it."""
        if self.connection is not None:
            try:
                self.connection.disconnect()
            finally:
                self.connection = None
                gc.collect()


class Station:
    """Emulators and the pcscd that serves them, started by one test (or one module) and stopped after it."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.emulators: Dict[str, Emulator] = {}
        self.pcscd: Pcscd | None = None
        self.cards: list = []

    def emulator(self, name: str, *options: str) -> Emulator:
        emulator = Emulator(self.workdir / name.replace(" ", "-"), *options)
        self.emulators[name] = emulator
        return emulator

    def start(self, devices: Dict[str, str] | None = None, expected: int | None = None) -> Pcscd:
        """pcscd with a reader entry per emulator (or the DEVICENAMEs given, of which `expected` work)."""
        devices = devices or {name: emulator.device() for name, emulator in self.emulators.items()}
        self.pcscd = Pcscd(self.workdir, SOCKET_DIR, devices, expected)
        return self.pcscd

    def card(self, reader: str) -> Card:
        card = Card(reader)
        self.cards.append(card)
        return card

    def stop(self) -> None:
        for card in self.cards:
            try:
                card.close()
            except Exception:
                pass  # the reader may be gone: that is what some tests do
        if self.pcscd:
            self.pcscd.stop()
        for emulator in self.emulators.values():
            emulator.stop()


@pytest.fixture
def station(tmp_path) -> Station:
    station = Station(tmp_path)
    yield station
    station.stop()


@pytest.fixture(scope="module")
def module_station(tmp_path_factory) -> Station:
    station = Station(tmp_path_factory.mktemp("station"))
    yield station
    station.stop()


@pytest.fixture(scope="module")
def kinds_station(module_station) -> Station:
    """One reader per card kind: "quelt 1k", "quelt 4k" (with a 7-byte UID), "quelt mini" and "quelt uid7" (a 1K
    with a 7-byte UID)."""
    module_station.emulator("quelt 1k", "--card", "1k", "--uid", "DEADBEEF")
    module_station.emulator("quelt 4k", "--card", "4k", "--uid", "04A1B2C3D4E5F6")
    module_station.emulator("quelt mini", "--card", "mini", "--uid", "11223344")
    module_station.emulator("quelt uid7", "--card", "1k", "--uid", "04112233445566")
    module_station.start()
    return module_station


@pytest.fixture
def card_kinds(kinds_station) -> Callable[[str], Card]:
    """card(reader) connects to the card of one reader of kinds_station; the connections end with the test, so
    that the next test's connection powers the card up afresh."""
    opened = []

    def connect(reader: str) -> Card:
        card = Card(reader)
        opened.append(card)
        return card

    yield connect
    for card in opened:
        card.close()
