#!/usr/bin/env python3
"""What a gateway run as a service costs the readers, and how soon webhooks arrive: card.read over the WebSocket
API on a gateway with two webhooks (one receiver answering after a delay) and /metrics and /healthz scraped 10
times a second, against the same on a gateway with neither, while a second reader of each has its card taken and
put back all the while; and the time from a card entering the field to its POST at a receiver on loopback.

    bench/webhook_latency.py [BUILD_DIR] [--baud RATE] [--rounds N] [--reads N] [--poll-ms MS] [--arrivals N]
                             [--scrapes-per-second N]

BUILD_DIR is a build of the linux preset (default build/linux). Prints a Markdown section for
docs/performance.md; exits 1 when the read goal is not met.
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import json
import os
import random
import signal
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from gateway_latency import Client, Process  # noqa: E402
from metrics_scrape import Scraper  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


class Receiver:
    """A loopback HTTP receiver answering 204 after `delay` seconds; `arrivals` holds each POST's arrival time and
    event."""

    def __init__(self, delay: float):
        self.arrivals = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                now = time.perf_counter()
                with receiver.lock:
                    receiver.arrivals.append((now, json.loads(body)))
                time.sleep(delay)
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def gateway(program: Path, folder: str, name: str, sims: dict, poll_ms: int, baud: int, hooks: list) -> Process:
    config = Path(folder) / f"{name}.json"
    config.write_text(json.dumps({
        "listen": "127.0.0.1:0", "poll_ms": poll_ms, "webhooks": hooks,
        "readers": [{"name": reader, "port": port, "baud": baud} for reader, port in sims.items()]}))
    return Process(str(program), "--config", str(config))


async def read_rounds(apis: dict, rounds: int, reads: int) -> dict:
    """Per gateway, the mean card.read time of each round; the gateways' rounds alternate, their order too."""
    clients = {name: await Client.connect(api) for name, api in apis.items()}
    for client in clients.values():
        await client.call("card.read", reader="front", block=4)
    times = {name: [] for name in apis}
    names = list(apis)
    for index in range(rounds):
        for name in names if index % 2 == 0 else reversed(names):
            started = time.perf_counter()
            for _ in range(reads):
                await clients[name].call("card.read", reader="front", block=4)
            times[name].append((time.perf_counter() - started) / reads)
    for client in clients.values():
        await client.socket.close()
    return times


def toggle(sims: list, stop: threading.Event, period: float) -> None:
    """Takes the events readers' cards out and puts them back until `stop`: webhook traffic all the while."""
    present = True
    while not stop.wait(period):
        for sim in sims:
            sim.signal(signal.SIGUSR1 if present else signal.SIGUSR2)
        present = not present


def delivery_latency(sim: Process, receiver: Receiver, arrivals: int, poll_s: float) -> list:
    """From each SIGUSR2 (the card put back) to its card.arrived POST; the card is put back at a random point of
    the poll period, as a hand would."""
    latencies = []
    for _ in range(arrivals):
        sim.signal(signal.SIGUSR1)
        time.sleep(3 * poll_s + random.uniform(0, poll_s))
        with receiver.lock:
            count = len(receiver.arrivals)
        started = time.perf_counter()
        sim.signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with receiver.lock:
                arrived = [t for t, e in receiver.arrivals[count:] if e["method"] == "card.arrived"]
            if arrived:
                latencies.append(arrived[0] - started)
                break
            time.sleep(0.0005)
    return latencies


def deliveries_counted(host: str) -> dict:
    """The hooked gateway's webhook counters from /metrics: {(hook, outcome): value}."""
    address, port = host.rsplit(":", 1)
    connection = http.client.HTTPConnection(address, int(port), timeout=10)
    connection.request("GET", "/metrics", headers={"Host": host})
    text = connection.getresponse().read().decode()
    connection.close()
    counted = {}
    for line in text.splitlines():
        if line.startswith("quelt_gateway_webhook_deliveries_total{"):
            labels, value = line[line.index("{") + 1:].rsplit("} ", 1)
            fields = dict(part.split("=", 1) for part in labels.split(","))
            counted[(fields["hook"].strip('"'), fields["outcome"].strip('"'))] = float(value)
    return counted


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/linux"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--rounds", type=int, default=20, help="rounds of reads on each gateway, alternating")
    parser.add_argument("--reads", type=int, default=40, help="reads a round")
    parser.add_argument("--poll-ms", type=int, default=100)
    parser.add_argument("--arrivals", type=int, default=50)
    parser.add_argument("--slow-s", type=float, default=2.0, help="how long the slow receiver takes to answer")
    parser.add_argument("--scrapes-per-second", type=float, default=10,
                        help="/metrics and /healthz fetches a second on the hooked gateway (0: none)")
    options = parser.parse_args()
    build = Path(options.build)
    sim_program, gateway_program = build / "sim/quelt-sim", build / "gateway/quelt-gateway"

    fast, slow = Receiver(0), Receiver(options.slow_s)
    with tempfile.TemporaryDirectory() as directory:
        secret = Path(directory) / "secret"
        secret.write_text("benchmark-secret\n")
        os.chmod(secret, 0o600)
        sims = {}
        for name in ("plain-front", "plain-events", "hooked-front", "hooked-events"):
            sims[name] = Process(str(sim_program), "--card", "1k", "--baud", str(options.baud), "--link",
                                 f"{directory}/{name}")
        hooks = [{"url": url, "events": ["card.arrived", "card.left"], "secret_file": str(secret)}
                 for url in (fast.url, slow.url)]
        plain = gateway(gateway_program, directory, "plain", {"front": f"{directory}/plain-front",
                                                              "events": f"{directory}/plain-events"},
                        options.poll_ms, options.baud, [])
        hooked = gateway(gateway_program, directory, "hooked", {"front": f"{directory}/hooked-front",
                                                                "events": f"{directory}/hooked-events"},
                         options.poll_ms, options.baud, hooks)
        host = hooked.first_line.split("//")[1].rstrip("/")
        scraper = Scraper(host, options.scrapes_per_second) if options.scrapes_per_second > 0 else None
        stop = threading.Event()
        toggler = threading.Thread(target=toggle, args=([sims["plain-events"], sims["hooked-events"]], stop,
                                                        options.poll_ms * 3 / 1000))
        try:
            toggler.start()
            if scraper:
                scraper.start()
                scraper.running.set()
            apis = {name: g.first_line.replace("http", "ws", 1) + "api"
                    for name, g in (("plain", plain), ("hooked", hooked))}
            times = asyncio.run(read_rounds(apis, options.rounds, options.reads))
            if scraper:
                scraper.running.clear()
                scraper.stopped = True
                scraper.join(timeout=5)
                if scraper.scrapes == 0 or scraper.is_alive():
                    raise RuntimeError("the scraper did not scrape")
            stop.set()
            toggler.join()
            with fast.lock:
                during = len(fast.arrivals)
            latencies = delivery_latency(sims["hooked-events"], fast, options.arrivals, options.poll_ms / 1000)
            counted = deliveries_counted(host)
        finally:
            stop.set()
            for process in (hooked, plain, *sims.values()):
                process.stop()
            fast.stop()
            slow.stop()

    ratios = [h / p for h, p in zip(times["hooked"], times["plain"])]
    ratio = statistics.median(ratios)
    read_met = ratio <= 1.05
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    ms = lambda seconds: f"{seconds * 1000:.1f} ms"  # noqa: E731
    scraped = (f"`/metrics` and `/healthz` each fetched {options.scrapes_per_second:g} times a second "
               f"({scraper.scrapes} scrapes)" if scraper else "not scraped")
    outcomes = lambda url: ", ".join(  # noqa: E731
        f"{int(counted.get((url.split('//')[1], outcome), 0))} {outcome}"
        for outcome in ("delivered", "retried", "failed", "dropped"))
    print("## Webhooks\n")
    print(f"`bench/webhook_latency.py build/linux` (emulators paced at {options.baud} baud, poll period "
          f"{options.poll_ms} ms, one run; `bench/run` appends this section). Each gateway has two readers: `front` "
          f"for the reads, and one whose card is taken out and put back every {options.poll_ms * 3} ms, so that "
          f"the hooked gateway's webhooks are posting all the while; the hooked gateway is also scraped as a "
          f"Prometheus server would. The delivery is timed from the emulator's SIGUSR2 (the card put back, at a "
          f"random point of the poll period) to the POST's arrival at the receiver: one poll period at most, the "
          f"scan that finds the card, and the POST.\n")
    print("| Measure | Result | Goal |")
    print("|---|---|---|")
    print(f"| `card.read` with two webhooks (one answering after {options.slow_s:g} s) and {scraped} / with "
          f"neither, median of {options.rounds} paired rounds of {options.reads} | {ratio:.3f} (range "
          f"{min(ratios):.3f} to {max(ratios):.3f}; {ms(statistics.median(times['hooked']))} against "
          f"{ms(statistics.median(times['plain']))} a read; {during} events posted to the fast receiver "
          f"meanwhile) | at most 1.05: {'met' if read_met else '**not met**'} |")
    print(f"| a card entering the field to its POST at a loopback receiver, {len(latencies)} of "
          f"{options.arrivals} arrivals | median {ms(statistics.median(latencies))}, p99 {ms(p99)} | none |")
    print(f"\nThe hooked gateway's `quelt_gateway_webhook_deliveries_total` at the end: fast receiver "
          f"{outcomes(fast.url)}; slow receiver {outcomes(slow.url)}. The slow receiver's queue fills behind its "
          f"{options.slow_s:g} s answers (the events wait or are dropped there); the reads do not notice: the hub's "
          f"handler only queues, and each webhook posts from a thread of its own.")
    print()
    return 0 if read_met else 1


if __name__ == "__main__":
    sys.exit(main())
