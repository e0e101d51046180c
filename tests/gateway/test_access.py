"""Who may talk to the gateway: Host and Origin checks, the token, the bind rule, the message bound, and a
client that does not read."""

import asyncio
import base64
import http.client
import json
import os
import socket
import ssl
import struct
import subprocess
import time

import pytest
import websockets

from conftest import Client, run


def http_get(gateway, path: str = "/", host: str = None):
    connection = http.client.HTTPConnection(gateway.host, timeout=10)
    connection.request("GET", path, headers={"Host": gateway.host if host is None else host})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, dict(response.getheaders()), body


async def refused_with(url: str, **options) -> int:
    """The HTTP status a WebSocket upgrade is refused with; 101 if it was accepted."""
    try:
        async with websockets.connect(url, **options):
            return 101
    except websockets.InvalidStatusCode as error:
        return error.status_code


def port_of(gateway) -> int:
    return int(gateway.host.rsplit(":", 1)[1])


def test_host_names(reader, start_gateway, start_sim):
    sim, gateway = reader
    port = port_of(gateway)
    # (Host header, status of a page request)
    for host, status in [(gateway.host, 200), (f"localhost:{port}", 200), ("LOCALHOST", 200),
                         (f"app.localhost:{port}", 200), (f"127.1.2.3:{port}", 200), (f"[::1]:{port}", 200),
                         (f"evil.example:{port}", 403), ("127.0.0.1.evil.example", 403), ("", 403),
                         (f"localhost.evil.example:{port}", 403), ("[::1", 403)]:
        assert http_get(gateway, host=host)[0] == status, host

    async def body():
        # DNS rebinding: a name that resolves to the loopback address is refused for the WebSocket too.
        assert await refused_with(f"ws://rebind.example:{port}/api", host="127.0.0.1", port=port) == 403
        assert await refused_with(f"ws://localhost:{port}/api") == 101

    run(body())
    named = start_gateway("--reader", f"front={sim.port}", "--server-name", "gate.example")
    assert http_get(named, host=f"GATE.example:{port_of(named)}")[0] == 200
    assert http_get(named, host="other.example")[0] == 403


def raw_status(gateway, request: str) -> int:
    """The status line's code of the answer to a request sent as it is written."""
    with socket.create_connection(("127.0.0.1", port_of(gateway)), timeout=10) as connection:
        connection.sendall(request.replace("\n", "\r\n").encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = connection.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ", 2)[1])


def test_a_host_or_origin_given_twice_is_refused(reader):
    sim, gateway = reader
    good, evil = gateway.host, "evil.example"
    upgrade = ("Upgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n"
               "Sec-WebSocket-Version: 13\n")
    # (request, status): whichever of two fields comes first, the request is refused.
    cases = [
        (f"GET / HTTP/1.1\nHost: {good}\n\n", 200),
        (f"GET / HTTP/1.1\nHost: {good}\nHost: {evil}\n\n", 400),
        (f"GET / HTTP/1.1\nHost: {evil}\nHost: {good}\n\n", 400),
        (f"GET / HTTP/1.1\nHost: {good}\nHost: {good}\n\n", 400),
        ("GET / HTTP/1.1\n\n", 400),
        (f"GET /api HTTP/1.1\nHost: {good}\n{upgrade}Origin: http://{good}\n\n", 101),
        (f"GET /api HTTP/1.1\nHost: {good}\n{upgrade}Origin: http://{good}\nOrigin: https://{evil}\n\n", 400),
        (f"GET /api HTTP/1.1\nHost: {good}\n{upgrade}Origin: https://{evil}\nOrigin: http://{good}\n\n", 400),
        (f"GET /api HTTP/1.1\nHost: {good}\nHost: {evil}\n{upgrade}\n", 400),
    ]
    for request, status in cases:
        assert raw_status(gateway, request) == status, request


def test_page_headers_and_paths(reader):
    sim, gateway = reader
    status, headers, body = http_get(gateway, "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html") and body
    assert "'self'" in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert http_get(gateway, "/index.html?x=1")[2] == body
    assert http_get(gateway, "/favicon.svg")[0] == 200
    for path, status in [("/no-such-file", 404), ("/../CMakeLists.txt", 404), ("/api", 426)]:
        assert http_get(gateway, path)[0] == status, path


def test_origins(start_sim, start_gateway):
    sim = start_sim()
    gateway = start_gateway("--reader", f"front={sim.port}", "--allow-origin", "https://app.example")

    async def body():
        for origin, status in [(None, 101), (f"http://{gateway.host}", 101), ("https://app.example", 101),
                               ("HTTPS://APP.EXAMPLE", 101), ("https://evil.example", 403),
                               (f"https://{gateway.host}", 403), ("http://app.example", 403), ("null", 403)]:
            assert await refused_with(gateway.api, origin=origin) == status, origin

    run(body())


def test_token(start_sim, start_gateway, tmp_path):
    sim = start_sim()
    token = "s3cret-token+/=value"
    (tmp_path / "token").write_text(token + "\n")
    (tmp_path / "token").chmod(0o600)
    gateway = start_gateway("--reader", f"front={sim.port}", "--token-file", str(tmp_path / "token"))
    bearer = "quelt.bearer." + base64.urlsafe_b64encode(token.encode()).decode().rstrip("=")
    wrong = "quelt.bearer." + base64.urlsafe_b64encode(b"s3cret-token+/=valuf").decode().rstrip("=")

    async def body():
        assert await refused_with(gateway.api) == 401
        assert await refused_with(gateway.api, extra_headers={"Authorization": "Bearer nope"}) == 401
        assert await refused_with(gateway.api, extra_headers={"Authorization": f"Bearer {token}x"}) == 401
        assert await refused_with(gateway.api, subprotocols=["quelt", wrong]) == 401
        assert await refused_with(gateway.api, extra_headers={"Authorization": f"Bearer {token}"}) == 101
        # A browser: the token in a subprotocol, and the server picks "quelt", never the one with the token.
        client = await Client.connect(gateway.api, subprotocols=["quelt", bearer], origin=f"http://{gateway.host}")
        assert client.socket.subprotocol == "quelt"
        assert (await client.call("readers.list"))[0]["name"] == "front"
        await client.close()

    run(body())
    assert http_get(gateway)[0] == 200  # the page itself holds no secret
    assert token not in gateway.stderr()


def test_secret_files_are_read_bounded_and_only_when_nobody_else_may_read_them(start_sim, start_gateway, tmp_path):
    sim = start_sim()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    os.mkfifo(tmp_path / "fifo", 0o600)

    def private(name, mode=0o600, text="t0ken\n"):
        path = tmp_path / name
        path.write_text(text)
        path.chmod(mode)
        return str(path)

    tls = ["--tls-cert", str(tmp_path / "cert.pem"), "--tls-key"]
    cases = [
        (["--token-file", str(tmp_path / "fifo")], "the token file: " + str(tmp_path / "fifo") + ": not a regular file"),
        (["--token-file", "/dev/zero"], "the token file: /dev/zero: not a regular file; a token file is read from one"),
        (["--token-file", private("big", text="t" * 70000)], "larger than 65536 bytes"),
        (["--token-file", private("open", 0o644)],
         f"permissions 0644 for '{tmp_path / 'open'}' are too open: a token file must not be open to group or others"),
        (["--token-file", private("group", 0o640)], "permissions 0640 for"),
        (tls + [private("key-open.pem", 0o644, (tmp_path / "key.pem").read_text())],
         "--tls-key: permissions 0644 for"),
        (tls + [str(tmp_path / "fifo")], "--tls-key: " + str(tmp_path / "fifo") + ": not a regular file"),
        (["--tls-cert", "/dev/zero", "--tls-key", str(tmp_path / "key.pem")], "--tls-cert: /dev/zero: not a regular"),
    ]
    for args, message in cases:
        started = time.monotonic()
        refused = start_gateway("--reader", f"front={sim.port}", *args, expect_start=False)
        assert refused.wait(timeout=20) == 2, (args, refused.stderr())
        assert message in refused.stderr(), (args, refused.stderr())
        assert time.monotonic() - started < 10, f"{args}: refused at once, not after reading"
    # The key openssl writes (0600) and a private token are taken.
    gateway = start_gateway("--reader", f"front={sim.port}", "--token-file", private("token"),
                            *tls, str(tmp_path / "key.pem"))
    assert gateway.url.startswith("https://")
    gateway.stop()

    # An access ACL that grants the gateway's own user, as systemd's credentials do, shows as group bits (the
    # ACL's mask): taken; one that grants another user is not.
    def acl(user):
        entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 4, user), (0x04, 0, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
                   (0x20, 0, 0xFFFFFFFF)]
        return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)

    mine, other = private("acl-mine"), private("acl-other")
    try:
        os.setxattr(mine, "system.posix_acl_access", acl(os.geteuid()))
        os.setxattr(other, "system.posix_acl_access", acl(os.geteuid() + 4321))
    except OSError:
        return  # a file system without ACLs has nothing more to show
    assert os.stat(mine).st_mode & 0o777 == 0o640
    refused = start_gateway("--reader", f"front={sim.port}", "--token-file", other, expect_start=False)
    assert refused.wait(timeout=20) == 2 and "permissions 0640 for" in refused.stderr(), refused.stderr()
    assert start_gateway("--reader", f"front={sim.port}", "--token-file", mine).url


def test_beyond_loopback_needs_a_token_and_tls(start_sim, start_gateway, tmp_path):
    sim = start_sim()
    (tmp_path / "token").write_text("t0ken\n")
    (tmp_path / "token").chmod(0o600)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    tls = ["--tls-cert", str(tmp_path / "cert.pem"), "--tls-key", str(tmp_path / "key.pem")]
    token = ["--token-file", str(tmp_path / "token")]
    for extra in ([], token, tls):
        refused = start_gateway("--listen", "0.0.0.0:0", "--reader", f"front={sim.port}", *extra,
                                expect_start=False)
        assert refused.wait() == 2
        assert "token file" in refused.stderr() and "TLS" in refused.stderr()
    # A configuration file is held to the same rule.
    config = tmp_path / "gateway.json"
    config.write_text(json.dumps({"listen": "[::]:0", "readers": [{"name": "front", "port": sim.port}]}))
    refused = start_gateway("--config", str(config), expect_start=False)
    assert refused.wait() == 2 and "refusing to listen" in refused.stderr()
    # A configuration nested past the JSON bound is refused as such.
    config.write_text('{"listen": "127.0.0.1:0", "readers": ' + "[" * 100_000 + "]" * 100_000 + "}")
    refused = start_gateway("--config", str(config), expect_start=False)
    assert refused.wait() == 2 and "nested deeper than 32" in refused.stderr()

    gateway = start_gateway("--listen", "0.0.0.0:0", "--reader", f"front={sim.port}", *token, *tls)
    assert gateway.url.startswith("https://")
    context = ssl.create_default_context(cafile=str(tmp_path / "cert.pem"))
    port = port_of(gateway)

    async def body():
        client = await Client.connect(f"wss://localhost:{port}/api", ssl=context,
                                      extra_headers={"Authorization": "Bearer t0ken"})
        assert (await client.call("readers.list"))[0]["name"] == "front"
        await client.close()
        assert await refused_with(f"wss://localhost:{port}/api", ssl=context) == 401

    run(body())


def test_message_size_bound(reader):
    sim, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        # Just below the bound: an ordinary (if large) request, answered.
        padding = "x" * (1024 * 1024 - 200)
        big = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "readers.list", "pad": padding})
        assert len(big) <= 1024 * 1024
        await client.socket.send(big)
        assert (await client.answer())["id"] == 1
        await client.socket.send("[" + " " * (1024 * 1024) + "]")
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await client.answer()
        assert closed.value.rcvd.code == 1009

    run(body())


def masked_text_frame(payload: bytes) -> bytes:
    mask = os.urandom(4)
    header = bytes([0x81, 0x80 | len(payload)]) if len(payload) < 126 else \
        bytes([0x81, 0x80 | 126]) + len(payload).to_bytes(2, "big")
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def test_a_client_that_does_not_read_is_dropped_and_holds_nobody_up(reader):
    sim, gateway = reader
    host, port = gateway.host.rsplit(":", 1)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    stuck.sendall(f"GET /api HTTP/1.1\r\nHost: {gateway.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    assert stuck.recv(4096).startswith(b"HTTP/1.1 101")
    # Each answer (an unknown method's error, which names it) is some 1 KB: far more than the sockets' buffers hold.
    request = masked_text_frame(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "m" * 1000}).encode())

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        # The stuck client asks for far more than it reads; the other one goes on as if it were not there.
        stuck.setblocking(False)
        flood = memoryview(request * 20000)
        deadline = time.monotonic() + 20
        while flood and time.monotonic() < deadline:
            try:
                flood = flood[stuck.send(flood):]
            except BlockingIOError:
                await asyncio.sleep(0.001)
            except (BrokenPipeError, ConnectionResetError):
                break
        started = time.monotonic()
        sim.take_card()
        await client.next("card.left", timeout=2)
        sim.give_card()
        await client.next("card.arrived", timeout=2)
        assert time.monotonic() - started < 2
        assert (await client.call("card.scan", reader="front"))["uid"] == "DEADBEEF"
        await client.close()

    run(body())
    # Dropped: what the server had sent runs out, and the connection ends.
    stuck.setblocking(True)
    stuck.settimeout(10)
    try:
        while stuck.recv(65536):
            pass
    except ConnectionResetError:
        pass
    stuck.close()
