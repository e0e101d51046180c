"""The gateway as a service an operator runs: its log lines and their reasons, /healthz and /metrics, a reload
on SIGHUP, and systemd's readiness and watchdog through a stand-in notify socket."""

import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest
import websockets
from conftest import Client, run
from webhook_receiver import Receiver, refused_url

PROMTOOL = shutil.which("promtool")
EXAMPLE = Path(__file__).resolve().parents[2] / "packaging" / "examples" / "gateway.json"


def get(gateway, path: str, host: str = None, headers: dict = None):
    """(status, content type, body) of a GET on the gateway."""
    address, port = gateway.host.rsplit(":", 1)
    connection = http.client.HTTPConnection(address, int(port), timeout=20)
    connection.request("GET", path, headers={"Host": host or gateway.host, **(headers or {})})
    response = connection.getresponse()
    result = response.status, response.getheader("Content-Type"), response.read().decode()
    connection.close()
    return result


def wait_for(predicate, what: str, timeout: float = 20):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)


def log_lines(gateway, word: str) -> list:
    return [line for line in gateway.stderr().splitlines() if word in line]


def unprivileged():
    """A command prefix that makes root subject to file modes (no capability to override them); none for a user."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def test_a_reader_that_cannot_be_opened_is_logged_with_the_reason_and_scan_answers_it(start_sim, start_gateway,
                                                                                      tmp_path, monkeypatch):
    sim = start_sim("--card", "1k")
    pty = os.path.realpath(sim.port)
    os.chmod(pty, 0)
    try:
        import conftest
        gateway_binary = conftest.QUELT_GATEWAY
        # Run without the power to open a device whatever its mode, as the service's own user would be.
        wrapper = tmp_path / "gateway-unprivileged"
        wrapper.write_text("#!/bin/sh\nexec " + " ".join(unprivileged()) + f" {gateway_binary} \"$@\"\n")
        wrapper.chmod(0o755)
        monkeypatch.setattr(conftest, "QUELT_GATEWAY", str(wrapper))
        gateway = start_gateway("--reader", f"locked={pty}", "--reader", f"missing={tmp_path / 'ttyUSB7'}",
                                "--poll-ms", "50")
        cases = [  # reader, the reason, what to do
            ("locked", f"permission denied: {pty} belongs to group", "join"),
            ("missing", f"open {tmp_path / 'ttyUSB7'}: No such file or directory", "plugged in"),
        ]

        async def scan():
            client = await Client.connect(gateway.api)
            answers = {name: await client.request("card.scan", {"reader": name}) for name, _, _ in cases}
            await client.close()
            return answers

        answers = run(scan())
        for name, reason, advice in cases:
            lines = log_lines(gateway, f"reader {name} ")
            assert len(lines) == 1 and "warning" in lines[0] and reason in lines[0] and advice in lines[0], lines
            assert reason in answers[name]["error"]["data"]["cause"], answers[name]
        # The permission given, the reader comes back: one line says so.
        os.chmod(pty, 0o600)
        wait_for(lambda: log_lines(gateway, "reader locked (") and "back online" in gateway.stderr(),
                 gateway.stderr)
        time.sleep(0.5)
        assert len(log_lines(gateway, "reader locked ")) == 2, gateway.stderr()
        assert len(log_lines(gateway, "reader missing ")) == 1, gateway.stderr()
    finally:
        os.chmod(pty, 0o600)


def test_json_logs_hold_each_event_and_never_a_key_or_the_token(start_sim, start_gateway, tmp_path):
    sim = start_sim("--card", "1k")
    token = "tok-3f9a7c1e55d2"
    (tmp_path / "token").write_text(token + "\n")
    (tmp_path / "token").chmod(0o600)
    config = tmp_path / "gateway.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:0", "readers": [{"name": "front", "port": sim.port}],
                                  "token_file": str(tmp_path / "token"), "poll_ms": 50}))
    gateway = start_gateway("--config", str(config), "--log-format", "json")
    key = "A0A1A2A3A4A5"

    async def use():
        client = await Client.connect(gateway.api, extra_headers={"Authorization": f"Bearer {token}"})
        await client.ready()
        response = await client.request("card.read", {"reader": "front", "block": 4, "key": key})
        assert "result" in response or "error" in response, response
        await client.close()
        # Refused five times from one address: one line.
        for _ in range(5):
            with pytest.raises(websockets.exceptions.InvalidStatusCode):
                await websockets.connect(gateway.api, extra_headers={"Authorization": f"Bearer {token}x"})

    run(use())
    gateway.process.send_signal(signal.SIGHUP)
    wait_for(lambda: '"reload"' in gateway.stderr(), gateway.stderr)
    assert gateway.stop() == 0
    records = [json.loads(line) for line in gateway.stderr().splitlines()]
    events = [record["event"] for record in records]
    assert {record["level"] for record in records} <= {"info", "warning", "error"}
    for event in ("reader.online", "start", "reload", "stop", "stopped"):
        assert events.count(event) == 1, events
    assert events.count("client.refused") == 1, events
    start = records[events.index("start")]
    assert start["readers"] == 1 and start["listen"] == gateway.url and "quelt-gateway" in start["version"]
    log = gateway.stderr()
    for secret in (token, key, key.lower()):
        assert secret not in log, secret


def test_healthz_names_what_is_not_well(start_sim, start_gateway, tmp_path):
    sim = start_sim("--card", "1k")
    gateway = start_gateway("--reader", f"front={sim.port}", "--reader", f"back={tmp_path / 'none'}",
                            "--poll-ms", "50")
    wait_for(lambda: log_lines(gateway, "reader back") and log_lines(gateway, "reader front"), gateway.stderr)
    absent = {"online": False, "error": f"open {tmp_path / 'none'}: No such file or directory"}
    cases = [  # path, status, readers in the body, "status" field
        ("/healthz", 503, {"front": {"online": True}, "back": absent}, "failing"),
        ("/healthz?reader=front", 200, {"front": {"online": True}}, "ok"),
        ("/healthz?reader=back", 503, {"back": absent}, "failing"),
    ]
    for path, status, readers, word in cases:
        code, kind, body = get(gateway, path)
        assert (code, kind) == (status, "application/json"), (path, code, body)
        assert json.loads(body) == {"status": word, "readers": readers, "mqtt": None}, (path, body)
    assert get(gateway, "/healthz?reader=nobody")[0] == 404
    # The Host rules hold here as everywhere.
    assert get(gateway, "/healthz", host="rebound.example")[0] == 403
    assert get(gateway, "/metrics", host="rebound.example:80")[0] == 403


@pytest.mark.skipif(PROMTOOL is None, reason="promtool (Debian's prometheus) is not installed")
def test_metrics_pass_promtool_and_count_calls_events_and_clients(start_sim, start_gateway, tmp_path, request):
    sim = start_sim("--card", "1k")
    token = "metrics-token-77"
    (tmp_path / "token").write_text(token)
    (tmp_path / "token").chmod(0o600)
    (tmp_path / "secret").write_text("metrics-hook-secret")
    (tmp_path / "secret").chmod(0o600)
    # Two webhooks: one a receiver that answers, one a port nobody listens on (tried again, so it queues).
    receiver = Receiver(b"metrics-hook-secret")
    request.addfinalizer(receiver.stop)
    refused = refused_url()
    hooks = [{"url": url, "events": ["card.left"], "secret_file": str(tmp_path / "secret")}
             for url in (receiver.url, refused)]
    (tmp_path / "gateway.json").write_text(json.dumps({
        "listen": "127.0.0.1:0", "readers": [{"name": 'fr"o\\nt', "port": sim.port}], "poll_ms": 50,
        "webhooks": hooks}))
    gateway = start_gateway("--config", str(tmp_path / "gateway.json"), "--token-file", str(tmp_path / "token"))
    bearer = {"Authorization": f"Bearer {token}"}
    assert get(gateway, "/metrics")[0] == 401

    def sample(text: str, line_start: str) -> float:
        values = [float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(line_start + " ")]
        assert len(values) == 1, (line_start, text)
        return values[0]

    async def use():
        client = await Client.connect(gateway.api, extra_headers=bearer)
        await client.ready()
        assert "result" in await client.request("card.scan", {"reader": 'fr"o\\nt'})
        assert "error" in await client.request("card.scan", {"reader": "nobody"})
        assert "error" in await client.request("made.up")
        time.sleep(0.2)  # past the time a rendered exposition is reused
        code, kind, text = get(gateway, "/metrics", headers=bearer)
        await client.close()
        return code, kind, text

    code, kind, text = run(use())
    assert code == 200 and kind == "text/plain; version=0.0.4; charset=utf-8"
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
    # promtool's lint speaks of style (a unit in a name, say) on stdout; a format error fails it.
    assert checked.returncode == 0, checked.stdout + checked.stderr
    label = 'reader="fr\\"o\\\\nt"'
    assert sample(text, f'quelt_gateway_calls_total{{method="card.scan",status="ok"}}') == 1
    assert sample(text, f'quelt_gateway_calls_total{{method="card.scan",status="-32602"}}') == 1
    assert sample(text, f'quelt_gateway_calls_total{{method="other",status="-32601"}}') == 1
    assert sample(text, f'quelt_gateway_call_duration_seconds_bucket{{method="card.scan",le="+Inf"}}') == 2
    assert sample(text, f'quelt_gateway_call_duration_seconds_count{{method="card.scan"}}') == 2
    assert sample(text, f"quelt_gateway_reader_online{{{label}}}") == 1
    assert sample(text, f'quelt_gateway_card_events_total{{{label},kind="arrived"}}') == 1
    assert sample(text, "quelt_gateway_websocket_clients") == 1
    # Every hook's samples are there, at 0, before its first event; the label has no query.
    good, bad = 'hook="127.0.0.1:%s/hook"' % receiver.url.split(":")[2].split("/")[0], \
        'hook="127.0.0.1:%s/hook"' % refused.split(":")[2].split("/")[0]
    for hook in (good, bad):
        for outcome in ("delivered", "failed", "retried", "dropped"):
            assert sample(text, f'quelt_gateway_webhook_deliveries_total{{{hook},outcome="{outcome}"}}') == 0
        assert sample(text, f"quelt_gateway_webhook_queue_length{{{hook}}}") == 0
    assert "from=quelt" not in text
    sim.take_card()
    wait_for(lambda: 'kind="left"' in get(gateway, "/metrics", headers=bearer)[2], lambda: "no card.left")
    receiver.wait(1)
    scraped = lambda: get(gateway, "/metrics", headers=bearer)[2]  # noqa: E731
    wait_for(lambda: sample(scraped(), f'quelt_gateway_webhook_deliveries_total{{{good},outcome="delivered"}}') == 1,
             lambda: "the delivery is not counted: " + scraped())
    wait_for(lambda: sample(scraped(), f'quelt_gateway_webhook_deliveries_total{{{bad},outcome="retried"}}') >= 1,
             lambda: "the refused hook's retry is not counted: " + scraped())
    text = scraped()
    assert sample(text, f"quelt_gateway_webhook_queue_length{{{bad}}}") == 1, "its event waits for the next try"
    assert sample(text, f"quelt_gateway_webhook_queue_length{{{good}}}") == 0
    assert sample(text, f'quelt_gateway_webhook_deliveries_total{{{bad},outcome="delivered"}}') == 0
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    wait_for(lambda: "quelt_gateway_websocket_clients 0" in get(gateway, "/metrics", headers=bearer)[2],
             lambda: "the client is still counted")


def write_config(path: Path, readers: dict, **more) -> None:
    path.write_text(json.dumps({"listen": "127.0.0.1:0", "poll_ms": 50,
                                "readers": [{"name": name, "port": port} for name, port in readers.items()],
                                **more}))


def test_sighup_adds_and_removes_readers_and_a_kept_readers_client_stays(start_sim, start_gateway, tmp_path):
    kept, removed, added = (start_sim("--card", "1k") for _ in range(3))
    config = tmp_path / "gateway.json"
    write_config(config, {"kept": kept.port, "removed": removed.port})
    gateway = start_gateway("--config", str(config))

    async def body():
        client = await Client.connect(gateway.api)
        assert [each["name"] for each in await client.ready()] == ["kept", "removed"]
        client.notifications.clear()
        write_config(config, {"kept": kept.port, "added": added.port}, allow_origins=["https://new.example"])
        gateway.process.send_signal(signal.SIGHUP)
        # The same connection hears the removal, the newcomer's card and the kept reader's events.
        assert (await client.next("reader.offline"))["reader"] == "removed"
        assert (await client.next("card.arrived"))["reader"] == "added"
        kept.take_card()
        assert (await client.next("card.left"))["reader"] == "kept"
        assert [each["name"] for each in await client.call("readers.list")] == ["kept", "added"]
        await client.close()
        # New connections meet the new origins.
        origin = await websockets.connect(gateway.api, origin="https://new.example")
        await origin.close()

    run(body())
    assert "started: added; stopped: removed" in gateway.stderr()
    # The kept reader's link was never closed: it came online once.
    assert len(log_lines(gateway, "reader kept ")) == 1, gateway.stderr()


@pytest.mark.parametrize("broken, reason", [
    ("{not json", "not JSON"),
    (json.dumps({"readers": []}), "no reader"),
    (json.dumps({"readers": [{"name": "a", "port": "/dev/null"}], "poll_ms": 0}), "poll period"),
])
def test_a_reload_that_fails_its_checks_keeps_the_running_configuration(start_sim, start_gateway, tmp_path,
                                                                        broken, reason):
    sim = start_sim("--card", "1k")
    config = tmp_path / "gateway.json"
    write_config(config, {"front": sim.port})
    gateway = start_gateway("--config", str(config))
    config.write_text(broken)
    gateway.process.send_signal(signal.SIGHUP)
    wait_for(lambda: "reload refused" in gateway.stderr(), gateway.stderr)
    line = log_lines(gateway, "reload refused")[0]
    assert "error" in line and reason in line, line

    async def still():
        client = await Client.connect(gateway.api)
        listed = await client.ready()
        await client.close()
        return listed

    assert [each["name"] for each in run(still())] == ["front"]
    assert gateway.process.poll() is None


def test_an_unreadable_configuration_says_why(start_gateway, tmp_path):
    locked = tmp_path / "locked.json"
    locked.write_text("{}")
    locked.chmod(0)
    import conftest
    cases = [(tmp_path / "absent.json", "No such file or directory"), (locked, "Permission denied")]
    for path, reason in cases:
        command = [*unprivileged(), conftest.QUELT_GATEWAY, "--config", str(path)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=30)
        assert done.returncode == 2 and reason in done.stderr and "error" in done.stderr, done.stderr


def test_the_installed_example_configuration_passes_the_gateways_check():
    import conftest
    done = subprocess.run([conftest.QUELT_GATEWAY, "--config", str(EXAMPLE), "--check"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0 and "passes its checks" in done.stdout, done.stdout + done.stderr


def test_readiness_reload_watchdog_and_stop_reach_the_notify_socket(start_sim, tmp_path):
    import conftest
    sim = start_sim("--card", "1k")
    path = tmp_path / "notify"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(str(path))
    listener.settimeout(20)
    (tmp_path / "credentials").mkdir()
    (tmp_path / "credentials" / "token").write_text("from-systemd\n")
    (tmp_path / "credentials" / "token").chmod(0o600)
    environment = {**os.environ, "NOTIFY_SOCKET": str(path), "WATCHDOG_USEC": "300000",
                   "CREDENTIALS_DIRECTORY": str(tmp_path / "credentials")}
    gateway = subprocess.Popen([conftest.QUELT_GATEWAY, "--listen", "127.0.0.1:0", "--reader",
                                f"front={sim.port}", "--reader", f"gone={tmp_path / 'none'}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True)
    try:
        def messages(until: str) -> list:
            seen = []
            while until not in seen:
                seen += listener.recv(4096).decode().split("\n")
            return seen

        url = gateway.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        seen = messages("READY=1")
        # Ready once every reader's port was tried: the one that cannot be opened is already known as such.
        assert any(m.startswith("STATUS=serving 2 readers") for m in seen), seen
        assert "WATCHDOG=1" in messages("WATCHDOG=1") and "WATCHDOG=1" in messages("WATCHDOG=1")
        gateway.send_signal(signal.SIGHUP)
        assert messages("RELOADING=1") and messages("READY=1")
        gateway.send_signal(signal.SIGTERM)
        assert messages("STOPPING=1")
        assert gateway.wait(timeout=60) == 0
        log = gateway.stderr.read()
        assert "reader gone" in log and "No such file or directory" in log and "token required" in log, log
        assert "from-systemd" not in log
    finally:
        if gateway.poll() is None:
            gateway.kill()
            gateway.wait()
        gateway.stdout.close()
        gateway.stderr.close()
        listener.close()


def test_a_client_cut_for_not_reading_is_counted_in_the_metrics(reader):
    import base64

    from test_access import masked_text_frame
    sim, gateway = reader
    host, port = gateway.host.rsplit(":", 1)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    stuck.sendall(f"GET /api HTTP/1.1\r\nHost: {gateway.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    assert stuck.recv(4096).startswith(b"HTTP/1.1 101")
    # Counted once the server has taken the handshake, which may be just after its answer reached us.
    wait_for(lambda: "quelt_gateway_websocket_clients 1" in get(gateway, "/metrics")[2],
             lambda: get(gateway, "/metrics")[2])
    # Each answer names the unknown method (some 1 KB): far more than the socket's buffers hold, never read.
    flood = memoryview(masked_text_frame(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "m" * 1000}).encode())
                       * 20000)
    stuck.setblocking(False)
    deadline = time.monotonic() + 30
    while flood and time.monotonic() < deadline:
        try:
            flood = flood[stuck.send(flood):]
        except BlockingIOError:
            time.sleep(0.001)
        except (BrokenPipeError, ConnectionResetError):
            break
    stuck.close()

    def dropped() -> float:
        text = get(gateway, "/metrics")[2]
        return float(next(line for line in text.splitlines()
                          if line.startswith("quelt_gateway_messages_dropped_total ")).split()[-1])

    wait_for(lambda: dropped() >= 1, lambda: get(gateway, "/metrics")[2])
    wait_for(lambda: "quelt_gateway_websocket_clients 0" in get(gateway, "/metrics")[2],
             lambda: get(gateway, "/metrics")[2])
    # The unknown method is counted as "other": a client cannot add a label of its own making.
    assert 'method="m' not in get(gateway, "/metrics")[2]
