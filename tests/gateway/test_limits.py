"""What bounds the gateway's clients: each client's queue of calls on a reader and its turn, the calls of a
client that left, the number of connections and the descriptor limit, WebSockets that answer no ping, and the
close frames a client is sent when the gateway stops or a message is too large."""

import asyncio
import base64
import json
import os
import select
import socket
import subprocess
import time

import pytest
import websockets

from conftest import Client, run
from test_access import http_get, refused_with

# Every reply of the emulator comes this much later: a call takes some 100 ms, a dump seconds.
SLOW = ("--delay", "20")
BUSY = -32000
PER_CLIENT = 32


def value_block(value: int) -> str:
    stored = value.to_bytes(4, "little", signed=True)
    inverted = bytes(b ^ 0xFF for b in stored)
    return (stored + inverted + stored + bytes([8, 0xF7, 8, 0xF7])).hex().upper()


async def value_at_8(client) -> int:
    block = (await client.call("card.read", reader="front", block=8))["blocks"][0]
    return int.from_bytes(bytes.fromhex(block[:8]), "little", signed=True)


def request(id, method: str, **params) -> str:
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": {"reader": "front", **params}})


async def collect(client, count: int, log: list):
    """Appends the next `count` answers of `client` to `log`, each with the moment it came."""
    for _ in range(count):
        answer = await client.answer(timeout=60)
        log.append((time.monotonic(), answer))


def test_the_calls_of_a_client_that_left_are_dropped(start_sim, start_gateway):
    sim = start_sim("--card", "1k", *SLOW)
    gateway = start_gateway("--reader", f"front={sim.port}")

    async def body():
        other = await Client.connect(gateway.api)
        await other.ready()
        await other.call("card.write", reader="front", block=8, data=value_block(0))
        # 30 increments asked for, then the client goes without waiting for them.
        flood = await Client.connect(gateway.api)
        for id in range(30):
            await flood.socket.send(request(id, "card.value", block=8, operation="increment", amount=1))
        await flood.close()
        # The other client is served at once, and what the flood left waiting never runs: the value the
        # first read finds is the value for good.
        started = time.monotonic()
        first = await value_at_8(other)
        waited = time.monotonic() - started
        await asyncio.sleep(3)
        assert await value_at_8(other) == first
        assert first < 5, f"{first} of the 30 calls of a client that had gone ran ({waited:.2f} s)"
        await other.close()

    run(body())


def test_each_client_has_a_bounded_queue_and_the_clients_take_turns(start_sim, start_gateway):
    sim = start_sim("--card", "1k", *SLOW)
    gateway = start_gateway("--reader", f"front={sim.port}")

    async def body():
        hog, many, one = [await Client.connect(gateway.api) for _ in range(3)]
        await hog.ready()
        # A dump holds the reader while the other two queue their calls.
        await hog.socket.send(request("dump", "card.dump"))
        await hog.next("card.dump.progress", timeout=20)
        for id in range(1, 41):
            await many.socket.send(request(id, "card.read", block=4))
        # The calls past the bound are answered at once, while the reader is still busy with the dump: they
        # come before any answer to the calls queued.
        refused = [await many.answer(timeout=20) for _ in range(40 - PER_CLIENT)]
        assert [answer["id"] for answer in refused] == list(range(PER_CLIENT + 1, 41)), refused
        for answer in refused:
            assert answer["error"]["code"] == BUSY, answer
            assert answer["error"]["message"] == "the reader is busy with your earlier calls"
            assert answer["error"]["data"] == {"reader": "front", "limit": PER_CLIENT}
        await one.socket.send(request("one", "card.read", block=4))
        # The queued calls all run, and the third client's one call comes in its turn: after the dump and the
        # first of the 32 calls queued before it, not after all of them.
        many_log, one_log = [], []
        await asyncio.gather(collect(many, PER_CLIENT, many_log), collect(one, 1, one_log),
                             hog.response("dump", timeout=60))
        assert all("result" in answer for _, answer in many_log + one_log), many_log + one_log
        assert sorted(answer["id"] for _, answer in many_log) == list(range(1, PER_CLIENT + 1))
        one_came = one_log[0][0]
        before = sum(1 for came, _ in many_log if came < one_came)
        assert before <= 2, f"{before} calls of the client that asked first were served before its turn ended"
        # A client whose queue has room again is served again.
        assert "result" in await many.request("card.read", {"reader": "front", "block": 4})
        for client in (hog, many, one):
            await client.close()

    run(body(), timeout=120)


def test_a_reader_holds_1024_waiting_calls_from_all_clients_together(start_sim, start_gateway):
    # Slower still: the dump must outlast the filling of the reader's line.
    sim = start_sim("--card", "1k", "--delay", "100")
    gateway = start_gateway("--reader", f"front={sim.port}")

    async def body():
        hog = await Client.connect(gateway.api)
        fillers = [await Client.connect(gateway.api) for _ in range(32)]
        late = await Client.connect(gateway.api)
        await hog.ready()
        await hog.socket.send(request("dump", "card.dump"))
        await hog.next("card.dump.progress", timeout=20)
        # 32 clients with 32 calls each fill the reader's line; a 33rd client's call is refused at once.
        for filler in fillers:
            await filler.socket.send(json.dumps([json.loads(request(id, "card.scan")) for id in range(PER_CLIENT)]))
        # The other connections' batches are read and queued apart from this one's: a moment for them, well
        # within the dump.
        await asyncio.sleep(1)
        refused = await late.request("card.scan", {"reader": "front"}, timeout=5)
        assert refused["error"]["code"] == BUSY and refused["error"]["data"] == {"reader": "front", "limit": 1024}
        assert "many clients" in refused["error"]["message"]
        # They leave; their calls go with them, and the next call is served once the dump is done.
        for filler in fillers:
            await filler.close()
        assert "result" in await hog.response("dump", timeout=60)
        started = time.monotonic()
        assert (await late.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        assert time.monotonic() - started < 10
        await hog.close()
        await late.close()

    run(body(), timeout=120)


def rss_mb(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) // 1024
    return 0


def test_a_client_flooding_batches_is_held_back_and_others_are_served(start_sim, start_gateway):
    sim = start_sim("--card", "1k", *SLOW)
    gateway = start_gateway("--reader", f"front={sim.port}")
    # Batches of 11000 calls, just under the message bound, sent as fast as the gateway takes them and never
    # read: the calls past the client's bound are refused, and the client is read no faster than its calls end.
    flood = json.dumps([json.loads(request(1, "card.read", block=4))] * 11000)
    assert len(flood) < 1024 * 1024
    sanitized = any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"))

    async def body():
        flooder = await Client.connect(gateway.api)
        other = await Client.connect(gateway.api)
        await other.ready()

        async def send():
            for _ in range(30):
                await flooder.socket.send(flood)

        sender = asyncio.create_task(send())
        await asyncio.sleep(8)
        started = time.monotonic()
        assert (await other.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        assert time.monotonic() - started < 5
        rss = rss_mb(gateway.process.pid)
        if not sanitized:
            assert rss < 200, f"{rss} MB"
        sender.cancel()
        await other.close()

    run(body())


def raw_websocket(gateway) -> socket.socket:
    """A WebSocket opened by hand, that reads nothing and answers nothing after the upgrade."""
    host, port = gateway.host.rsplit(":", 1)
    raw = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    raw.sendall(f"GET /api HTTP/1.1\r\nHost: {gateway.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    assert raw.recv(4096).startswith(b"HTTP/1.1 101")
    return raw


def ends_within(raw: socket.socket, seconds: float) -> bool:
    """Whether the server closes `raw` within `seconds`, what it sent before read and dropped."""
    raw.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not raw.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        pass
    return False


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_websocket_that_answers_no_ping_is_closed(reader, start_gateway):
    sim, _ = reader
    gateway = start_gateway("--reader", f"front={sim.port}", "--ping-ms", "300")
    silent = raw_websocket(gateway)

    async def body():
        # A client that answers pings (as every WebSocket library does) stays, however long it says nothing.
        client = await Client.connect(gateway.api)
        await asyncio.sleep(2)
        assert (await client.call("readers.list"))[0]["name"] == "front"
        await client.close()

    run(body())
    assert ends_within(silent, 10), "a WebSocket that answers no ping was kept open"
    silent.close()


class FramePeer:
    """A WebSocket opened by hand that reads the server's frames as they come: it answers pings with pongs while
    `answering` says so, and notes each ping and the end of the connection in `events`, in order."""

    def __init__(self, gateway, answering):
        self.raw = raw_websocket(gateway)
        self.raw.setblocking(False)
        self.answering = answering  # the number of pings answered so far -> whether to answer this one
        self.answered = 0
        self.pending = b""
        self.events = []

    def pings(self) -> int:
        return self.events.count("ping")

    def closed(self) -> bool:
        return "closed" in self.events

    def take(self) -> None:
        """What has come, read; pings answered as `answering` says."""
        try:
            data = self.raw.recv(65536)
        except BlockingIOError:
            return
        except ConnectionResetError:
            data = b""
        if not data:
            self.events.append("closed")
            return
        self.pending += data
        while len(self.pending) >= 2:
            length, start = self.pending[1] & 0x7F, 2
            if length >= 126:  # a notification's text: its length in the next 2 or 8 bytes
                start = 4 if length == 126 else 10
                if len(self.pending) < start:
                    return
                length = int.from_bytes(self.pending[2:start], "big")
            if len(self.pending) < start + length:
                return
            opcode = self.pending[0] & 0x0F
            self.pending = self.pending[start + length:]
            if opcode != 0x9:
                continue
            self.events.append("ping")
            if self.answering(self.answered):
                self.answered += 1
                self.raw.sendall(bytes([0x8A, 0x80]) + os.urandom(4))  # an empty pong, masked as a client's


def watch(peers, until, timeout: float = 60) -> None:
    """Reads every open peer until `until()` holds; fails past `timeout` seconds (a generous bound)."""
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, [peer.events for peer in peers]
        open_peers = [peer for peer in peers if not peer.closed()]
        ready, _, _ = select.select([peer.raw for peer in open_peers], [], [], 0.05)
        for peer in open_peers:
            if peer.raw in ready:
                peer.take()


def test_a_client_is_dropped_after_two_pings_in_a_row_unanswered(start_sim, start_gateway, tmp_path):
    sim = start_sim()
    config = tmp_path / "gateway.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": [{"name": "front", "port": sim.port}],
                                  "ping_ms": 200}))
    gateway = start_gateway("--config", str(config))
    silent = FramePeer(gateway, lambda answered: False)
    once = FramePeer(gateway, lambda answered: answered < 1)  # answers the first ping alone
    answering = FramePeer(gateway, lambda answered: True)
    peers = [silent, once, answering]
    watch(peers, lambda: silent.closed() and once.closed() and answering.pings() >= 8)
    # Dropped only after a second ping went unanswered; the pong to the first counts, and it starts again.
    assert silent.events == ["ping", "ping", "closed"]
    assert once.events == ["ping", "ping", "ping", "closed"]
    assert not answering.closed(), answering.events

    # Long after the others went, still pinged and still open.
    watch([answering], lambda: answering.pings() >= 16)
    assert not answering.closed()
    for peer in peers:
        peer.raw.close()


def test_with_ping_ms_0_no_ping_is_sent_and_a_silent_client_stays(start_sim, start_gateway, tmp_path):
    sim = start_sim()
    config = tmp_path / "gateway.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": [{"name": "front", "port": sim.port}],
                                  "ping_ms": 0}))
    gateway = start_gateway("--config", str(config))
    silent = FramePeer(gateway, lambda answered: False)
    # A gateway pinging every 200 ms beside it, as a clock: ten of its pings pass, the silent peer is never pinged.
    clock_gateway = start_gateway("--reader", f"front={start_sim().port}", "--ping-ms", "200")
    clock = FramePeer(clock_gateway, lambda answered: True)
    watch([silent, clock], lambda: clock.pings() >= 10)
    assert silent.events == []
    silent.raw.close()
    clock.raw.close()


def test_past_max_clients_a_newcomer_is_answered_503(start_sim, start_gateway):
    sim = start_sim()
    # Under a limit of 64 descriptors the default is half of it: 32 connections.
    gateway = start_gateway("--reader", f"front={sim.port}", files=64)

    async def body():
        clients = [await Client.connect(gateway.api) for _ in range(32)]
        assert await refused_with(gateway.api) == 503
        status, _, text = http_get(gateway)
        assert status == 503 and b"too many clients" in text
        # Once one leaves, a newcomer is served.
        await clients.pop().close()
        deadline = time.monotonic() + 10
        while await refused_with(gateway.api) != 101:
            assert time.monotonic() < deadline, "no newcomer was served after a client left"
            await asyncio.sleep(0.1)
        for client in clients:
            await client.close()

    run(body())


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="with no descriptor left the sanitizers' runtime cannot probe memory (it opens a pipe to) "
                           "and reports a bad vptr on every virtual call")
def test_at_the_descriptor_limit_the_gateway_waits_without_spinning(start_sim, start_gateway):
    sim = start_sim()
    gateway = start_gateway("--reader", f"front={sim.port}", "--max-clients", "1000", files=64)
    host, port = gateway.host.rsplit(":", 1)
    # More connections than descriptors: those the gateway cannot take wait in the listen queue.
    waiting = [socket.create_connection((host, int(port)), timeout=10) for _ in range(100)]
    time.sleep(1)
    before = cpu_seconds(gateway.process.pid)
    time.sleep(2)
    spent = cpu_seconds(gateway.process.pid) - before
    assert spent < 0.4, f"{spent:.2f} s of CPU in 2 s with no descriptor left"
    assert "Too many open files" in gateway.stderr()
    for each in waiting:
        each.close()

    async def body():
        # Once the others have gone, a newcomer is served.
        client = await Client.connect(gateway.api, open_timeout=20)
        assert (await client.call("readers.list"))[0]["name"] == "front"
        await client.close()

    run(body())


def node_peer(gateway, *args: str) -> subprocess.Popen:
    """ws_peer.js on Node's `ws` (Debian's node-ws), connected: its next line is the close it saw."""
    environment = dict(os.environ)
    environment["NODE_PATH"] = os.pathsep.join(filter(None, [environment.get("NODE_PATH"), "/usr/share/nodejs"]))
    peer = subprocess.Popen(["node", os.path.join(os.path.dirname(__file__), "ws_peer.js"), gateway.api, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    line = peer.stdout.readline()
    assert json.loads(line or "{}").get("open"), peer.stderr.read()
    return peer


def closed_with(peer: subprocess.Popen) -> int:
    line = peer.stdout.readline()
    peer.wait(timeout=10)
    return json.loads(line or "{}").get("code")


def test_stopping_closes_every_websocket_going_away(reader):
    sim, gateway = reader
    silent = raw_websocket(gateway)
    node = node_peer(gateway, "wait")

    async def body():
        clients = [await Client.connect(gateway.api) for _ in range(3)]
        await clients[0].ready()
        started = time.monotonic()
        gateway.process.terminate()
        for client in clients:
            await asyncio.wait_for(client.socket.wait_closed(), 10)
            assert client.socket.close_code == 1001, client.socket.close_code
        return started

    started = run(body())
    assert closed_with(node) == 1001
    # A client that never answers the close holds the stop up no more than a moment.
    assert gateway.wait(10) == 0
    assert time.monotonic() - started < 8
    silent.close()


def test_a_message_above_the_bound_is_closed_with_1009_that_reaches_the_client(reader):
    sim, gateway = reader
    # Node's `ws` goes on sending its message when the close comes: a reset would lose the close frame.
    for _ in range(5):
        assert closed_with(node_peer(gateway, "big", str(2 * 1024 * 1024))) == 1009
    # Python's websockets, and after all of them the gateway serves.

    async def body():
        client = await Client.connect(gateway.api)
        await client.socket.send("[" + " " * (3 * 1024 * 1024) + "]")
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await client.answer()
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009
        client = await Client.connect(gateway.api)
        assert (await client.call("readers.list"))[0]["name"] == "front"
        await client.close()

    run(body())
