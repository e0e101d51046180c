#!/usr/bin/env python3
"""The round trip of one card.read over MQTT: a client's request through Mosquitto to a gateway, the read on an
emulated reader, and the answer back, one call at a time. Prints the median and other figures.

    bench/mqtt_round_trip.py --sim build/linux/sim/quelt-sim --gateway build/linux/gateway/quelt-gateway

The broker runs with `set_tcp_nodelay true` (as docs/fleet.md recommends) unless --broker-nagle is given, and
the client sends without delay (TCP_NODELAY); the broker's own echo (the client publishing to itself) is
measured too, as the floor of any round trip."""

import argparse
import json
import socket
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


def measure(client: Client, answers: dict, lock: threading.Condition, send, count: int) -> list:
    times = []
    for _ in range(count):
        correlation = uuid.uuid4().bytes
        started = time.monotonic()
        send(correlation)
        with lock:
            if not lock.wait_for(lambda: correlation in answers, timeout=10):
                raise RuntimeError("no answer within 10 s")
            times.append(answers.pop(correlation) - started)
    return times


def report(name: str, times: list) -> None:
    ordered = sorted(times)
    print(f"| {name} | {len(times)} | {statistics.median(times) * 1000:.1f} ms | "
          f"{ordered[int(0.9 * (len(ordered) - 1))] * 1000:.1f} ms | {ordered[0] * 1000:.1f} ms |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--broker-nagle", action="store_true", help="leave Nagle on in the broker")
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="quelt-mqtt-rtt-"))
    secret = uuid.uuid4().hex
    # The gateway's reader connects as a user of its own (gw/door1); a gateway that connects as its own user
    # (gw) is served too, to compare builds.
    users = {"gw": secret, "gw/door1": secret, "client": secret, "watch": secret}
    acl = ("user gw\ntopic readwrite site/#\ntopic write replies/#\n"
           "user gw/door1\ntopic readwrite site/door1/#\ntopic write replies/#\n"
           "user client\ntopic write site/+/request\ntopic readwrite replies/client/#\n"
           "user watch\ntopic read site/+/status\n")
    broker = Broker(folder, users, acl, listener_options=("use_username_as_clientid true",),
                    options=() if args.broker_nagle else ("set_tcp_nodelay true",))
    sim = gateway = None
    try:
        sim = subprocess.Popen([args.sim, "--card", "1k", "--baud", str(args.baud)], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        port = sim.stdout.readline().strip()
        password = folder / "gw.password"
        password.write_text(secret + "\n")
        password.chmod(0o600)
        config = folder / "gateway.json"
        config.write_text(json.dumps({"listen": "127.0.0.1:0", "poll_ms": 200,
                                      "readers": [{"name": "door1", "port": port, "baud": args.baud}],
                                      "mqtt": {"url": broker.url("gw"), "prefix": "site",
                                               "password_file": str(password)}}))
        gateway = subprocess.Popen([args.gateway, "--config", str(config)], stdout=subprocess.PIPE,
                                   stderr=open(folder / "gateway.log", "w"), text=True)
        gateway.stdout.readline()

        lock = threading.Condition()
        answers, online = {}, threading.Event()

        def on_message(m):
            with lock:
                if m.topic.endswith("/status") and m.json.get("state") == "online":
                    online.set()
                elif m.correlation is not None:
                    answers[m.correlation] = time.monotonic()
                lock.notify_all()

        client = Client(broker.port, "client", secret, on_message=on_message)
        # The client sends each request at once too: what is measured is the broker's and the gateway's.
        client.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.subscribe("replies/client/#")
        listener = Client(broker.port, "watch", secret)  # only to see the status: the client may not read it
        listener.client.on_message = lambda c, u, m: online.set() if b"online" in m.payload else None
        listener.subscribe("site/door1/status")
        if not online.wait(30):
            raise RuntimeError("the reader never came online: " + (folder / "gateway.log").read_text())
        listener.close()

        def card_read(correlation):
            client.request("site/door1/request", {"jsonrpc": "2.0", "id": 1, "method": "card.read",
                                                  "params": {"block": 4}},
                           response_topic="replies/client/rtt", correlation=correlation)

        def echo(correlation):
            from paho.mqtt.packettypes import PacketTypes
            from paho.mqtt.properties import Properties
            props = Properties(PacketTypes.PUBLISH)
            props.CorrelationData = correlation
            client.client.publish("replies/client/rtt", b"{}", qos=1, properties=props)

        measure(client, answers, lock, card_read, 10)  # warm up
        print(f"{args.count} calls, one at a time, broker `set_tcp_nodelay {'false' if args.broker_nagle else 'true'}`"
              f", reader at {args.baud} baud\n")
        print("| round trip | calls | median | p90 | fastest |\n|---|---|---|---|---|")
        report("card.read over MQTT", measure(client, answers, lock, card_read, args.count))
        report("the broker's own echo", measure(client, answers, lock, echo, args.count))
        client.close()
    finally:
        for process in (gateway, sim):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        broker.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
