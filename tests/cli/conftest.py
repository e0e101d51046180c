"""Fixtures for driving the built `quelt` binary against quelt-sim, as a user would from a shell."""

import json
import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

QUELT = os.environ.get("QUELT_CLI", "quelt")
QUELT_SIM = os.environ.get("QUELT_SIM", "quelt-sim")


class Run:
    """One finished run of quelt: exit code, stdout, stderr, and stdout as JSON when it is JSON."""

    def __init__(self, completed: subprocess.CompletedProcess):
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr

    @property
    def json(self):
        return json.loads(self.out)

    def __repr__(self) -> str:
        return f"exit {self.code}\n--- stdout\n{self.out}--- stderr\n{self.err}"


def quelt(*args: str, timeout: float = 30) -> Run:
    completed = subprocess.run([QUELT, *args], capture_output=True, text=True, timeout=timeout,
                               stdin=subprocess.DEVNULL)
    return Run(completed)


class Sim:
    """quelt-sim on a pseudo-terminal, for as long as the test needs it."""

    def __init__(self, *args: str):
        self.process = subprocess.Popen([QUELT_SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.port = self.process.stdout.readline().strip()
        self.err = ""  # its standard error, once stopped
        if not self.port:
            raise RuntimeError(f"quelt-sim did not start: {self.process.stderr.read()}")

    def quelt(self, *args: str, **kwargs) -> Run:
        return quelt("--port", self.port, *args, **kwargs)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        if not self.process.stderr.closed:
            self.err = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def start_sim():
    """start_sim(*quelt-sim options) -> Sim; every emulator started is stopped at the end of the test."""
    started = []

    def start(*args: str) -> Sim:
        sim = Sim(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def blank_card(uid: bytes, blocks: int = 64) -> list:
    """A Mini (20 blocks), 1K (64) or 4K (256) in transport configuration, block 0 from a 4-byte UID."""
    zero = bytearray(16)
    zero[0:4] = uid
    zero[4] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
    zero[5:8] = {20: b"\x09\x04\x00", 64: b"\x08\x04\x00", 256: b"\x18\x02\x00"}[blocks]
    trailer = bytes.fromhex("FFFFFFFFFFFF FF078069 FFFFFFFFFFFF")
    is_trailer = lambda b: b % 4 == 3 if b < 128 else b % 16 == 15  # noqa: E731
    return [bytes(zero) if b == 0 else trailer if is_trailer(b) else bytes(16) for b in range(blocks)]


def write_eml(path: Path, blocks: list) -> Path:
    path.write_text("".join(block.hex().upper() + "\n" for block in blocks))
    return path


class Recorder:
    """A pseudo-terminal with nobody behind it that keeps every byte sent to it."""

    def __init__(self):
        self.master, self.slave = os.openpty()  # the slave stays open: the port can be opened and closed at will
        self.port = os.ttyname(self.slave)
        self.received = bytearray()
        self._thread = threading.Thread(target=self._record, daemon=True)
        self._thread.start()

    def _record(self) -> None:
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk

    def close(self) -> None:
        os.close(self.slave)
        os.close(self.master)
        self._thread.join(timeout=5)


@pytest.fixture
def recorder():
    """recorder() -> Recorder; each is closed at the end of the test."""
    made = []

    def make() -> Recorder:
        made.append(Recorder())
        return made[-1]

    yield make
    for each in made:
        each.close()


class Lines:
    """The lines a child writes on a pipe, as they come: wait(done) reads until done(lines) holds."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.lines = []
        self._partial = b""

    def wait(self, done, timeout: float) -> list:
        deadline = time.monotonic() + timeout
        while not done(self.lines):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            chunk = os.read(self.fd, 4096)
            if not chunk:
                break
            *complete, self._partial = (self._partial + chunk).split(b"\n")
            self.lines += [line.decode() for line in complete]
        return self.lines
