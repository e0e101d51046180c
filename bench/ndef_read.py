#!/usr/bin/env python3
"""`quelt ndef read` of a 1K card a phone formatted (the directory in sector 0, sectors 1 to 15 NDEF with the public
keys), against the wire time of the exchanges it makes, on quelt-sim paced at each rate. Two cards: a
home-automation tag's URI (its TLV in sectors 1 and 2), and a text that fills all 15 NDEF sectors.

    bench/ndef_read.py [BUILD_DIR] [--rounds N] [--baud RATE ...]

BUILD_DIR is a build of the linux preset (default build/linux). Each round runs `quelt -p PORT --baud RATE --trace
--json ndef read` once. From the library's trace of that run (milliseconds since the link opened, each frame's
bytes) it takes the exchanges, the authentications and the sectors they open, and the wire time (every byte of the
requests and replies at 10 bits a byte); the card's time is the trace's span from the first request to the last
reply, and the process time is the whole run from start to exit. Prints, per rate, the medians and card time /
wire time, all from this one run; exits 1 when the median card time is more than 1.10 of the wire time, when a
sector is authenticated more than once, or when the records read are not the card's.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests/cli"))
from ndef_cards import eml, ndef_card, text_record, uri_record  # noqa: E402

GOAL = 1.10  # card time / wire time
URI = "https://www.home-assistant.io/tag/5f0ba3bc-0b0c-4cc8-a1f6-0bd2c5a1e3b4"
TEXT = "0123456789" * 70  # 700 bytes: with its record and TLV heads, 15 sectors of 48 bytes
CARDS = [
    # name, message, the records `ndef read` gives
    ("URI", uri_record(2, URI[len("https://www."):]), [{"type": "uri", "uri": URI}]),  # prefix 02: https://www.
    ("700-byte text", text_record(TEXT), [{"type": "text", "text": TEXT, "lang": "en", "encoding": "utf-8"}]),
]


def frames(trace: str) -> list[tuple[int, str, bytes]]:
    """(milliseconds, '>' or '<', frame bytes) of each trace line: "51 /dev/pts/3 > 02 00 ... STATUS_OK"."""
    seen = []
    for line in trace.splitlines():
        words = line.split()
        if len(words) < 4 or words[2] not in (">", "<") or not words[0].isdigit():
            continue
        hexes = [word for word in words[3:] if len(word) == 2]
        seen.append((int(words[0]), words[2], bytes(int(word, 16) if word != "**" else 0 for word in hexes)))
    return seen


def one_read(tool: str, port: str, baud: int) -> dict:
    began = time.perf_counter()
    completed = subprocess.run([tool, "-p", port, "--baud", str(baud), "--trace", "--json", "ndef", "read"],
                               capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    process = time.perf_counter() - began
    if completed.returncode != 0:
        sys.exit(f"quelt ndef read: exit {completed.returncode}\n{completed.stderr}")
    document = json.loads(completed.stdout)
    seen = frames(completed.stderr)
    requests = [frame for _, direction, frame in seen if direction == ">"]
    wire_bytes = sum(len(frame) for _, _, frame in seen)
    # A request: STX, address, length, command, data; an authentication (0x37) names its mode and block next.
    authenticated = [frame[5] // 4 for frame in requests if len(frame) > 5 and frame[3] == 0x37]
    return {
        "records": document["records"],
        "tool_exchanges": document.get("exchanges"),
        "exchanges": len(requests),
        "sectors": authenticated,
        "wire": wire_bytes * 10 / baud,
        "card": (seen[-1][0] - seen[0][0]) / 1000,
        "process": process,
    }


def measure(tool: str, sim_program: str, card: Path, baud: int, rounds: int, name: str, records: list) -> bool:
    """Prints the table row of `rounds` reads of `card` at `baud`; whether the goals are met."""
    sim = subprocess.Popen([sim_program, "--baud", str(baud), "--load", str(card)], stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().strip()
        runs = [one_read(tool, port, baud) for _ in range(rounds)]
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    met = True
    first = runs[0]
    if any(run["records"] != records for run in runs):
        print(f"  {name}, {baud}: the records read are not the card's: {first['records']}", file=sys.stderr)
        met = False
    if any(run["exchanges"] != first["exchanges"] or run["sectors"] != first["sectors"] for run in runs):
        print(f"  {name}, {baud}: the exchanges differ between rounds", file=sys.stderr)
        met = False
    sectors = first["sectors"]
    if len(set(sectors)) != len(sectors):
        print(f"  {name}, {baud}: a sector is authenticated more than once: {sectors}", file=sys.stderr)
        met = False
    ratios = [run["card"] / run["wire"] for run in runs]
    ratio = statistics.median(ratios)
    print(f"| {name} | {baud} | {first['exchanges']} (the tool counts {first['tool_exchanges']}) "
          f"| {len(sectors)} ({sectors[0]}-{sectors[-1]}) | {first['wire'] * 1000:.1f} ms "
          f"| {statistics.median(run['card'] for run in runs) * 1000:.1f} ms "
          f"| {ratio:.3f} ({min(ratios):.3f} to {max(ratios):.3f}) "
          f"| {statistics.median(run['process'] for run in runs) * 1000:.1f} ms |")
    return met and ratio <= GOAL


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baud", type=int, nargs="+", default=[9600, 115200])
    args = parser.parse_args()
    build = Path(args.build).resolve()
    tool, sim_program = str(build / "cli/quelt"), str(build / "sim/quelt-sim")
    met = True
    print("| card | baud | exchanges | authentications (sectors) | wire time | card time (trace) | card / wire "
          "| whole process |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        for name, message, records in CARDS:
            card = Path(scratch) / "phone.eml"
            card.write_text(eml(ndef_card(message)))
            for baud in args.baud:
                met = measure(tool, sim_program, card, baud, args.rounds, name, records) and met
    print(f"\nGoal: card time within {GOAL} of the wire time, one authentication per sector: "
          + ("met" if met else "**not met**"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
