#!/usr/bin/env python3
"""A site on one machine: emulated readers on multi-drop lines behind several gateways, one Mosquitto, and one
client that sends card.read requests to every reader while cards come and go. Prints a Markdown report.

    bench/fleet_site.py --sim build/linux/sim/quelt-sim --gateway build/linux/gateway/quelt-gateway

Every figure comes from this one run: events per second, request latency (p50, p99), messages lost, and the
CPU time of the broker and of the gateways over the measured interval."""

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fleet"))
from broker import Broker  # noqa: E402
from mqtt_client import Client  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def percentile(values: list, p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--gateways", type=int, default=4)
    parser.add_argument("--lines", type=int, default=4, help="lines (emulators) per gateway")
    parser.add_argument("--readers-per-line", type=int, default=4)
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--card-period", type=float, default=0.25, help="a card moves on some line this often")
    parser.add_argument("--poll-ms", type=int, default=200)
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="quelt-fleet-"))
    users = {f"gateway-{g}": uuid.uuid4().hex for g in range(args.gateways)}
    users["client"] = uuid.uuid4().hex
    # Each reader's connection is a broker user of its own, gateway-G/NAME, with its gateway's password
    # (docs/fleet.md), and the broker ties client ids to users.
    acl = ""
    for g in range(args.gateways):
        for line in range(args.lines):
            for a in range(args.readers_per_line):
                name = f"r{g}{line}{a}"
                users[f"gateway-{g}/{name}"] = users[f"gateway-{g}"]
                acl += f"user gateway-{g}/{name}\ntopic readwrite site/gw{g}/{name}/#\ntopic write replies/#\n"
    acl += "user client\ntopic write site/+/+/request\ntopic read site/#\ntopic read replies/client/#\n"
    broker = Broker(folder, users, acl, listener_options=("use_username_as_clientid true",),
                    options=("set_tcp_nodelay true",))
    sims, gateways = [], []
    readers = {}  # reader name -> (gateway index, line)
    try:
        for g in range(args.gateways):
            entries = []
            for line in range(args.lines):
                addresses = ",".join(str(a + 1) for a in range(args.readers_per_line))
                sim = subprocess.Popen([args.sim, "--bus", addresses, "--card", "1k", "--baud", str(args.baud)],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                port = sim.stdout.readline().strip()
                sims.append(sim)
                for a in range(args.readers_per_line):
                    name = f"r{g}{line}{a}"
                    readers[name] = (g, len(sims) - 1)
                    entries.append({"name": name, "port": port, "baud": args.baud, "address": a + 1})
            password = folder / f"gateway-{g}.password"
            password.write_text(users[f"gateway-{g}"] + "\n")
            config = folder / f"gateway-{g}.json"
            config.write_text(json.dumps({
                "listen": "127.0.0.1:0", "readers": entries, "poll_ms": args.poll_ms,
                "mqtt": {"url": broker.url(f"gateway-{g}"), "prefix": f"site/gw{g}",
                         "password_file": str(password)}}))
            gateways.append(subprocess.Popen([args.gateway, "--config", str(config)], stdout=subprocess.PIPE,
                                             stderr=open(folder / f"gateway-{g}.log", "w"), text=True))
            gateways[-1].stdout.readline()

        # Every message in one handler: statuses, events with their time, answers by correlation data.
        lock = threading.Condition()
        online, events, answers = set(), [], {}

        def on_message(m):
            with lock:
                if m.topic.endswith("/status"):
                    (online.add if m.json.get("state") == "online" else online.discard)(m.topic.split("/")[2])
                elif m.topic.endswith("/event"):
                    events.append(m)
                elif m.correlation is not None:
                    answers[m.correlation] = time.monotonic()
                lock.notify_all()

        client = Client(broker.port, "client", users["client"], on_message=on_message)
        client.subscribe("site/+/+/status")
        client.subscribe("site/+/+/event")
        client.subscribe("replies/client/#")
        with lock:
            if not lock.wait_for(lambda: len(online) == len(readers), timeout=60):
                raise RuntimeError(f"only {len(online)} of {len(readers)} readers came online")
        time.sleep(1.0)  # every reader's first poll has found its card
        with lock:
            events.clear()

        # Cards come and go: a line's cards leave or come back, one line at a time.
        present = [True] * len(sims)
        moves = [0] * len(sims)
        stop = threading.Event()

        last_move = [0.0] * len(sims)

        def move_cards():
            # A line moves again only after several poll periods, so that every move is one the polls can see.
            rng = random.Random(1)
            while not stop.wait(args.card_period):
                settled = [i for i in range(len(sims)) if time.monotonic() - last_move[i] > 5 * args.poll_ms / 1000]
                if not settled:
                    continue
                i = rng.choice(settled)
                last_move[i] = time.monotonic()
                present[i] = not present[i]
                moves[i] += 1
                sims[i].send_signal(signal.SIGUSR2 if present[i] else signal.SIGUSR1)

        cpu_before = {"broker": cpu_seconds(broker.process.pid),
                      "gateways": sum(cpu_seconds(p.pid) for p in gateways)}
        started = time.monotonic()
        mover = threading.Thread(target=move_cards)
        mover.start()
        latencies, lost, answered = [], 0, 0
        names = sorted(readers)
        while time.monotonic() - started < args.seconds:
            # One round: a card.read to every reader at once, then every answer.
            sent = {}
            for name in names:
                correlation = uuid.uuid4().bytes
                g = readers[name][0]
                sent[correlation] = time.monotonic()
                client.request(f"site/gw{g}/{name}/request",
                               {"jsonrpc": "2.0", "id": 1, "method": "card.read", "params": {"block": 4}},
                               response_topic=f"replies/client/{name}", correlation=correlation)
            with lock:
                lock.wait_for(lambda: all(c in answers for c in sent), timeout=10)
                for correlation, begun in sent.items():
                    if correlation in answers:
                        latencies.append(answers.pop(correlation) - begun)
                        answered += 1
                    else:
                        lost += 1
        stop.set()
        mover.join()
        time.sleep(2 * args.poll_ms / 1000 + 0.5)  # the last moves' events
        elapsed = time.monotonic() - started
        cpu = {"broker": cpu_seconds(broker.process.pid) - cpu_before["broker"],
               "gateways": sum(cpu_seconds(p.pid) for p in gateways) - cpu_before["gateways"]}

        with lock:
            card_events = [e for e in events if e.json["method"] in ("card.arrived", "card.left")]
        # Every move of a line's cards is one event for each reader on it: a reader's events alternate, as many
        # as its line's moves, the last one saying what the field holds now.
        per_reader = {name: [] for name in readers}
        for e in card_events:
            per_reader[e.json["params"]["reader"]].append(e.json["method"])
        lost_events = sum(abs(moves[readers[name][1]] - len(seq)) for name, seq in per_reader.items())
        broken = sum(1 for name, seq in per_reader.items()
                     if any(a == b for a, b in zip(seq, seq[1:])) or
                     (seq and (seq[-1] == "card.arrived") != present[readers[name][1]]))

        print(f"# A site on one machine\n")
        print(f"{len(readers)} emulated readers ({args.readers_per_line} per line on `quelt-sim --bus`, "
              f"{args.baud} baud) behind {args.gateways} gateways (poll every {args.poll_ms} ms), one Mosquitto, "
              f"one client sending `card.read` to every reader in rounds for {args.seconds:.0f} s while a line's "
              f"cards left or came back every {args.card_period} s.\n")
        print("| figure | value |\n|---|---|")
        print(f"| requests answered | {answered} ({answered / elapsed:.0f}/s) |")
        print(f"| request latency p50 / p99 | {statistics.median(latencies) * 1000:.1f} ms / "
              f"{percentile(latencies, 99) * 1000:.1f} ms |")
        print(f"| requests lost | {lost} |")
        print(f"| card events received | {len(card_events)} ({len(card_events) / elapsed:.1f}/s) |")
        print(f"| card moves, over all lines | {sum(moves)} |")
        print(f"| card events lost (moves a reader's events do not account for) | {lost_events} |")
        print(f"| readers whose events do not alternate or end in the field's state | {broken} |")
        messages = (2 * answered + len(card_events)) / elapsed  # a request and its answer, and each event
        print(f"| messages through the broker (requests, answers, events) | {messages:.0f}/s |")
        print(f"| broker CPU | {cpu['broker'] / elapsed * 100:.1f}% of a core, "
              f"{cpu['broker'] / elapsed / messages * 1e6:.0f} µs a message |")
        print(f"| gateways' CPU, all {args.gateways} | {cpu['gateways'] / elapsed * 100:.1f}% of a core |")
        client.close()
        return 0 if lost == 0 and lost_events == 0 and broken == 0 else 1
    finally:
        for p in gateways:
            p.send_signal(signal.SIGTERM)
        for p in gateways:
            p.wait(timeout=15)
        for p in sims:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        broker.stop()


if __name__ == "__main__":
    sys.exit(main())
