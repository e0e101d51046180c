"""The OpenRPC document against the gateway: served the same by rpc.discover and at /api/openrpc.json, and its
params schemas refusing what the gateway refuses and allowing what it takes, method by method."""

import base64
import json

import pytest

from conftest import Client, run
from openrpc_document import DOCUMENT, PATH, Document
from test_access import http_get

KEY = "FFFFFFFFFFFF"
BLOCK = "00112233445566778899AABBCCDDEEFF"

# (method, params, refused by the gateway): each with reader "front" unless it says otherwise.
CASES = [
    ("rpc.discover", {}, False),
    ("rpc.discover", {"reader": "front"}, True),
    ("readers.list", {}, False),
    ("readers.list", {"reader": 5}, True),
    ("readers.list", {"readers": "front"}, True),
    ("card.scan", {}, False),
    ("card.scan", {"reader": None}, True),
    ("card.scan", {"reader": "front", "block": 4}, True),
    ("card.scan", ["front"], True),  # params by name alone
    ("card.read", {"block": 4, "count": 4, "key": "ffffffffffff", "key_type": "b"}, False),
    ("card.read", {"block": 255, "key": KEY, "key_type": "A"}, False),
    ("card.read", {"block": 256}, True),
    ("card.read", {"block": -1}, True),
    ("card.read", {"block": "4"}, True),
    ("card.read", {"block": 4, "count": 0}, True),
    ("card.read", {"block": 128, "count": 16}, True),
    ("card.read", {"block": 4, "key": "FFFFFFFFFFF"}, True),
    ("card.read", {"block": 4, "key": "FFFFFFFFFFFFFF"}, True),
    ("card.read", {"block": 4, "key": "GGGGGGGGGGGG"}, True),
    ("card.read", {"block": 4, "key_type": "C"}, True),
    ("card.read", {"block": 4, "key_type": "AB"}, True),
    ("card.read", {"count": 1}, True),
    ("card.write", {"block": 4, "data": BLOCK.lower()}, False),
    ("card.write", {"block": 4, "data": BLOCK * 2, "force": False, "block0": False}, False),
    ("card.write", {"block": 4, "data": BLOCK[:-1]}, True),
    ("card.write", {"block": 4, "data": BLOCK + "00"}, True),
    ("card.write", {"block": 4, "data": ""}, True),
    ("card.write", {"block": 128, "data": BLOCK * 16}, True),
    ("card.write", {"block": 0, "data": BLOCK}, True),
    ("card.write", {"block": 0, "data": BLOCK, "block0": False}, True),
    ("card.write", {"block": 4, "data": BLOCK, "block0": True}, True),
    ("card.write", {"block": 0, "data": BLOCK * 2, "block0": True}, True),
    ("card.write", {"block": 4, "data": BLOCK, "force": "yes"}, True),
    ("card.write", {"block": 4}, True),
    ("card.write", {"block": 4, "data": BLOCK, "uid": "DEADBEEF"}, False),
    ("card.write", {"block": 4, "data": BLOCK, "uid": "0102030405060708090A"}, True),  # 10 bytes
    ("card.write", {"block": 4, "data": BLOCK, "uid": "DEADBEEF00"}, True),
    ("card.write", {"block": 4, "data": BLOCK, "uid": "DEADBEEG"}, True),
    ("card.write", {"block": 4, "data": BLOCK, "uid": ""}, True),
    ("card.write", {"block": 4, "data": BLOCK, "uid": 3735928559}, True),
    ("card.value", {"block": 4, "operation": "restore"}, False),
    ("card.value", {"block": 4, "operation": "increment", "amount": 2147483647}, False),
    ("card.value", {"block": 4, "operation": "decrement", "amount": 0, "key": KEY}, False),
    ("card.value", {"block": 4, "operation": "increment"}, True),
    ("card.value", {"block": 4, "operation": "decrement", "amount": -1}, True),
    ("card.value", {"block": 4, "operation": "increment", "amount": 2147483648}, True),
    ("card.value", {"block": 4, "operation": "multiply", "amount": 2}, True),
    ("card.value", {"block": 4, "operation": "restore", "amount": -1}, True),
    ("card.value", {"block": 3, "operation": "restore"}, True),
    ("card.value", {"block": 143, "operation": "restore"}, True),
    ("card.value", {"block": 255, "operation": "restore"}, True),
    ("card.value", {"block": 4, "operation": "get", "uid": "deadbeef"}, False),
    ("card.value", {"block": 4, "operation": "set", "value": -2147483648}, False),
    ("card.value", {"block": 4, "operation": "set", "value": 2147483647, "uid": "04A1B2C3D4E5F6"}, False),
    ("card.value", {"block": 4, "operation": "set"}, True),
    ("card.value", {"block": 4, "operation": "set", "value": 2147483648}, True),
    ("card.value", {"block": 4, "operation": "set", "value": -2147483649}, True),
    ("card.value", {"block": 4, "operation": "set", "value": 1.5}, True),
    ("card.value", {"block": 4, "operation": "set", "value": "7"}, True),
    ("card.value", {"block": 4, "operation": "set", "value": 7, "amount": 1}, True),
    ("card.value", {"block": 0, "operation": "set", "value": 7}, True),
    ("card.value", {"block": 7, "operation": "set", "value": 7}, True),
    ("card.value", {"block": 4, "operation": "get", "amount": 1}, True),
    ("card.value", {"block": 4, "operation": "get", "value": 1}, True),
    ("card.value", {"block": 4, "operation": "increment", "amount": 1, "value": 1}, True),
    ("card.value", {"block": 4, "operation": "restore", "uid": "DEADBEE"}, True),
    ("card.dump", {"keys": [KEY, "a0a1a2a3a4a5"]}, False),
    ("card.dump", {"keys": []}, True),
    ("card.dump", {"keys": KEY}, True),
    ("card.dump", {"keys": [KEY, "XYZ"]}, True),
    ("card.dump", {"keys": [KEY] * 257}, True),
    ("card.keys", {"keys": [KEY], "dictionary": ["A0A1A2A3A4A5"], "both_keys": True}, False),
    ("card.keys", {"keys": [KEY]}, False),
    ("card.keys", {"dictionary": "/etc/keys.txt"}, True),
    ("card.keys", {"dictionary": []}, True),
    ("card.keys", {"keys": [KEY], "both_keys": 1}, True),
    ("card.restore", {"image": "dump", "dry_run": True, "trailers": True, "force": False, "block0": False,
                      "keys": [KEY]}, False),
    ("card.restore", {}, True),
    ("card.restore", {"image": "not a dump"}, True),
    ("card.restore", {"image": {}}, True),
    ("card.restore", {"image": "dump", "dry_run": "yes"}, True),
    ("card.restore", {"image": "dump", "sectors": [0, 15], "dry_run": True}, False),
    ("card.restore", {"image": "dump", "sectors": [], "dry_run": True}, True),
    ("card.restore", {"image": "dump", "sectors": [1, 1], "dry_run": True}, True),
    ("card.restore", {"image": "dump", "sectors": [40], "dry_run": True}, True),
    ("card.restore", {"image": "dump", "sectors": 1, "dry_run": True}, True),
    ("image.save", {"image": "dump", "format": "bin"}, False),
    ("image.save", {"image": "dump", "format": "mct"}, False),
    ("image.save", {"image": "dump", "format": "txt"}, True),
    ("image.save", {"image": "dump", "format": ".json"}, True),
    ("image.save", {"image": "dump"}, True),
    ("image.save", {"image": "dump", "format": "json", "reader": "front"}, True),
    ("image.load", {"data": "dump.bin", "name": "card.bin"}, False),
    ("image.load", {"data": "dump.bin", "name": "upload", "format": "mfd"}, False),
    ("image.load", {"data": "dump.bin"}, True),
    ("image.load", {"data": "dump.bin", "name": "card\n.bin"}, True),
    ("image.load", {"data": "not base64!", "format": "bin"}, True),
    ("image.load", {"data": "AAAA" * 90000, "format": "bin"}, True),
    ("image.load", {"data": "dump.bin", "format": "bin", "name": "n" * 256}, True),
    ("card.restore", {"image": "dump", "dry_run": True, "uid": "DEADBEEF"}, False),
    ("card.restore", {"image": "dump", "uid": None}, True),
    ("card.ndef.read", {}, False),
    ("card.ndef.read", {"keys": []}, True),
    ("card.ndef.write", {"message": ""}, False),
    ("card.ndef.write", {"records": [{"type": "uri", "uri": "https://example.com"}]}, False),
    ("card.ndef.write", {}, True),
    ("card.ndef.write", {"message": "D0", "records": []}, True),
    ("card.ndef.write", {"message": "D00"}, True),
    ("card.ndef.write", {"message": "ZZ"}, True),
    ("card.ndef.write", {"message": "00" * 65535}, True),
    ("card.ndef.write", {"records": "uri"}, True),
    ("card.ndef.write", {"records": ["uri"]}, True),
    ("card.ndef.write", {"records": [{"type": "bogus"}]}, True),
    ("card.ndef.write", {"records": [{"type": "empty"}] * 257}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": [1, 2, 15], "keys": [KEY], "take_used": True},
     False),
    ("card.ndef.format", {}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": [16]}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": [0]}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": [40]}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": [1, 1]}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "sectors": []}, True),
    ("card.ndef.format", {"key_b": "0123456789AB", "take_used": "no"}, True),
    ("card.ndef.erase", {}, False),
    ("card.ndef.erase", {"transport": True, "key_b": "0123456789AB"}, False),
    ("card.ndef.erase", {"transport": True}, True),
    ("card.ndef.erase", {"key_b": "0123456789"}, True),
    ("card.ndef.lock", {"key_b": "0123456789AB", "confirm": "read-only forever"}, False),
    ("card.ndef.lock", {"key_b": "0123456789AB"}, True),
    ("card.ndef.lock", {"key_b": "0123456789AB", "confirm": "Read-only forever"}, True),
    ("card.ndef.lock", {"key_b": "0123456789AB", "confirm": True}, True),
    ("card.ndef.lock", {"confirm": "read-only forever"}, True),
    # Another card's UID: refused with -32001 before anything is written, the card left as it is.
    ("card.ndef.lock", {"key_b": "0123456789AB", "confirm": "read-only forever", "uid": "01020304"}, False),
    ("card.ndef.format", {"key_b": "0123456789AB", "uid": "01020304"}, False),
    ("card.ndef.erase", {"uid": "010203"}, True),
    ("card.ndef.write", {"message": "", "uid": "0102030405060"}, True),
    ("card.cancel", {}, False),
    ("card.cancel", {"reader": 1}, True),
    ("card.cancel", {"reader": "front", "id": 3}, True),
    ("rpc.on", ["card.arrived"], False),
    ("rpc.on", ["card.left", "reader.online", "no.such.event"], False),
    ("rpc.on", [], True),
    ("rpc.on", [5], True),
    ("rpc.on", {"event": "card.arrived"}, True),
    ("rpc.on", ["card.left"] * 65, True),
    ("rpc.off", ["card.arrived"], False),
    ("rpc.off", None, True),
    ("reader.led", {"p1": 255, "p2": 0}, False),
    ("reader.led", {"p1": 256}, True),
    ("reader.led", {"p2": -1}, True),
    ("reader.led", {"p1": "1"}, True),
    ("reader.beep", {}, False),
    ("reader.beep", {"p1": 300}, True),
]

NO_READER = {"rpc.discover", "readers.list", "card.cancel", "image.save", "image.load", "rpc.on", "rpc.off"}


def test_the_document_is_served_alike_by_rpc_discover_and_over_http(reader, start_sim, start_gateway, tmp_path):
    _, gateway = reader
    status, headers, body = http_get(gateway, "/api/openrpc.json")
    assert status == 200 and headers["Content-Type"] == "application/json"
    assert json.loads(body) == DOCUMENT
    assert body == PATH.read_bytes()
    assert http_get(gateway, "/api/openrpc.json", host="attacker.example")[0] == 403

    # Behind a token: the WebSocket needs it, the document over HTTP is the page's and holds no secret.
    (tmp_path / "token").write_text("a-token\n")
    (tmp_path / "token").chmod(0o600)
    guarded = start_gateway("--reader", f"front={start_sim().port}", "--token-file", str(tmp_path / "token"))
    assert http_get(guarded, "/api/openrpc.json")[0] == 200

    async def body_of():
        client = await Client.connect(gateway.api)
        assert await client.call("rpc.discover") == DOCUMENT
        await client.close()
        client = await Client.connect(guarded.api, extra_headers={"Authorization": "Bearer a-token"})
        assert await client.call("rpc.discover") == DOCUMENT
        await client.close()

    run(body_of())


def test_every_method_and_notification_is_described_with_an_example():
    document = Document()
    called = {method for method, _, _ in CASES}
    described = {name for name, method in document.methods.items() if not method.get("x-notification")}
    assert called == described
    notifications = {name for name, method in document.methods.items() if method.get("x-notification")}
    assert notifications == {"card.arrived", "card.left", "reader.online", "reader.offline",
                             "card.dump.progress", "card.keys.progress"}
    for method in document.methods.values():
        assert ("result" in method) != bool(method.get("x-notification")), method["name"]
        for example in method["examples"]:
            given = {param["name"]: param["value"] for param in example["params"]}
            if method.get("paramStructure") == "by-position":
                given = [param["value"] for param in example["params"]]
            assert document.params_faults(method["name"], given) == [], (method["name"], example["name"])


def test_the_params_schemas_refuse_what_the_gateway_refuses_and_allow_what_it_takes(reader):
    _, gateway = reader
    document = Document()

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        dump = await client.call("card.dump", reader="front")
        raw = base64.b64encode(b"".join(bytes.fromhex(dump["blocks"][str(b)]) for b in range(64))).decode()
        for method, given, refused in CASES:
            params = dict(given) if isinstance(given, dict) else given
            if isinstance(params, dict) and method not in NO_READER:
                params.setdefault("reader", "front")
            if isinstance(params, dict) and params.get("image") == "dump":
                params["image"] = dump
            if isinstance(params, dict) and params.get("data") == "dump.bin":
                params["data"] = raw
            faults = document.params_faults(method, params if params is not None else {})
            response = await client.request(method, params, timeout=60)
            code = response.get("error", {}).get("code")
            where = (method, given, response.get("error"))
            if refused:
                assert code == -32602, where
                assert faults, where
            else:
                assert code != -32602, where
                assert faults == [], (where, faults)
        await client.close()

    run(body(), timeout=240)

