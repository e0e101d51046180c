"""Dump files through the gateway's engine, no reader needed: image.save and image.load against quelt-sim's card,
each format there and back, the refusals in the tool's words, and card.restore of chosen sectors."""

import base64
import os
import subprocess
from pathlib import Path

from conftest import Client, run

QUELT_GATEWAY = os.environ.get("QUELT_GATEWAY", "quelt-gateway")
QUELT = os.environ.get("QUELT_CLI") or next(
    (str(tool) for tool in [Path(QUELT_GATEWAY).resolve().parent.parent / "cli" / "quelt"] if tool.is_file()),
    "quelt")
TEXT = b"saved by a page".ljust(16, b"\0").hex().upper()
OTHER_KEY = "0123456789AB"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


async def error_of(client, method: str, params: dict) -> dict:
    response = await client.request(method, params)
    assert "error" in response, response
    return response["error"]


def test_each_format_goes_there_and_back_and_a_partial_image_only_where_it_is_marked(reader):
    _, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        assert await client.call("card.write", reader="front", block=4, data=TEXT) == {"written": 1}
        whole = await client.call("card.dump", reader="front")
        # Sector 3 shut to the transport key: read without it, its bytes are not known.
        trailer = OTHER_KEY + "FF078069" + OTHER_KEY
        assert await client.call("card.write", reader="front", block=15, data=trailer) == {"written": 1}
        partial = await client.call("card.dump", reader="front")
        assert partial["blocks"]["12"] == "--" * 16 and whole["blocks"]["12"] == "00" * 16

        # (format, image, held): where held, the file loads back as the very image; else refused naming sector 3.
        cases = [(fmt, image, held)
                 for fmt in ["json", "nfc", "mct", "bin", "mfd", "eml"]
                 for image, held in [(whole, True), (partial, fmt in ("json", "nfc", "mct"))]]
        for fmt, image, held in cases:
            where = (fmt, image is whole)
            if not held:
                error = await error_of(client, "image.save", {"image": image, "format": fmt})
                assert error["code"] == -32602, where
                assert error["message"] == (
                    f"Invalid params: card-{image['Card']['UID']}.{fmt}: sector 3 holds bytes not known, which "
                    ".bin, .mfd and .eml cannot mark; .mct, .json and .nfc can"), where
                continue
            saved = await client.call("image.save", image=image, format=fmt)
            data = base64.b64decode(saved["data"], validate=True)
            assert saved["name"] == f"card-{image['Card']['UID']}.{fmt}" and saved["bytes"] == len(data), where
            if fmt in ("bin", "mfd"):
                assert data == b"".join(bytes.fromhex(image["blocks"][str(b)]) for b in range(64)), where
            loaded = await client.call("image.load", data=saved["data"], name=saved["name"])
            assert loaded["image"]["blocks"] == image["blocks"], where
            assert loaded["image"]["SectorKeys"] == image["SectorKeys"], where
            assert loaded["image"]["Card"] == image["Card"], where
            assert loaded["card"] == {"uid": image["Card"]["UID"], "atqa": image["Card"]["ATQA"],
                                      "sak": image["Card"]["SAK"], "type": "MIFARE Classic 1K"}, where
            assert loaded["format"] == ("bin" if fmt == "mfd" else fmt) and loaded["notes"] == [], where
            # The format given overrides the name's extension.
            again = await client.call("image.load", data=saved["data"], name="upload", format=fmt)
            assert again["image"]["blocks"] == image["blocks"], where
        await client.close()

    run(body(), timeout=120)


def tool_message(tmp_path: Path, name: str, content: bytes) -> str:
    """What the tool says of a dump file with this name and content, as it refuses it."""
    (tmp_path / name).write_bytes(content)
    done = subprocess.run([QUELT, "view", name], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert done.returncode != 0, done.stdout
    return done.stderr.strip()


def test_a_file_the_engine_cannot_take_is_refused_in_the_tools_words(reader, tmp_path):
    _, gateway = reader
    # (file name, its bytes): each one the tool refuses too, with the message the gateway gives.
    files = [
        ("short.bin", bytes(100)),
        ("big.bin", bytes(256 * 1024 + 1)),
        ("card.txt", bytes(1024)),
        ("broken.json", b'{"blocks": {"0": "DEADBEEF"'),
        ("deep.json", b'{"Card": ' + b"[" * 100000 + b"]" * 100000 + b', "blocks": {}}'),
        ("line.eml", b"DEADBEEF220804000000000000000000\nnot a block\n"),
        ("card.mct", b"+Sector: 0\nDEADBEEF\n"),
        ("card.nfc", b"Filetype: Flipper NFC device\nVersion: 4\n"),
    ]

    async def body():
        client = await Client.connect(gateway.api)
        for name, content in files:
            error = await error_of(client, "image.load", {"data": b64(content), "name": name})
            said = tool_message(tmp_path, name, content)
            assert error["code"] == -32602, name
            message = error["message"].removeprefix("Invalid params: ")
            assert message and message in said, (name, message, said)

        # What is no file at all is refused by the call's own checks.
        calls = [
            ({"data": "not base64!", "format": "bin"}, "data must be the file's bytes in base64"),
            ({"data": "QUJD", "format": "bin", "name": "a\nb.bin"}, "name must be a file name"),
            ({"data": "QUJD"}, "give the file's name or its format"),
            ({"data": "QUJD", "format": ".bin"}, "format must be"),
            ({"data": b64(bytes(1024)), "format": "bin", "reader": "front"}, 'unknown parameter "reader"'),
        ]
        for params, words in calls:
            error = await error_of(client, "image.load", params)
            assert error["code"] == -32602 and words in error["message"], (params, error)
        await client.close()

    run(body(), timeout=120)


def test_a_restore_of_chosen_sectors_plans_and_writes_those_alone(reader):
    _, gateway = reader

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        image = await client.call("card.dump", reader="front")
        image["blocks"]["8"] = TEXT
        image["blocks"]["12"] = TEXT
        plan = await client.call("card.restore", reader="front", image=image, dry_run=True, sectors=[2])
        actions = {entry["block"]: entry["action"] for entry in plan["plan"]}
        assert actions[8] == "write" and actions[12] == "not_chosen" and plan["write"] == 1, plan
        assert {actions[b] for b in range(1, 64) if b // 4 != 2} == {"not_chosen"}, plan
        assert await client.call("card.restore", reader="front", image=image, sectors=[2]) == {"written": 1,
                                                                                                "equal": 2}
        blocks = (await client.call("card.read", reader="front", block=8, count=1))["blocks"]
        assert blocks == [TEXT]
        blocks = (await client.call("card.read", reader="front", block=12, count=1))["blocks"]
        assert blocks == ["00" * 16]
        # A sector the card does not have is refused, before anything is written.
        error = await error_of(client, "card.restore", {"reader": "front", "image": image, "sectors": [2, 16]})
        assert error["code"] == -32602 and "sector 16" in error["message"], error
        blocks = (await client.call("card.read", reader="front", block=12, count=1))["blocks"]
        assert blocks == ["00" * 16]
        await client.close()

    run(body(), timeout=120)
