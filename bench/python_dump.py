#!/usr/bin/env python3
"""What the Python package adds to a card dump: quelt.Reader.dump() of the emulator's 1K card (the Reader opened,
the card dumped through libquelt-card, the Reader closed, in one interpreter) against the tool's `quelt --json
dump` of the same card less the tool's process start (`quelt --version`, timed in the same round), in paired
rounds whose order alternates, on one emulator per line rate.

    bench/python_dump.py [BUILD_DIR] [--rounds N] [--baud RATE ...]

BUILD_DIR is a build of the linux preset (default build/linux). --baud paces the emulator's line; 0 leaves it
unpaced, so that only the software's own time shows. Prints, per rate, the median times and the median of the
paired ratios Python / (tool - start); exits 1 when a ratio passes the goal.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.05  # the engine does the work: Python adds at most 5 % to the tool's own time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--baud", type=int, nargs="+", default=[0, 115200])
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ.update(QUELT_LIBRARY=str(build / "libquelt.so.1"),
                      QUELT_CARD_LIBRARY=str(build / "card/libquelt-card.so.1"))
    sys.path.insert(0, str(ROOT / "bindings/python"))
    import quelt

    tool = str(build / "cli/quelt")
    met = True
    print("| baud | rounds | `Reader.dump()` | `quelt --json dump` | `quelt --version` | dump / (tool - start) |")
    print("|---|---|---|---|---|---|")
    for baud in args.baud:
        pacing = ["--baud", str(baud)] if baud else []
        sim = subprocess.Popen([str(build / "sim/quelt-sim"), *pacing], stdout=subprocess.PIPE, text=True)
        try:
            port = sim.stdout.readline().strip()
            line = baud or 115200  # the port's rate; the emulator paces only when asked
            times = {"python": [], "tool": [], "start": []}

            def python_dump() -> float:
                began = time.perf_counter()
                with quelt.Reader(port, baud=line) as reader:
                    image = reader.dump()
                took = time.perf_counter() - began
                assert image.complete and len(image.blocks) == 64
                return took

            def run(*command: str) -> float:
                began = time.perf_counter()
                subprocess.run([tool, *command], check=True, stdout=subprocess.DEVNULL)
                return time.perf_counter() - began

            python_dump()  # the first call loads the engine
            for round_number in range(args.rounds):
                steps = [("python", python_dump), ("tool", lambda: run("-p", port, "--baud", str(line), "--json", "dump")),
                         ("start", lambda: run("--version"))]
                for name, step in (steps if round_number % 2 == 0 else reversed(steps)):
                    times[name].append(step())
        finally:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
        ratios = [p / (t - s) for p, t, s in zip(times["python"], times["tool"], times["start"])]
        ratio = statistics.median(ratios)
        met = met and ratio <= GOAL
        median = {name: statistics.median(values) * 1000 for name, values in times.items()}
        print(f"| {baud or 'unpaced'} | {args.rounds} | {median['python']:.1f} ms | {median['tool']:.1f} ms | "
              f"{median['start']:.1f} ms | {ratio:.3f} (range {min(ratios):.3f} to {max(ratios):.3f}) |")
    print(f"goal: at most {GOAL}: {'met' if met else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
