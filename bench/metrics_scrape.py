#!/usr/bin/env python3
"""What a Prometheus scrape costs the card calls: card.read latency over the WebSocket API with /metrics (and
/healthz) fetched 10 times a second, against the same reads with nobody scraping, in alternating rounds on one
gateway and one emulator, so that drift in the machine's load falls on both alike.

    bench/metrics_scrape.py [BUILD_DIR] [--baud RATE] [--rounds N] [--reads N] [--scrapes-per-second N]
                            [--flood N]

--flood N adds a second measure: N connections scraping as fast as they are answered (no pacing), the bound on
what a flood of monitors costs the card calls.

BUILD_DIR is a build of the linux preset (default build/linux). Prints a Markdown section for
docs/performance.md; exits 1 when the ratio is above its goal (1.05).
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import json
import multiprocessing
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import websockets

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.05


class Process:
    def __init__(self, *args: str):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.first_line = self.process.stdout.readline().strip()
        if not self.first_line:
            raise RuntimeError(f"{args[0]} did not start")

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=15)
        self.process.stdout.close()


class Scraper(threading.Thread):
    """GETs /metrics and /healthz, each `rate` times a second, over a kept-alive connection, until stopped."""

    def __init__(self, host: str, rate: float):
        super().__init__(daemon=True)
        self.host, self.period = host, 1.0 / rate if rate > 0 else 0.0
        self.running = threading.Event()
        self.stopped = False
        self.scrapes = 0

    def run(self) -> None:
        address, port = self.host.rsplit(":", 1)
        connection = http.client.HTTPConnection(address, int(port), timeout=10)
        next_at = time.perf_counter()
        while not self.stopped:
            if not self.running.wait(0.05):
                next_at = time.perf_counter()
                continue
            for path in ("/metrics", "/healthz"):
                connection.request("GET", path, headers={"Host": self.host})
                response = connection.getresponse()
                body = response.read()
                if path == "/metrics" and (response.status != 200 or b"quelt_gateway_calls_total" not in body):
                    raise RuntimeError(f"/metrics answered {response.status}")
            self.scrapes += 1
            if self.period > 0:
                next_at += self.period
                time.sleep(max(0.0, next_at - time.perf_counter()))
        connection.close()


async def reads(socket, count: int, next_id: list) -> list:
    latencies = []
    for _ in range(count):
        next_id[0] += 1
        started = time.perf_counter()
        await socket.send(json.dumps({"jsonrpc": "2.0", "id": next_id[0], "method": "card.read",
                                      "params": {"reader": "front", "block": 4}}))
        while True:
            message = json.loads(await socket.recv())
            if message.get("id") == next_id[0]:
                break
        if "error" in message:
            raise RuntimeError(f"card.read: {message['error']}")
        latencies.append(time.perf_counter() - started)
    return latencies


def flood_scraper(host: str, running, stopped, count) -> None:
    """A process of its own (the measuring client's interpreter must not share its lock with the flood):
    /metrics and /healthz, unpaced, while `running` is set."""
    address, port = host.rsplit(":", 1)
    connection = http.client.HTTPConnection(address, int(port), timeout=10)
    while not stopped.is_set():
        if not running.wait(0.05):
            continue
        for path in ("/metrics", "/healthz"):
            connection.request("GET", path, headers={"Host": host})
            connection.getresponse().read()
        with count.get_lock():
            count.value += 1
    connection.close()


class Flood:
    """`size` scraping processes, started and stopped together (as Scraper's `running` is)."""

    def __init__(self, host: str, size: int):
        self.event, self.stopped = multiprocessing.Event(), multiprocessing.Event()
        self.count = multiprocessing.Value("l", 0)
        self.running = self
        self.processes = [multiprocessing.Process(target=flood_scraper,
                                                  args=(host, self.event, self.stopped, self.count), daemon=True)
                          for _ in range(size)]
        for each in self.processes:
            each.start()

    def set(self) -> None:
        self.event.set()

    def clear(self) -> None:
        self.event.clear()

    def stop(self) -> None:
        self.stopped.set()
        for each in self.processes:
            each.join(timeout=5)


async def measure(api: str, scraper, rounds: int, count: int):
    socket = await websockets.connect(api, max_size=None, ping_interval=None)
    next_id = [0]
    await reads(socket, 5, next_id)
    quiet, scraped = [], []
    for _ in range(rounds):
        quiet += await reads(socket, count, next_id)
        scraper.running.set()
        await asyncio.sleep(0.2)  # the scrapes under way before the reads
        scraped += await reads(socket, count, next_id)
        scraper.running.clear()
    await socket.close()
    return quiet, scraped


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--reads", type=int, default=40)
    parser.add_argument("--scrapes-per-second", type=float, default=10)
    parser.add_argument("--flood", type=int, default=8, help="unpaced scrapers for the flood measure (0: none)")
    options = parser.parse_args()
    build = Path(options.build)
    with tempfile.TemporaryDirectory() as directory:
        sim = Process(str(build / "sim/quelt-sim"), "--card", "1k", "--baud", str(options.baud), "--link",
                      f"{directory}/served")
        gateway = Process(str(build / "gateway/quelt-gateway"), "--listen", "127.0.0.1:0", "--reader",
                          f"front={directory}/served:{options.baud}")
        host = gateway.first_line.split("//")[1].rstrip("/")
        scraper = Scraper(host, options.scrapes_per_second)
        scraper.start()
        flood = Flood(host, options.flood) if options.flood else None
        api = gateway.first_line.replace("http", "ws", 1) + "api"
        try:
            quiet, scraped = asyncio.run(measure(api, scraper, options.rounds, options.reads))
            flood_quiet, flooded = asyncio.run(measure(api, flood, options.rounds, options.reads)) \
                if flood else ([], [])
        finally:
            scraper.stopped = True
            scraper.join(timeout=5)
            if flood:
                flood.stop()
            gateway.stop()
            sim.stop()
    ratio = statistics.median(scraped) / statistics.median(quiet)
    p99 = lambda values: sorted(values)[int(0.99 * (len(values) - 1))]  # noqa: E731
    print("## The gateway under a Prometheus scrape\n")
    print(f"`card.read` over the WebSocket API at {options.baud} baud, {len(quiet)} reads each way in "
          f"{options.rounds} alternating rounds; while scraped, `/metrics` and `/healthz` were each fetched "
          f"{options.scrapes_per_second:g} times a second ({scraper.scrapes} scrapes in all).\n")
    print("| | median | p99 |")
    print("|---|---|---|")
    print(f"| not scraped | {statistics.median(quiet) * 1000:.2f} ms | {p99(quiet) * 1000:.2f} ms |")
    print(f"| scraped | {statistics.median(scraped) * 1000:.2f} ms | {p99(scraped) * 1000:.2f} ms |")
    print(f"\nRatio of the medians, scraped to not: **{ratio:.3f}** (goal: at most {GOAL}); "
          f"`bench/metrics_scrape.py` gives it.\n")
    if flood:
        flood_ratio = statistics.median(flooded) / statistics.median(flood_quiet)
        print(f"A flood: {options.flood} processes fetching `/metrics` and `/healthz` as fast as they are "
              f"answered ({flood.count.value} scrapes): median {statistics.median(flooded) * 1000:.2f} ms "
              f"against {statistics.median(flood_quiet) * 1000:.2f} ms, ratio **{flood_ratio:.3f}**.\n")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
