#!/usr/bin/env python3
"""Two builds of the command-line tool, each dumping a 1K card with the default key, in paired rounds.

    bench/dump_compare.py BEFORE_QUELT AFTER_QUELT [--rounds N] [--sim PATH] [--baud RATE]

Both tools dump the card of one quelt-sim (unpaced unless --baud is given, which the tools are given too) with
`quelt -p PORT --json dump`. In each round both run once, in a shuffled order, and the round's ratio is after /
before of their wall times; the median of the ratios and their quartiles are printed, since the machine's drift
cancels out of a pair but not out of two runs. The exchanges each tool reports are printed too, and the two dumps must be the same. Exits 1
when the dumps or the exchange counts differ, or when the median ratio is above 1.02.
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.02  # after / before, median of the paired rounds


def dump(tool: str, port: str, baud: int | None) -> tuple[float, dict]:
    line = ["--baud", str(baud)] if baud else []
    start = time.perf_counter()
    completed = subprocess.run([tool, "-p", port, *line, "--json", "dump"], capture_output=True, text=True,
                               timeout=60, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if completed.returncode != 0:
        sys.exit(f"{tool} dump: exit {completed.returncode}\n{completed.stderr}")
    return seconds, json.loads(completed.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", help="the tool before the change")
    parser.add_argument("after", help="the tool after the change")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--sim", default=str(ROOT / "build/linux/sim/quelt-sim"))
    parser.add_argument("--baud", type=int, help="pace the emulator's line at this rate")
    parser.add_argument("--seed", type=int, default=1, help="of the order of each round")
    args = parser.parse_args()
    command = [args.sim] + (["--baud", str(args.baud)] if args.baud else [])
    sim = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().strip()
        if not port:
            sys.exit(f"{args.sim} printed no port")
        tools = {"before": args.before, "after": args.after}
        seen = {name: dump(tool, port, args.baud)[1] for name, tool in tools.items()}  # warm the caches, keep the dumps
        times: dict[str, list[float]] = {name: [] for name in tools}
        order = list(tools)
        shuffle = random.Random(args.seed)
        for _ in range(args.rounds):
            shuffle.shuffle(order)
            for name in order:
                seconds, result = dump(tools[name], port, args.baud)
                times[name].append(seconds)
                if result != seen[name]:
                    sys.exit(f"the {name} tool's dump changed between rounds")
    finally:
        sim.terminate()
        sim.wait(timeout=10)

    ratios = [after / before for before, after in zip(times["before"], times["after"])]
    low, _, high = statistics.quantiles(ratios, n=4)
    median = statistics.median(ratios)
    exchanges = {name: seen[name].get("exchanges") for name in tools}
    print(f"quelt dump of a 1K card, default key, {args.rounds} paired rounds"
          + (f", line at {args.baud} baud" if args.baud else ", unpaced line"))
    for name in tools:
        print(f"  {name}: {tools[name]}: {exchanges[name]} exchanges, "
              f"median {statistics.median(times[name]) * 1000:.1f} ms")
    print(f"  after / before: median {median:.4f} (quartiles {low:.4f} to {high:.4f})")
    failed = False
    if seen["before"] != seen["after"]:
        print("  the two tools' dumps differ", file=sys.stderr)
        failed = True
    if exchanges["before"] != exchanges["after"]:
        print("  the exchange counts differ", file=sys.stderr)
        failed = True
    if median > GOAL:
        print(f"  the median ratio is above {GOAL}", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
