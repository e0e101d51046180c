#!/usr/bin/env python3
"""`quelt dump` with no key given, of a 1K card whose sectors open with keys of the built-in dictionary's first,
middle and last places, against the wire time of what it exchanges.

    bench/default_keys_dump.py [--tool PATH] [--sim PATH] [--baud RATE] [--runs N]

The card: sectors 0-5 open with the dictionary's first key (FFFFFFFFFFFF), 6-10 with its middle one, 11-15 with
its last, each as key A; every key B is one no dictionary holds, hidden by the access bits (7F 07 88). quelt-sim
paces its line at RATE (default 115200) and logs each frame (--log, --counts); the tool dumps it N times
(`quelt -p PORT --baud RATE --json dump`, the whole process timed) and every run must read every sector. Printed,
from one run of the emulator's log: the exchanges, the key loads, the authentications (and how many failed), the
exchanges per attempt besides the key loads, the reads and the first selection (and besides one load per key of
the dictionary, as the goal of 3.1 counts them; exit 1 above it), the wire bound (every byte of every request and
reply at 10 bits a byte) and the dump's median time over it.
"""

from __future__ import annotations

import argparse
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HIDDEN_B = bytes.fromhex("7F078869")  # data: A or B; key B not readable, so a key of its own
SECRET_B = bytes.fromhex("3C5A96F00F69")  # in no dictionary
LOAD_KEY, AUTHENTICATE, READ = 0x35, 0x37, 0x38


def built_in_keys(tool: str) -> list[str]:
    listed = subprocess.run([tool, "keys", "--list"], capture_output=True, text=True, check=True, timeout=30)
    return listed.stdout.split()


def card(keys: list[str], path: Path) -> tuple[Path, dict]:
    """The card's image as quelt-sim loads it (.eml: a block a line) and the key of each sector."""
    places = {"first": keys[0], "middle": keys[len(keys) // 2], "last": keys[-1]}
    by_sector = {s: places["first"] if s <= 5 else places["middle"] if s <= 10 else places["last"] for s in range(16)}
    uid = bytes.fromhex("11223344")
    blocks = []
    for block in range(64):
        if block == 0:
            blocks.append(uid + bytes([uid[0] ^ uid[1] ^ uid[2] ^ uid[3]]) + bytes.fromhex("080400") + bytes(8))
        elif block % 4 == 3:
            blocks.append(bytes.fromhex(by_sector[block // 4]) + HIDDEN_B + SECRET_B)
        else:
            blocks.append(bytes([block]) * 16)
    path.write_text("".join(block.hex().upper() + "\n" for block in blocks))
    return path, places


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=str(ROOT / "build/linux/cli/quelt"))
    parser.add_argument("--sim", default=str(ROOT / "build/linux/sim/quelt-sim"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    keys = built_in_keys(args.tool)
    with tempfile.TemporaryDirectory() as scratch:
        image, places = card(keys, Path(scratch) / "card.eml")
        times, reports, logs = [], [], []
        for number in range(args.runs):
            log_path = Path(scratch) / f"sim-{number}.log"  # a file: a pipe the emulator's log fills would stall it
            with open(log_path, "w") as log_file:
                sim = subprocess.Popen([args.sim, "--load", str(image), "--baud", str(args.baud), "--log",
                                        "--counts"], stdout=subprocess.PIPE, stderr=log_file,
                                       stdin=subprocess.DEVNULL, text=True)
                try:
                    port = sim.stdout.readline().strip()
                    start = time.perf_counter()
                    run = subprocess.run([args.tool, "-p", port, "--baud", str(args.baud), "--json", "dump"],
                                         capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                    times.append(time.perf_counter() - start)
                finally:
                    sim.terminate()
                    sim.wait(timeout=10)
                    sim.stdout.close()
            err = log_path.read_text()
            if run.returncode != 0:
                sys.exit(f"dump: exit {run.returncode}\n{run.stderr}")
            report = json.loads(run.stdout)
            opened = [row["keyA"] for row in report["keys"]]
            if opened != [places["first"]] * 6 + [places["middle"]] * 5 + [places["last"]] * 5:
                sys.exit(f"dump: the keys found are not the card's: {opened}")
            reports.append(report)
            logs.append(err)

    log = logs[-1]
    counts = re.search(r"requests (\d+) \((\d+) bytes\), replies (\d+) \((\d+) bytes\), "
                       r"authentications (\d+) \((\d+) failed\)", log)
    if not counts:
        sys.exit(f"no counts in the emulator's log:\n{log[-500:]}")
    requests, request_bytes, _, reply_bytes, attempts, failed = map(int, counts.groups())
    commands = [int(line.split()[4], 16) for line in log.splitlines() if line.startswith("> ")]
    loads, reads = commands.count(LOAD_KEY), commands.count(READ)
    first_selection = 3
    per_attempt = (requests - loads - reads - first_selection) / attempts
    # As the goal counts them: one load for each distinct key, every other exchange charged to the attempts.
    per_attempt_one_load = (requests - len(keys) - reads - first_selection) / attempts
    wire = (request_bytes + reply_bytes) * 10 / args.baud
    median = statistics.median(times)
    print(f"quelt dump, no key given, of a 1K card: sectors 0-5 key A {places['first']} (the dictionary's first of "
          f"{len(keys)}), 6-10 {places['middle']} (its middle), 11-15 {places['last']} (its last); line at "
          f"{args.baud} baud, {args.runs} runs")
    print(f"  exchanges: {requests} (the tool says {reports[-1]['exchanges']}); key loads {loads}, reads {reads}, "
          f"authentications {attempts} ({failed} failed)")
    print(f"  exchanges per attempt besides the key loads, the reads and the first selection: {per_attempt:.3f};"
          f" besides one load per key ({len(keys)}): {per_attempt_one_load:.3f}"
          f" (goal 3.1: {'met' if per_attempt_one_load <= 3.1 else 'NOT met'})")
    print(f"  wire bound {wire * 1000:.1f} ms ({request_bytes} + {reply_bytes} bytes); dump median "
          f"{median * 1000:.1f} ms (the whole process); dump / wire {median / wire:.3f}")
    return 0 if per_attempt_one_load <= 3.1 else 1


if __name__ == "__main__":
    sys.exit(main())
