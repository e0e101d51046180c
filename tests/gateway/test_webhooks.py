"""Webhooks against real receivers: a local HTTPS one with a test CA's certificate that checks each signature, and
receivers that hang, refuse, redirect, fail, close mid-answer or show an untrusted certificate, beside it."""

import json
import os
import signal
import time

import pytest
from conftest import Client, run
from webhook_receiver import RawReceiver, Receiver, make_certificates, refused_url

SECRET = b"kitchen-door-webhook-secret"


def secret_file(folder, text: bytes = SECRET, mode: int = 0o600):
    path = folder / f"secret-{time.monotonic_ns()}"
    path.write_bytes(text + b"\n")
    os.chmod(path, mode)
    return path


def config(folder, sim, hooks: list, poll_ms: int = 50):
    path = folder / f"gateway-{time.monotonic_ns()}.json"
    path.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": [{"name": "door", "port": sim.port}],
                                "poll_ms": poll_ms, "webhooks": hooks}))
    return str(path)


def test_a_signed_event_reaches_an_https_receiver_through_the_configured_ca(start_sim, start_gateway, tmp_path):
    ca, cert, key = make_certificates(tmp_path)
    good = Receiver(SECRET, cert, key)
    try:
        sim = start_sim("--card", "1k", "--uid", "11223344")
        gateway = start_gateway("--config", config(tmp_path, sim, [
            {"url": good.url, "events": ["card.arrived"], "secret_file": str(secret_file(tmp_path)),
             "ca_file": str(ca)}]))
        for _ in range(2):
            sim.take_card()
            time.sleep(0.3)
            sim.give_card()
            time.sleep(0.3)
        # The card in the field at the start may come before the webhooks follow the hub: two at least.
        deliveries = good.wait(2)
        for headers, body, valid, _ in deliveries:
            assert valid, "the body's HMAC-SHA256 with the secret"
            assert headers["Content-Type"] == "application/json"
            assert abs(int(headers["X-Quelt-Timestamp"]) - time.time()) < 120
            event = json.loads(body)
            assert event["method"] == "card.arrived", "only the events the hook takes"
            assert event["params"]["uid"] == "11223344" and event["params"]["reader"] == "door"
        assert len({headers["X-Quelt-Delivery"] for headers, _, _, _ in deliveries}) == 2
        assert SECRET.decode() not in gateway.stderr()
    finally:
        good.stop()


# Each faulty receiver, and what it must see: the gateway goes on delivering to the good receiver beside it and
# answering card calls all the while.
FAULTS = [
    # (name, make the receiver, what it saw at the end: a check on it)
    ("hangs", lambda folder: RawReceiver(None), lambda r: r.connections >= 1),
    ("refuses", lambda folder: None, None),
    ("redirects, not followed", lambda folder: RawReceiver(
        b"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n\r\n"),
     # Not followed and not tried again: one connection for each event (six, and the card of the start).
     lambda r: r.connections in (6, 7)),
    ("answers 500", lambda folder: RawReceiver(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
     # Tried again, the same delivery id each time.
     lambda r: r.connections > 2 and len({line for req in r.requests for line in req.split(b"\r\n")
                                          if line.startswith(b"X-Quelt-Delivery")}) < r.connections),
    ("closes mid-answer", lambda folder: RawReceiver(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"),
     lambda r: r.connections > 2),
]


@pytest.mark.parametrize("name,make,check", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_faulty_receiver_stalls_neither_other_webhooks_nor_readers(start_sim, start_gateway, tmp_path, name, make,
                                                                     check):
    good = Receiver(SECRET)
    faulty = make(tmp_path)
    try:
        sim = start_sim("--card", "1k")
        secret = str(secret_file(tmp_path))
        gateway = start_gateway("--config", config(tmp_path, sim, [
            {"url": faulty.url if faulty else refused_url(), "events": ["card.arrived", "card.left"],
             "secret_file": secret},
            {"url": good.url, "events": ["card.arrived", "card.left"], "secret_file": secret}]))

        async def body():
            client = await Client.connect(gateway.api)
            await client.ready()
            for _ in range(3):
                sim.take_card()
                await client.next("card.left")
                sim.give_card()
                await client.next("card.arrived")
                started = time.monotonic()
                await client.call("card.scan", reader="door")
                # Generous for a loaded machine; a held reader would take the receiver's 10 s.
                assert time.monotonic() - started < 5, "a card call waits on no receiver"
            await client.close()

        run(body())
        # The card of the start may come before the hooks follow the hub: the events from the first card.left.
        deadline = time.monotonic() + 30
        while True:
            events = [e["method"] for e in good.events()]
            events = events[events.index("card.left"):] if "card.left" in events else []
            if len(events) >= 6 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert events == ["card.left", "card.arrived"] * 3
        logged = "webhook " + (faulty.url if faulty else "http://127.0.0.1:")
        deadline = time.monotonic() + 30
        while not ((check is None or check(faulty)) and logged in gateway.stderr()) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert check is None or check(faulty), name
        assert logged in gateway.stderr(), "the failure is logged"
        assert SECRET.decode() not in gateway.stderr()
        started = time.monotonic()
        assert gateway.stop() == 0
        assert time.monotonic() - started < 10, "a try under way does not hold the stop"
    finally:
        good.stop()
        if faulty:
            faulty.stop()


def test_an_untrusted_certificate_is_never_posted_to(start_sim, start_gateway, tmp_path):
    _, cert, key = make_certificates(tmp_path)
    receiver = Receiver(SECRET, cert, key)
    try:
        sim = start_sim("--card", "1k")
        gateway = start_gateway("--config", config(tmp_path, sim, [
            {"url": receiver.url, "events": ["card.arrived"], "secret_file": str(secret_file(tmp_path))}]))
        sim.take_card()
        time.sleep(0.3)
        sim.give_card()
        deadline = time.monotonic() + 20
        while "TLS handshake failed" not in gateway.stderr() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert "TLS handshake failed" in gateway.stderr() and "certificate verify failed" in gateway.stderr()
        assert receiver.deliveries == []
    finally:
        receiver.stop()


def test_a_full_queue_drops_and_counts_rather_than_hold_the_reader(start_sim, start_gateway, tmp_path):
    hanging = RawReceiver(None)
    try:
        sim = start_sim("--card", "1k")
        gateway = start_gateway("--config", config(tmp_path, sim, [
            {"url": hanging.url, "events": ["card.arrived", "card.left"], "secret_file": str(secret_file(tmp_path)),
             "queue": 2}]))

        async def body():
            client = await Client.connect(gateway.api)
            await client.ready()
            for _ in range(3):
                sim.take_card()
                await client.next("card.left")
                sim.give_card()
                await client.next("card.arrived")
            await client.close()

        run(body())
        assert "its queue is full (2 events): events are dropped" in gateway.stderr()
        assert gateway.stderr().count("its queue is full") == 1, "once until it drains, not once an event"
    finally:
        hanging.stop()


@pytest.mark.parametrize("hook,mode,reason", [
    ({"url": "http://hooks.example/in"}, 0o600, "plain http only to this machine"),
    ({"url": "https://user:pw@hooks.example/in"}, 0o600, "no user or password in the URL"),
    ({"url": "https://hooks.example/in", "events": ["card.dump"]}, 0o600, "unknown event"),
    ({"url": "https://hooks.example/in"}, 0o644, "too open"),
    ({"url": "https://hooks.example/in", "queue": 0}, 0o600, "a queue of 1 to 100000"),
], ids=["plain-http-abroad", "credentials-in-url", "unknown-event", "secret-open-to-others", "no-queue"])
def test_a_webhook_that_cannot_be_used_safely_is_refused_at_start(start_sim, start_gateway, tmp_path, hook, mode,
                                                                  reason):
    sim = start_sim("--card", "1k")
    hook = {"secret_file": str(secret_file(tmp_path, mode=mode)), **hook}
    gateway = start_gateway("--config", config(tmp_path, sim, [hook]), expect_start=False)
    assert gateway.wait() == 2
    assert reason in gateway.stderr()
    assert SECRET.decode() not in gateway.stderr()


def test_a_reload_applies_changed_webhooks_and_a_secret_rewritten_in_place(start_sim, start_gateway, tmp_path):
    first, second = Receiver(SECRET), Receiver(b"the-second-secret")
    try:
        sim = start_sim("--card", "1k")
        secret = secret_file(tmp_path)
        path = config(tmp_path, sim, [{"url": first.url, "events": ["card.left"], "secret_file": str(secret)}])
        gateway = start_gateway("--config", path)

        def reload_with(hooks: list, times: int) -> None:
            settings = json.loads(open(path).read())
            settings["webhooks"] = hooks
            with open(path, "w") as file:
                file.write(json.dumps(settings))
            gateway.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 20
            while gateway.stderr().count("webhooks restarted") < times and time.monotonic() < deadline:
                time.sleep(0.05)
            assert gateway.stderr().count("webhooks restarted") == times, gateway.stderr()

        def card_left() -> None:
            sim.take_card()
            time.sleep(0.3)
            sim.give_card()

        deadline = time.monotonic() + 20
        while "serving 1 reader" not in gateway.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)  # the first poll has seen the card
        card_left()
        assert first.wait(1)[0][2], "signed with the first secret"
        # Another receiver: the events go there, and no longer to the first.
        other = secret_file(tmp_path, b"the-second-secret")
        reload_with([{"url": second.url, "events": ["card.left"], "secret_file": str(other)}], 1)
        card_left()
        assert second.wait(1)[0][2], "signed with the second receiver's secret"
        # The same settings, its secret rewritten in the same file: the new secret signs.
        other.write_bytes(b"a-rotated-secret\n")
        second.secret = b"a-rotated-secret"
        reload_with([{"url": second.url, "events": ["card.left"], "secret_file": str(other)}], 2)
        card_left()
        assert second.wait(2)[1][2], "signed with the rotated secret"
        # A reload that changes neither leaves them running as they are.
        gateway.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 20
        while gateway.stderr().count("configuration reloaded") < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gateway.stderr().count("configuration reloaded") == 3
        assert gateway.stderr().count("webhooks restarted") == 2
        time.sleep(0.5)
        assert len(first.deliveries) == 1, "nothing more to the receiver configured no longer"
        for text in (SECRET, b"the-second-secret", b"a-rotated-secret"):
            assert text.decode() not in gateway.stderr()
    finally:
        first.stop()
        second.stop()
