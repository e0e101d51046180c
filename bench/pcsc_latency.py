#!/usr/bin/env python3
"""What the PC/SC driver costs: the time from a card entering the field to pcscd reporting it with its ATR and
from a card leaving to pcscd reporting it gone, against the driver's goal of a second for each; and one
authenticated 16-byte read through pcscd (pyscard, SCardTransmit, the driver) against the same read
through the library directly (the Python package), on the same emulator in one run.

    bench/pcsc_latency.py [BUILD_DIR] [--rounds N] [--reads N] [--baud RATE ...]

BUILD_DIR is a build of the linux preset (default build/linux). pcscd runs in a mount namespace of its own, as
in the tests (as root, or unprivileged where user namespaces are allowed). --baud paces the emulator's line;
0 (the default list starts with it) leaves it unpaced, so that only the software's own time shows. Exits 1 when
an insertion or a removal took longer than the goal.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.0  # seconds: a card that comes or goes is reported within one (docs/pcsc.md)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--rounds", type=int, default=20, help="card insertions timed")
    parser.add_argument("--reads", type=int, default=500, help="reads timed on each path")
    parser.add_argument("--baud", type=int, nargs="+", default=[0, 115200, 9600], help="line rates (0: unpaced)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ.update(QUELT_SIM=str(build / "sim/quelt-sim"), QUELT_IFD=str(build / "pcsc/libifd-quelt.so"),
                      QUELT_LIBRARY=str(build / "libquelt.so"))
    sys.path[:0] = [str(ROOT / "tests/pcsc"), str(ROOT / "bindings/python")]
    from pcsc_harness import Emulator, Pcscd, use_socket

    work = Path(tempfile.mkdtemp(prefix="quelt-pcsc-bench-"))
    use_socket(work / "socket")
    print(f"{'line':>10}  {'presence to ATR (ms)':>28}  {'removal reported (ms)':>28}  {'16-byte read, pcscd':>20}"
          f"  {'direct':>9}  {'ratio':>6}")
    met = True
    for baud in args.baud:
        options = ["--card", "1k"] + (["--baud", str(baud)] if baud else [])
        emulator = Emulator(work / f"reader-{baud}", *options)
        try:
            device = emulator.device(baud or 115200)
            pcscd = Pcscd(work, work / "socket", {"quelt bench": device})
            try:
                presence, removal = time_insertions(emulator, args.rounds)
                through_pcscd = time_reads_through_pcscd(args.reads)
            finally:
                pcscd.stop()
            direct = time_reads_direct(str(emulator.link), baud or 115200, args.reads)
        finally:
            emulator.stop()
        line = f"{baud} baud" if baud else "unpaced"
        pcscd_read, direct_read = statistics.median(through_pcscd), statistics.median(direct)
        print(f"{line:>10}  {spread(presence):>28}  {spread(removal):>28}  {ms(pcscd_read, 3):>17} ms"
              f"  {ms(direct_read, 3):>6} ms  {pcscd_read / direct_read:>6.2f}")
        met = met and max(presence) <= GOAL and max(removal) <= GOAL
    print(f"goal: every insertion and removal reported within {ms(GOAL)} ms: {'met' if met else 'NOT MET'}")
    return 0 if met else 1


def spread(times: list) -> str:
    return f"median {ms(statistics.median(times))}, max {ms(max(times))}"


def ms(seconds: float, places: int = 0) -> str:
    return f"{seconds * 1000:.{places}f}"


def time_insertions(emulator, rounds: int) -> tuple:
    """Seconds from SIGUSR2 (the card put back) to SCardGetStatusChange reporting it present with its ATR, and
    from SIGUSR1 (the card taken away) to its reporting the card gone; each at a random moment of the poll
    interval, as a hand moves a card."""
    random.seed(1)
    from smartcard import scard
    _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    _, readers = scard.SCardListReaders(context, [])
    state = scard.SCARD_STATE_UNAWARE

    def wait(present: bool) -> None:
        nonlocal state
        while True:
            hresult, states = scard.SCardGetStatusChange(context, 5000, [(readers[0], state)])
            if hresult != scard.SCARD_S_SUCCESS:
                raise RuntimeError(scard.SCardGetErrorMessage(hresult))
            _, event, atr = states[0]
            state = event & ~scard.SCARD_STATE_CHANGED
            if bool(event & scard.SCARD_STATE_PRESENT) == present and (not present or atr):
                return

    times, removals = [], []
    try:
        wait(True)
        for _ in range(rounds):
            time.sleep(random.uniform(0, 0.4))
            start = time.perf_counter()
            emulator.take_card()
            wait(False)
            removals.append(time.perf_counter() - start)
            # pcscd reports a removal right after a poll: a card put back at once would always wait a whole
            # poll interval. A hand puts it back at any moment of the interval.
            time.sleep(random.uniform(0, 0.4))
            start = time.perf_counter()
            emulator.put_card_back()
            wait(True)
            times.append(time.perf_counter() - start)
    finally:
        scard.SCardReleaseContext(context)
    return times, removals


def time_reads_through_pcscd(reads: int) -> list:
    from smartcard.pcsc.PCSCReader import PCSCReader
    from pcsc_harness import Pcscd
    connection = PCSCReader(Pcscd.reader_names()[0]).createConnection()
    connection.connect()
    try:
        for apdu in ([0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6, [0xFF, 0x86, 0, 0, 5, 1, 0, 4, 0x60, 0]):
            assert connection.transmit(apdu)[1:] == (0x90, 0x00)
        read = [0xFF, 0xB0, 0x00, 0x04, 0x10]
        times = []
        for _ in range(reads):
            start = time.perf_counter()
            data, sw1, sw2 = connection.transmit(read)
            times.append(time.perf_counter() - start)
            assert (sw1, sw2) == (0x90, 0x00) and len(data) == 16
        return times
    finally:
        connection.disconnect()


def time_reads_direct(port: str, baud: int, reads: int) -> list:
    import quelt
    with quelt.Reader(port, baud) as reader:
        card = reader.scan()
        reader.authenticate(4, key_type="A")
        times = []
        for _ in range(reads):
            start = time.perf_counter()
            data = reader.read(4)
            times.append(time.perf_counter() - start)
            assert len(data) == 16
        del card
        return times


if __name__ == "__main__":
    sys.exit(main())
