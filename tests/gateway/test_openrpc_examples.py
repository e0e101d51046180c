"""Each example of the OpenRPC document run against a gateway and quelt-sim, as an API's examples are run by a
test-coverage tool: the example's params sent (its reader being the test's), the answer a result that the
method's result schema describes, and equal to the example's result where that is the system's alone to decide.

Every example gets an emulator and a gateway of its own, so that one that locks or rewrites a card leaves the
next a card as the table below sets it up."""

import copy

import pytest

from conftest import Client, Document, run

DOCUMENT = Document()
READER = "front"  # the reader the test's gateway serves; an example's "reader" param is mapped to it
NDEF_KEY_B = "0123456789AB"
URI = [{"type": "uri", "uri": "https://example.com"}]

SECTOR_KEY = "5A17C3E90B42"  # a key the built-in list does not hold
BLOCK0 = "DEADBEEF220804000000000000000000"


def card_image(name: str, key=lambda sector: "FF" * 6):
    """quelt-sim options for a blank 1K card of block 0 BLOCK0 (the examples' card), sector s's keys A and B
    key(s): a raw image in the test's directory."""

    def options(directory):
        blocks = [BLOCK0 if block == 0 else key(block // 4) + "FF078069" + key(block // 4) if block % 4 == 3
                  else "00" * 16 for block in range(64)]
        path = directory / f"{name}.bin"
        path.write_bytes(bytes.fromhex("".join(blocks)))
        return ("--load", str(path))

    return options


# What an example needs of the card, by method or by (method, example name): the card in the emulator (sim
# options, or a function of the test's directory giving them) and the calls made before the example; and which
# of the result's fields (paths of keys) vary from one run to the next. "shortened" examples show part of a
# result: each key they hold is compared, and the answer may hold more.
SETUPS = {
    "card.value": {"calls": [("card.value", {"block": 5, "operation": "set", "value": 100})]},
    ("card.value", "read a value"): {"calls": [("card.value", {"block": 5, "operation": "set", "value": 105})]},
    # Sector 0 alone opens with a key of the built-in list.
    "card.keys": {"sim": card_image("one-open-sector", lambda sector: "FF" * 6 if sector == 0 else SECTOR_KEY),
                  "varies": [("seconds",)]},
    "card.dump": {"sim": card_image("blank"), "shortened": True},
    "card.restore": {"sim": card_image("blank")},
    "card.ndef.read": {"calls": [("card.ndef.format", {"key_b": NDEF_KEY_B, "sectors": [1]}),
                                 ("card.ndef.write", {"records": URI})]},
    "card.ndef.write": {"calls": [("card.ndef.format", {"key_b": NDEF_KEY_B})]},
    "card.ndef.erase": {"calls": [("card.ndef.format", {"key_b": NDEF_KEY_B}),
                                  ("card.ndef.write", {"records": URI})]},
    "card.ndef.lock": {"calls": [("card.ndef.format", {"key_b": NDEF_KEY_B}),
                                 ("card.ndef.write", {"records": URI})]},
    "readers.list": {"varies": [(0, "port")]},
    "rpc.discover": {"shortened": True, "varies": [("methods",)]},  # the document, its methods left out
    "rpc.off": {"calls": [("rpc.on", ["card.arrived"])]},
}


def examples():
    for name, method in DOCUMENT.methods.items():
        if method.get("x-notification"):
            continue
        for example in method["examples"]:
            yield pytest.param(name, example, id=f"{name}: {example['name']}")


def setup_of(method: str, example: dict) -> dict:
    return SETUPS.get((method, example["name"]), SETUPS.get(method, {}))


def on_reader(method: str, params):
    """`params` by name with "reader" the test's, for a method that takes a reader."""
    if isinstance(params, dict) and any(DOCUMENT.descriptor(each)["name"] == "reader"
                                        for each in DOCUMENT.methods[method]["params"]):
        params = {**params, "reader": READER}
    return params


def params_of(method: str, example: dict):
    if DOCUMENT.methods[method].get("paramStructure") == "by-position":
        return [param["value"] for param in example["params"]]
    given = {param["name"]: copy.deepcopy(param["value"]) for param in example["params"]}
    return on_reader(method, given) if "reader" in given else given


def without(value, paths):
    """`value` with the keys at `paths` removed (a path: keys and list indices, the last one removed)."""
    value = copy.deepcopy(value)
    for path in paths:
        parent = value
        for step in path[:-1]:
            parent = parent[step]
        parent.pop(path[-1], None)
    return value


def shortened_faults(example, answer, where="result") -> list:
    """Where the example's value and the answer differ, only the keys the example holds compared."""
    if isinstance(example, dict) and isinstance(answer, dict):
        faults = []
        for key, value in example.items():
            if key not in answer:
                faults.append(f"{where}.{key}: missing")
            else:
                faults.extend(shortened_faults(value, answer[key], f"{where}.{key}"))
        return faults
    return [] if example == answer else [f"{where}: {answer!r}, the example says {example!r}"]


@pytest.mark.parametrize("method, example", examples())
def test_each_example_is_true_of_the_gateway(method, example, start_sim, start_gateway, tmp_path):
    setup = setup_of(method, example)
    sim_options = setup.get("sim", ("--card", "1k"))
    sim = start_sim(*(sim_options(tmp_path) if callable(sim_options) else sim_options))
    gateway = start_gateway("--reader", f"{READER}={sim.port}", "--poll-ms", "50")

    async def body():
        client = await Client.connect(gateway.api)
        await client.ready()
        for call, params in setup.get("calls", []):
            response = await client.request(call, on_reader(call, params), timeout=60)
            assert "result" in response, (call, response)
        response = await client.request(method, params_of(method, example), timeout=120)
        await client.close()
        return response

    response = run(body(), timeout=180)
    expected = example["result"]
    assert "result" in response, response
    assert DOCUMENT.response_faults(method, response) == []
    if "value" not in expected:
        return
    varies = setup.get("varies", [])
    answer, value = without(response["result"], varies), without(expected["value"], varies)
    if setup.get("shortened"):
        assert shortened_faults(value, answer) == []
    else:
        assert answer == value
