#!/usr/bin/env python3
"""What quelt-gateway costs, in one run: a card.read over the WebSocket API against the same scan, authenticate
and read through the library directly, on two emulators paced alike; the time from a card entering the field to
its card.arrived notification; and 100 connected clients, each of which must receive every event.

    bench/gateway_latency.py [BUILD_DIR] [--baud RATE] [--rounds N] [--reads N] [--poll-ms MS]

BUILD_DIR is a build of the linux preset (default build/linux). Prints a Markdown section for
docs/performance.md; exits 1 when a goal is not met.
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
KEY = bytes.fromhex("FFFFFFFFFFFF")


class Process:
    """A child whose first line on stdout says it is ready; stopped with SIGTERM."""

    def __init__(self, *args: str):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.first_line = self.process.stdout.readline().strip()
        if not self.first_line:
            raise RuntimeError(f"{args[0]} did not start")

    def signal(self, number: int) -> None:
        self.process.send_signal(number)

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=15)
        self.process.stdout.close()


class Library:
    """scan + load key + authenticate + read through libquelt, as the gateway's card.read does them."""

    def __init__(self, path: Path, port: str, baud: int):
        self.lib = ctypes.CDLL(str(path))
        self.link = ctypes.c_void_p()
        if self.lib.quelt_open(port.encode(), baud, ctypes.byref(self.link)) != 0:
            raise RuntimeError(f"cannot open {port}")
        self.buffers = ((ctypes.c_ubyte * 2)(), (ctypes.c_ubyte * 10)(), ctypes.c_ubyte(), ctypes.c_ubyte(),
                        (ctypes.c_ubyte * 6).from_buffer_copy(KEY), (ctypes.c_ubyte * 16)())

    def read(self, block: int) -> None:
        atqa, uid, length, sak, key, data = self.buffers
        status = self.lib.quelt_scan(self.link, 0, atqa, uid, ctypes.byref(length), ctypes.byref(sak))
        status = status or self.lib.quelt_load_key(self.link, 0, key)
        status = status or self.lib.quelt_authentication(self.link, 0, 0, block,
                                                         ctypes.byref(uid, length.value - 4))
        status = status or self.lib.quelt_read(self.link, 0, block, 1, data)
        if status:
            raise RuntimeError(f"library read: status {status}")

    def close(self) -> None:
        self.lib.quelt_close(self.link)


class Client:
    def __init__(self, socket):
        self.socket = socket
        self.next_id = 0
        self.events = []

    @classmethod
    async def connect(cls, url: str) -> "Client":
        return cls(await websockets.connect(url, max_size=None, ping_interval=None))

    async def call(self, method: str, **params):
        self.next_id += 1
        await self.socket.send(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                           "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]
            self.events.append((time.perf_counter(), message))

    async def until(self, method: str, timeout: float = 10) -> float:
        """The time the next notification `method` arrived."""
        while True:
            message = json.loads(await asyncio.wait_for(self.socket.recv(), timeout))
            now = time.perf_counter()
            if message.get("method") == method:
                return now


async def read_ratio(api: str, library: Library, rounds: int, reads: int):
    client = await Client.connect(api)
    await client.call("card.read", reader="front", block=4)
    library.read(4)
    ratios = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(reads):
            await client.call("card.read", reader="front", block=4)
        over_api = time.perf_counter() - started
        started = time.perf_counter()
        for _ in range(reads):
            library.read(4)
        direct = time.perf_counter() - started
        ratios.append((over_api / direct, over_api / reads, direct / reads))
    await client.socket.close()
    return ratios


async def arrival_latency(api: str, sim: Process, rounds: int):
    client = await Client.connect(api)
    latencies = []
    for _ in range(rounds):
        sim.signal(signal.SIGUSR1)
        await client.until("card.left")
        await asyncio.sleep(0.05)
        started = time.perf_counter()
        sim.signal(signal.SIGUSR2)
        latencies.append(await client.until("card.arrived") - started)
    await client.socket.close()
    return latencies


async def fan_out(api: str, sim: Process, clients: int, pairs: int):
    """Every client's card events, and the time from each change to its last client's receipt."""
    connected = [await Client.connect(api) for _ in range(clients)]
    received = [[] for _ in connected]
    done = asyncio.Event()

    async def listen(index: int, client: Client) -> None:
        async for text in client.socket:
            message = json.loads(text)
            if message.get("method") in ("card.left", "card.arrived"):
                received[index].append((time.perf_counter(), message["method"]))
                if len(received[index]) == 2 * pairs and all(len(r) >= 2 * pairs for r in received):
                    done.set()

    listeners = [asyncio.create_task(listen(i, c)) for i, c in enumerate(connected)]
    await asyncio.sleep(0.3)
    changes = []
    for _ in range(pairs):
        for number in (signal.SIGUSR1, signal.SIGUSR2):
            count = len(received[0])
            changes.append(time.perf_counter())
            sim.signal(number)
            while len(received[0]) == count:
                await asyncio.sleep(0.001)
            await asyncio.sleep(0.02)
    try:
        await asyncio.wait_for(done.wait(), 10)
    except asyncio.TimeoutError:
        pass
    for client in connected:
        await client.socket.close()
    for listener in listeners:
        listener.cancel()
    expected = ["card.left", "card.arrived"] * pairs
    complete = sum(1 for r in received if [method for _, method in r] == expected)
    spread = [max(r[i][0] for r in received if len(r) > i) - changes[i] for i in range(len(changes))]
    return complete, spread


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--rounds", type=int, default=10, help="paired rounds of reads")
    parser.add_argument("--reads", type=int, default=40, help="reads a round, each way")
    parser.add_argument("--poll-ms", type=int, default=100)
    parser.add_argument("--arrivals", type=int, default=20)
    parser.add_argument("--clients", type=int, default=100)
    options = parser.parse_args()
    build = Path(options.build)
    sim_program, gateway_program = build / "sim/quelt-sim", build / "gateway/quelt-gateway"

    with tempfile.TemporaryDirectory() as directory:
        served = Process(str(sim_program), "--card", "1k", "--baud", str(options.baud), "--link",
                         f"{directory}/served")
        direct = Process(str(sim_program), "--card", "1k", "--baud", str(options.baud), "--link",
                         f"{directory}/direct")
        gateway = Process(str(gateway_program), "--listen", "127.0.0.1:0", "--poll-ms", str(options.poll_ms),
                          "--reader", f"front={directory}/served:{options.baud}")
        api = gateway.first_line.replace("http", "ws", 1) + "api"
        library = Library(build / "libquelt.so", f"{directory}/direct", options.baud)
        try:
            time.sleep(0.5)
            ratios = asyncio.run(read_ratio(api, library, options.rounds, options.reads))
            latencies = asyncio.run(arrival_latency(api, served, options.arrivals))
            complete, spread = asyncio.run(fan_out(api, served, options.clients, 10))
        finally:
            library.close()
            gateway.stop()
            served.stop()
            direct.stop()

    median_ratio = statistics.median(r[0] for r in ratios)
    bound = options.poll_ms / 1000 + 0.020
    read_met = median_ratio <= 1.10
    arrival_met = max(latencies) <= bound
    fan_met = complete == options.clients
    ms = lambda seconds: f"{seconds * 1000:.1f} ms"  # noqa: E731
    print("## The gateway\n")
    print(f"`bench/gateway_latency.py build/linux` (emulators paced at {options.baud} baud, poll period "
          f"{options.poll_ms} ms, one run).\n")
    print("| Measure | Result | Goal |")
    print("|---|---|---|")
    print(f"| `card.read` over the API / scan + authenticate + read through libquelt, median of {options.rounds} "
          f"paired rounds of {options.reads} | {median_ratio:.3f} (range {min(r[0] for r in ratios):.3f} to "
          f"{max(r[0] for r in ratios):.3f}; {ms(statistics.median(r[1] for r in ratios))} against "
          f"{ms(statistics.median(r[2] for r in ratios))} a read) | at most 1.10: "
          f"{'met' if read_met else '**not met**'} |")
    print(f"| a card entering the field to `card.arrived`, {options.arrivals} arrivals | median "
          f"{ms(statistics.median(latencies))}, at most {ms(max(latencies))} | within the poll period + 20 ms "
          f"({ms(bound)}): {'met' if arrival_met else '**not met**'} |")
    print(f"| {options.clients} clients connected, 20 card events | {complete} of {options.clients} received "
          f"every event in order; the last client had each within {ms(max(spread))} of the change | none lost: "
          f"{'met' if fan_met else '**not met**'} |")
    print()
    return 0 if read_met and arrival_met and fan_met else 1


if __name__ == "__main__":
    sys.exit(main())
