#!/usr/bin/python3
"""quelt-gateway.exe under Wine, serving a reader reached through a network name.

quelt-sim (Linux build) on a pseudo-terminal, ser2net in front of it, and the Windows gateway given the reader as
tcp://127.0.0.1:PORT: its page over HTTP, readers.list, card.write and card.read over its WebSocket, the same over
TLS with a certificate made here, the reader's status and a card.read over MQTT 5 through a Mosquitto on loopback,
and its refusal of a secret file that others may read.
"""
import argparse
import asyncio
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet"))
from run_wine import SKIP, UID, Emulator, Failure, run_wine_output, wine_environment, windows_path  # noqa: E402
from ser2net import Ser2net  # noqa: E402
from broker import Broker  # noqa: E402  shared with the fleet tests
from mqtt_client import Client as MqttClient  # noqa: E402

import websockets  # noqa: E402  python3-websockets

START_TIMEOUT = 90


class WineGateway:
    """quelt-gateway.exe started under Wine with `options`; `url` is the address it prints once it listens."""

    def __init__(self, prefix, program, options, work):
        name = os.path.join(work, f"gateway-{time.monotonic_ns()}")
        self.output, self.errors = name + ".out", name + ".err"
        command = ["wine", program, "--listen", "127.0.0.1:0", *options]
        print("$", " ".join(command), flush=True)
        # A file, not a pipe: the wineserver this may start inherits it and outlives the test's reads.
        with open(self.output, "w") as out, open(self.errors, "w") as errors:
            self.process = subprocess.Popen(command, env=wine_environment(prefix), stdout=out, stderr=errors,
                                            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        self.url = ""
        while time.monotonic() < deadline and self.process.poll() is None:
            first = self.text().split("\n", 1)[0].strip()
            if first.startswith("http") and self.text().startswith(first + "\n"):
                self.url = first
                break
            time.sleep(0.2)
        if not self.url:
            self.stop()
            raise Failure(f"the gateway did not start:\n{self.text()}{self.text(errors=True)}")
        self.api = self.url.replace("http", "ws", 1) + "api"

    def text(self, errors=False):
        with open(self.errors if errors else self.output, errors="replace") as out:
            return out.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        sys.stdout.write(self.text() + self.text(errors=True))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


async def rpc(socket, counter, method, **params):
    counter[0] += 1
    await socket.send(json.dumps({"jsonrpc": "2.0", "id": counter[0], "method": method, "params": params}))
    while True:
        message = json.loads(await asyncio.wait_for(socket.recv(), 30))
        if message.get("id") == counter[0]:
            if "result" not in message:
                raise Failure(f"{method} {params}: {message}")
            return message["result"]


async def exercise(api, port, ssl_context=None):
    """readers.list once the reader is online with the card in its field; a block written and read back."""
    counter = [0]
    async with websockets.connect(api, ssl=ssl_context, open_timeout=30) as socket:
        deadline = time.monotonic() + 60
        while True:
            [listed] = await rpc(socket, counter, "readers.list")
            if listed.get("online") and (listed.get("card") or {}).get("uid"):
                break
            if time.monotonic() > deadline:
                raise Failure(f"the reader never came online with its card: {listed}")
            await asyncio.sleep(0.3)
        if listed["name"] != "front" or listed["port"] != port or listed["card"]["uid"] != UID:
            raise Failure(f"readers.list: {listed}")
        block0 = (await rpc(socket, counter, "card.read", reader="front", block=0))["blocks"]
        if len(block0) != 1 or not block0[0].startswith(UID):
            raise Failure(f"block 0 does not start with the card's UID {UID}: {block0}")
        data = os.urandom(32).hex().upper()
        await rpc(socket, counter, "card.write", reader="front", block=5, data=data[:32])
        await rpc(socket, counter, "card.write", reader="front", block=6, data=data[32:])
        read = await rpc(socket, counter, "card.read", reader="front", block=5, count=2, key="FFFFFFFFFFFF")
        if read != {"blocks": [data[:32], data[32:]]}:
            raise Failure(f"card.read of what was written: {read}, wrote {data}")
    print(f"{api}: readers.list and card.read answer for {port}", flush=True)


def check_page(url, page, ssl_context=None):
    with urllib.request.urlopen(url, timeout=30, context=ssl_context) as response:
        body = response.read()
        kind = response.headers.get("Content-Type", "")
    if response.status != 200 or not kind.startswith("text/html") or body != page:
        raise Failure(f"GET {url}: {response.status} {kind}, {len(body)} bytes, not the page's "
                      f"{len(page)} bytes of index.html")
    print(f"GET {url}: the page ({len(body)} bytes)", flush=True)


def make_certificate(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def check_mqtt(args, work, network_name):
    """The gateway on a Mosquitto of the test's own: the reader's retained status online, and a card.read
    published on its request topic answered on the response topic with the request's correlation data."""
    folder = Path(work) / "broker"
    folder.mkdir()
    users = {"gw": "gw-password", "gw/front": "gw-password", "app": "app-password"}
    acl = ("user gw\ntopic readwrite site/#\ntopic write replies/#\n"
           "user gw/front\ntopic readwrite site/#\ntopic write replies/#\n"
           "user app\ntopic readwrite site/#\ntopic read replies/#\n")
    broker = Broker(folder, users, acl)
    app = None
    try:
        config = folder / "gateway.json"
        config.write_text(json.dumps({
            "readers": [{"name": "front", "port": network_name, "baud": 9600, "address": 0}], "poll_ms": 100,
            "mqtt": {"url": f"mqtt://gw@127.0.0.1:{broker.port}", "prefix": "site",
                     "password_file": windows_path(broker.password_file("gw"))}}))
        app = MqttClient(broker.port, "app", users["app"])
        app.subscribe("site/front/status")
        app.subscribe("replies/app/#")
        with WineGateway(args.prefix, args.gateway, ["--config", windows_path(config)], work):
            deadline = time.monotonic() + 60
            while app.next("site/front/status", timeout=max(1, deadline - time.monotonic())).json != {
                    "state": "online"}:
                pass
            correlation = os.urandom(16)
            request = {"jsonrpc": "2.0", "id": 7, "method": "card.read", "params": {"block": 0}}
            app.request("site/front/request", request, "replies/app/front", correlation)
            answer = app.next("replies/app/front", timeout=60)
            if answer.correlation != correlation or answer.json.get("id") != 7 or \
                    not answer.json.get("result", {}).get("blocks", [""])[0].startswith(UID):
                raise Failure(f"the MQTT answer to card.read: {answer.json}, correlation {answer.correlation!r}")
        print("MQTT: site/front/status online and card.read answered on its response topic", flush=True)
    finally:
        if app:
            app.close()
        broker.stop()


def check_secret_refusal(args, work, network_name):
    """A token file others may read is refused with the reason, as on Linux; the same file kept private
    passes."""
    token = os.path.join(work, "token")
    with open(token, "w") as out:
        out.write("s3cret-token\n")
    base = ["--reader", f"front={network_name}:9600:0", "--token-file", windows_path(token), "--check"]
    for mode, want_code, want_text in ((0o644, 2, "too open"), (0o600, 0, "passes its checks")):
        os.chmod(token, mode)
        code, text = run_wine_output(args.prefix, args.gateway, base)
        if code != want_code or want_text not in text:
            raise Failure(f"a token file of mode {mode:o}: exit {code}, expected {want_code} and "
                          f"{want_text!r}")
    print("a token file others may read is refused; a private one passes", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--page", required=True, help="the page's index.html")
    args = parser.parse_args()
    if shutil.which("wine") is None:
        print("SKIP: Wine is not installed")
        return SKIP
    if shutil.which("ser2net") is None and not os.path.exists("/usr/sbin/ser2net"):
        print("FAIL: ser2net is not installed (scripts/setup-debian installs it)")
        return 1
    with open(args.page, "rb") as source:
        page = source.read()
    work = tempfile.mkdtemp(prefix="quelt-wine-gateway-")
    try:
        with Emulator(args.sim, args.prefix, "COM23", ["--uid", UID, "--baud", "9600"]) as sim, \
                Ser2net(sim.device, [("tcp", 9600)]) as server:
            [name] = server.names
            reader = ["--reader", f"front={name}:9600:0", "--poll-ms", "100"]
            with WineGateway(args.prefix, args.gateway, reader, work) as gateway:
                check_page(gateway.url, page)
                asyncio.run(exercise(gateway.api, name))
            cert, key = make_certificate(work)
            tls = ["--tls-cert", windows_path(cert), "--tls-key", windows_path(key)]
            with WineGateway(args.prefix, args.gateway, reader + tls, work) as gateway:
                if not gateway.url.startswith("https://"):
                    raise Failure(f"with TLS the gateway listens on {gateway.url}")
                context = ssl.create_default_context(cafile=cert)
                check_page(gateway.url, page, context)
                asyncio.run(exercise(gateway.api, name, context))
            check_mqtt(args, work, name)
            check_secret_refusal(args, work, name)
        return 0
    except (Failure, subprocess.SubprocessError, OSError, ssl.SSLError, websockets.WebSocketException,
            asyncio.TimeoutError, TimeoutError, RuntimeError) as error:
        print(f"FAIL: {type(error).__name__}: {error}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
