#!/usr/bin/env python3
"""What reading a card's NDEF records on its arrival costs the gateway: the exchanges the arrival takes besides
the scan, and the time from the card entering the field to its card.arrived, with the read and without it
(`"ndef_on_arrival": false`), for a phone-formatted 1K card (a URI in sector 1) and a blank one, on an emulator
paced at each rate.

    bench/gateway_ndef_arrival.py [BUILD_DIR] [--arrivals N] [--poll-ms MS]

Prints a Markdown table for docs/performance.md.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websockets

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import ndef_card  # noqa: E402

SCAN_COMMANDS = {"31", "32", "33"}  # request, anticollision, select: what every poll sends


def card_files(folder: Path):
    phone = ndef_card.card_blocks(ndef_card.message([ndef_card.uri("https://www.home-assistant.io/tag/bench")]),
                                  ndef_sectors=1)
    return {"phone-formatted": ndef_card.write_eml(folder / "phone.eml", phone),
            "blank": ndef_card.write_eml(folder / "blank.eml", ndef_card.transport_blocks())}


async def arrivals(api: str, sim: subprocess.Popen, count: int):
    """The seconds from each card put back to its card.arrived, and whether it carried records."""
    times, carried = [], []
    async with websockets.connect(api, max_size=None) as socket:
        async def until(method: str):
            while True:
                message = json.loads(await asyncio.wait_for(socket.recv(), 20))
                if message.get("method") == method:
                    return message["params"]

        await asyncio.sleep(0.5)
        for _ in range(count):
            sim.send_signal(signal.SIGUSR1)
            await until("card.left")
            start = time.perf_counter()
            sim.send_signal(signal.SIGUSR2)
            params = await until("card.arrived")
            times.append(time.perf_counter() - start)
            carried.append("ndef" in params)
    return times, carried


def extra_exchanges(log: str) -> list:
    """For each card put back, the exchanges of the arrival besides the poll's scan that found the card: those
    from the put-back up to the last that is not a scan command (the engine's own scan of the card included),
    less that poll's three."""
    counts, segment = [], None
    for line in log.splitlines():
        if "put back" in line:
            segment = []
        elif "taken out" in line and segment is not None:
            last = max((i for i, command in enumerate(segment) if command not in SCAN_COMMANDS), default=None)
            counts.append(0 if last is None else last + 1 - 3)
            segment = None
        elif line.startswith("> ") and segment is not None:
            segment.append(line.split()[4])
    return counts


def run(build: Path, card: Path, baud: int, ndef: bool, count: int, poll_ms: int, folder: Path):
    log = folder / "sim.log"
    with open(log, "w") as stderr:
        sim = subprocess.Popen([str(build / "sim" / "quelt-sim"), "--load", str(card), "--baud", str(baud),
                                "--log"], stdout=subprocess.PIPE, stderr=stderr, text=True)
    port = sim.stdout.readline().strip()
    config = folder / "gateway.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:0", "poll_ms": poll_ms, "readers": [
        {"name": "bench", "port": port, "baud": baud, "ndef_on_arrival": ndef}]}))
    gateway = subprocess.Popen([str(build / "gateway" / "quelt-gateway"), "--config", str(config)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = gateway.stdout.readline().strip()
    try:
        times, carried = asyncio.run(arrivals(url.replace("http", "ws", 1) + "api", sim, count))
    finally:
        gateway.send_signal(signal.SIGTERM)
        gateway.wait(timeout=15)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=15)
    return times, carried, extra_exchanges(log.read_text())


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "linux"))
    parser.add_argument("--arrivals", type=int, default=10)
    parser.add_argument("--poll-ms", type=int, default=100)
    options = parser.parse_args()
    build = Path(options.build).resolve()
    print("| card | rate | records read on arrival | arrival, median (max) | exchanges besides the poll's scan | "
          "records carried |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="quelt-ndef-arrival-") as name:
        folder = Path(name)
        for label, card in card_files(folder).items():
            for baud in (9600, 115200):
                for ndef in (False, True):
                    times, carried, exchanges = run(build, card, baud, ndef, options.arrivals, options.poll_ms,
                                                    folder)
                    ms = [1000 * t for t in times]
                    print(f"| {label} | {baud} | {'yes' if ndef else 'no'} | {statistics.median(ms):.1f} ms "
                          f"({max(ms):.1f} ms) | {statistics.median(exchanges) if exchanges else '-'} | "
                          f"{sum(carried)} of {len(carried)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
