"""Fixtures for the gateway's tests: quelt-sim on a pseudo-terminal behind a private link path, quelt-gateway
on a free port with private files, and a JSON-RPC client over the WebSocket (python3-websockets).

QUELT_GATEWAY names the gateway, QUELT_SIM the emulator. Every process started is stopped at the end of its test.
"""

import asyncio
import importlib.util
import itertools
import json
import os
import resource
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import websockets


def _openrpc_document():
    """openrpc_document.py beside this file, also where another directory's tests load this file by its path."""
    name = "openrpc_document"
    if name not in sys.modules:
        found = importlib.util.spec_from_file_location(name, Path(__file__).resolve().parent / f"{name}.py")
        sys.modules[name] = importlib.util.module_from_spec(found)
        found.loader.exec_module(sys.modules[name])
    return sys.modules[name]


Document = _openrpc_document().Document

QUELT_GATEWAY = os.environ.get("QUELT_GATEWAY", "quelt-gateway")
QUELT_SIM = os.environ.get("QUELT_SIM", "quelt-sim")


def run(coroutine, timeout: float = 60):
    """Runs a test's asynchronous body to its end, within `timeout` seconds."""
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


class Sim:
    """quelt-sim with a card in its field, reachable at `port` (a symbolic link that outlives a restart)."""

    def __init__(self, link: Path, *args: str):
        self.port = str(link)
        self.args = args
        self.process = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen([QUELT_SIM, "--link", self.port, *self.args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        if not self.process.stdout.readline().strip():
            raise RuntimeError(f"quelt-sim did not start: {self.process.stderr.read()}")

    def take_card(self) -> None:
        self.process.send_signal(signal.SIGUSR1)

    def give_card(self) -> None:
        self.process.send_signal(signal.SIGUSR2)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


class Gateway:
    """quelt-gateway started with `args`; `url` is where it listens (http://127.0.0.1:PORT/). `files` sets its
    limit of open descriptors."""

    def __init__(self, directory: Path, *args: str, expect_start: bool = True, files: int = None):
        self.log = directory / f"gateway-{time.monotonic_ns()}.log"
        limit = None if files is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        with open(self.log, "w") as stderr:
            self.process = subprocess.Popen([QUELT_GATEWAY, *args], stdout=subprocess.PIPE, stderr=stderr,
                                            preexec_fn=limit)
        self.url = ""
        if expect_start:
            ready, _, _ = select.select([self.process.stdout], [], [], 10)
            self.url = self.process.stdout.readline().decode().strip() if ready else ""
            if not self.url:
                self.stop()
                raise RuntimeError(f"quelt-gateway did not start: {self.log.read_text()}")
        self.host = self.url.split("//")[-1].rstrip("/")
        self.api = self.url.replace("http", "ws", 1) + "api"

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            # A call a network thread is in when the stop comes ends first: a 1 MiB batch takes seconds under
            # the sanitizers on a loaded machine.
            self.process.wait(timeout=60)
        self.process.stdout.close()
        return self.process.returncode

    def wait(self, timeout: float = 10) -> int:
        return self.process.wait(timeout=timeout)

    def stderr(self) -> str:
        return self.log.read_text()


@pytest.fixture(autouse=True)
def answers_as_documented():
    """Every answer and notification a test's clients receive is one the OpenRPC document describes."""
    Client.checked = []
    yield
    faults, Client.checked = Client.checked, None
    assert not faults, "\n".join(dict.fromkeys(faults))


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(*quelt-sim options) -> Sim; its link lives in the test's private directory."""
    started = []
    names = itertools.count()

    def start(*args: str) -> Sim:
        started.append(Sim(tmp_path / f"reader{next(names)}", *args))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def start_gateway(tmp_path):
    """start_gateway(*options, expect_start=True, files=None) -> Gateway, listening on a free loopback port
    unless the options (or a configuration file) say where."""
    started = []

    def start(*args: str, expect_start: bool = True, files: int = None) -> Gateway:
        if not any(arg.split("=")[0] in ("--listen", "--config") for arg in args):
            args = ("--listen", "127.0.0.1:0", *args)
        started.append(Gateway(tmp_path, *args, expect_start=expect_start, files=files))
        return started[-1]

    yield start
    for gateway in started:
        gateway.stop()


@pytest.fixture
def reader(start_sim, start_gateway):
    """A 1K card in an emulator's field, served by a gateway as reader "front": (sim, gateway)."""
    sim = start_sim("--card", "1k")
    gateway = start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")
    return sim, gateway


class Client:
    """A JSON-RPC client on the gateway's WebSocket: call() waits for its response, notifications are kept in
    order for next(). While `checked` holds a list, every response to request() and every notification is
    checked against the OpenRPC document, and what it does not describe is added to the list."""

    document = Document()
    checked = None

    def __init__(self, socket):
        self.socket = socket
        self.ids = itertools.count(1)
        self.responses = {}
        self.notifications = []
        self.methods = {}

    @classmethod
    async def connect(cls, url: str, **options):
        return cls(await websockets.connect(url, max_size=None, **options))

    async def receive(self, timeout: float = 10):
        message = json.loads(await asyncio.wait_for(self.socket.recv(), timeout))
        if isinstance(message, dict) and "method" in message and "id" not in message:
            self.notifications.append(message)
            self.check(self.document.notification_faults(message))
        elif isinstance(message, dict):
            self.responses[message.get("id")] = message
            if message.get("id") in self.methods:
                self.check(self.document.response_faults(self.methods.pop(message["id"]), message))
        return message

    def check(self, faults: list) -> None:
        if Client.checked is not None:
            Client.checked.extend(faults)

    async def answer(self, timeout: float = 10):
        """The next message that is not a notification."""
        while True:
            message = await self.receive(timeout)
            if not (isinstance(message, dict) and "method" in message and "id" not in message):
                return message

    async def request(self, method: str, params=None, timeout: float = 20) -> dict:
        """The whole response object to one call."""
        id = next(self.ids)
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.methods[id] = method
        await self.socket.send(json.dumps(message))
        return await self.response(id, timeout)

    async def response(self, id, timeout: float = 20) -> dict:
        deadline = time.monotonic() + timeout
        while id not in self.responses:
            await self.receive(max(0.01, deadline - time.monotonic()))
        return self.responses.pop(id)

    async def call(self, method: str, **params):
        """The result of a call that must succeed."""
        response = await self.request(method, params)
        assert "result" in response, response
        return response["result"]

    async def next(self, method: str, timeout: float = 10) -> dict:
        """The params of the next notification `method`, those before it dropped."""
        deadline = time.monotonic() + timeout
        while True:
            for index, message in enumerate(self.notifications):
                if message["method"] == method:
                    del self.notifications[: index + 1]
                    return message["params"]
            self.notifications.clear()
            await self.receive(max(0.01, deadline - time.monotonic()))

    async def ready(self, timeout: float = 10) -> list:
        """readers.list once every reader is online with its card in the field."""
        deadline = time.monotonic() + timeout
        while True:
            listed = await self.call("readers.list")
            if all(each["online"] and each["card"] for each in listed) or time.monotonic() > deadline:
                return listed
            await asyncio.sleep(0.02)

    async def close(self) -> None:
        await self.socket.close()
