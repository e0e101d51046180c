#!/usr/bin/env python3
"""What a dump over quelt-gateway costs against the card engine's own: card.dump over the WebSocket API against
quelt_card_dump (libquelt-card through ctypes) of the same 1K card, on two emulators paced alike, in paired rounds
whose order alternates.

    bench/gateway_dump.py [BUILD_DIR] [--baud RATE] [--rounds N]

--baud 0 leaves the emulators unpaced: the exchanges cost only the pseudo-terminal and the processes, which
shows the gateway's own cost at its largest.

BUILD_DIR is a build of the linux preset (default build/linux). Prints the figures and the median ratio of one
run; exits 1 when the ratio is above 1.05.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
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
GOAL = 1.05


class Process:
    """A child whose first line on stdout says it is ready; stopped with SIGTERM."""

    def __init__(self, *args: str):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.first_line = self.process.stdout.readline().strip()
        if not self.first_line:
            raise RuntimeError(f"{args[0]} did not start")

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=15)
        self.process.stdout.close()


class Engine:
    """A whole dump through libquelt-card: session begun, quelt_card_dump, image freed, session ended."""

    def __init__(self, build: Path, port: str, baud: int):
        ctypes.CDLL(str(build / "libquelt.so.1"), mode=ctypes.RTLD_GLOBAL)
        self.card = ctypes.CDLL(str(build / "card/libquelt-card.so.1"))
        self.quelt = ctypes.CDLL(str(build / "libquelt.so.1"))
        self.link = ctypes.c_void_p()
        if self.quelt.quelt_open(port.encode(), baud, ctypes.byref(self.link)) != 0:
            raise RuntimeError(f"cannot open {port}")

    def dump(self) -> None:
        session, image = ctypes.c_void_p(), ctypes.c_void_p()
        status = self.card.quelt_card_begin(self.link, 0, ctypes.byref(session))
        status = status or self.card.quelt_card_dump(session, ctypes.byref(image))
        if image:
            self.card.quelt_card_image_free(image)
        if session:
            self.card.quelt_card_end(session)
        if status:
            raise RuntimeError(f"quelt_card_dump: status {status:#x}")

    def close(self) -> None:
        self.quelt.quelt_close(self.link)


async def paired_rounds(api: str, engine: Engine, rounds: int):
    socket = await websockets.connect(api, max_size=None, ping_interval=None)
    ids = iter(range(1, 1 << 30))

    async def over_gateway() -> None:
        request_id = next(ids)
        await socket.send(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "card.dump",
                                      "params": {"reader": "front"}}))
        while True:
            message = json.loads(await socket.recv())
            if message.get("id") == request_id:
                if "error" in message:
                    raise RuntimeError(f"card.dump: {message['error']}")
                return

    await over_gateway()
    engine.dump()
    pairs = []
    for round_number in range(rounds):
        times = {}
        order = ("gateway", "engine") if round_number % 2 == 0 else ("engine", "gateway")
        for name in order:
            started = time.perf_counter()
            if name == "gateway":
                await over_gateway()
            else:
                engine.dump()
            times[name] = time.perf_counter() - started
        pairs.append((times["gateway"], times["engine"]))
    await socket.close()
    return pairs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--rounds", type=int, default=40)
    options = parser.parse_args()
    build = Path(options.build).resolve()
    sim_program, gateway_program = build / "sim/quelt-sim", build / "gateway/quelt-gateway"
    with tempfile.TemporaryDirectory() as directory:
        pace = ["--baud", str(options.baud)] if options.baud else []
        served = Process(str(sim_program), "--card", "1k", *pace, "--link", f"{directory}/served")
        direct = Process(str(sim_program), "--card", "1k", *pace, "--link", f"{directory}/direct")
        baud = options.baud or 115200
        # A poll period far longer than a dump: no poll of the field comes between the rounds' calls.
        gateway = Process(str(gateway_program), "--listen", "127.0.0.1:0", "--poll-ms", "60000",
                          "--reader", f"front={directory}/served:{baud}")
        engine = Engine(build, f"{directory}/direct", baud)
        try:
            api = gateway.first_line.replace("http", "ws", 1) + "api"
            pairs = asyncio.run(paired_rounds(api, engine, options.rounds))
        finally:
            engine.close()
            gateway.stop()
            served.stop()
            direct.stop()
    ratio = statistics.median(g / e for g, e in pairs)
    ms = lambda seconds: f"{seconds * 1000:.1f} ms"
    print(f"card.dump over the gateway {ms(statistics.median(g for g, _ in pairs))}, quelt_card_dump "
          f"{ms(statistics.median(e for _, e in pairs))} (medians of {options.rounds} paired rounds, emulators "
          f"{f'paced at {options.baud} baud' if options.baud else 'unpaced'}); median ratio gateway/engine {ratio:.3f} (goal: at most {GOAL})")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
