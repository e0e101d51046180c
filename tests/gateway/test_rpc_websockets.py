"""An rpc-websockets client (the npm package, pinned by rpc_websockets_peer/package-lock.json and installed by the
set-up test; QUELT_RPC_WEBSOCKETS_PEER names where) subscribes to card.arrived on the gateway and receives it,
while a client that chose no events still gets every one."""

import asyncio
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import Client, run

PEER = os.environ.get("QUELT_RPC_WEBSOCKETS_PEER")
SCRIPT = Path(__file__).resolve().parent / "rpc_websockets_peer" / "peer.js"


class Peer:
    def __init__(self, url: str):
        environment = dict(os.environ, NODE_PATH=str(Path(PEER) / "node_modules"))
        self.process = subprocess.Popen(["node", str(SCRIPT), url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=environment)

    async def line(self, timeout: float = 30) -> dict:
        text = await asyncio.wait_for(asyncio.to_thread(self.process.stdout.readline), timeout)
        assert text, self.process.stderr.read()
        return json.loads(text)

    def send(self, command: str) -> None:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.send("quit")
            self.process.wait(timeout=20)


@pytest.mark.skipif(not PEER, reason="QUELT_RPC_WEBSOCKETS_PEER names no installed rpc-websockets peer")
def test_an_rpc_websockets_client_subscribes_to_arrivals_and_gets_them_alone(reader):
    sim, gateway = reader
    peer = Peer(gateway.api)

    async def body():
        plain = await Client.connect(gateway.api)
        await plain.ready()
        assert await peer.line() == {"subscribed": {"card.arrived": "ok"}}

        async def swap_card():
            """The card taken out and put back: the plain client sees both events."""
            sim.take_card()
            assert (await plain.next("card.left"))["uid"] == "DEADBEEF"
            sim.give_card()
            assert (await plain.next("card.arrived"))["uid"] == "DEADBEEF"

        # Subscribed to arrivals alone: the arrival comes, the departure before it does not.
        await swap_card()
        arrived = await peer.line()
        assert arrived["event"] == "card.arrived" and arrived["params"]["uid"] == "DEADBEEF", arrived
        peer.send("call")
        assert "called" in await peer.line()

        # Unsubscribed: nothing comes, up to the answer of a call made after both events went to the plain one.
        peer.send("off")
        assert await peer.line() == {"unsubscribed": {"card.arrived": "ok"}}
        await swap_card()
        peer.send("call")
        called = await peer.line()
        assert called["called"][0]["card"]["uid"] == "DEADBEEF", called
        await plain.close()

    try:
        run(body(), timeout=120)
    finally:
        peer.stop()
