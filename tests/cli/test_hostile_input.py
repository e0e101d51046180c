"""What a hostile user feeds the tool: bytes that are not UTF-8 or that steer a terminal, in file names, dump lines
and the reader's own texts. Every such text is shown escaped, in valid JSON with --json, and the tool never
aborts on its output."""

import json
import os
import subprocess

import pytest

from conftest import QUELT, QUELT_SIM

HOSTILE = b"\xff\xfe\x1b]0;PWNED\x07\x9b"  # not UTF-8, a terminal title sequence, an 8-bit CSI


def run_bytes(*args, timeout: float = 30) -> subprocess.CompletedProcess:
    """quelt with arguments and output as bytes: nothing decoded on the way, as a terminal gets it."""
    return subprocess.run([os.fsencode(QUELT), *[a if isinstance(a, bytes) else a.encode() for a in args]],
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def assert_shown_safely(output: bytes, what: str) -> None:
    text = output.decode("utf-8")  # valid UTF-8, whatever came in
    assert "\x1b" not in text and "\x07" not in text and "\x9b" not in text, f"{what}: {text!r}"


@pytest.mark.parametrize("behaviour, args", [
    ("a file name", ["view", b"/nonexistent/" + HOSTILE + b".eml"]),
    ("a port name", ["--port", b"/nonexistent/" + HOSTILE, "version"]),
    ("a key line", ["-p", "sim", "--keys", "{keys}", "dump", "-o", "{dir}/x.bin"]),
    ("a dump line", ["view", "{eml}"]),
])
def test_texts_from_outside_are_escaped_in_messages_and_json(tmp_path, behaviour, args):
    keys = tmp_path / "keys.txt"
    keys.write_bytes(b"FFFFFFFFFFFF\n" + HOSTILE + b"\n")
    eml = tmp_path / "card.eml"
    eml.write_bytes(b"00" * 16 + b"\n" + HOSTILE + b"\n")
    args = [a.replace("{keys}", str(keys)).replace("{dir}", str(tmp_path)).replace("{eml}", str(eml))
            if isinstance(a, str) else a for a in args]
    for json_flag in [[], ["--json"]]:
        run = run_bytes(*json_flag, *args)
        assert run.returncode not in (0, -6, 134), (behaviour, json_flag, run)
        assert_shown_safely(run.stderr, behaviour)
        assert run.stderr.startswith(b"quelt: error: "), run.stderr
        if json_flag:
            error = json.loads(run.stdout.decode("utf-8"))["error"]
            assert error["exit"] == run.returncode
            assert "\ufffd" in error["message"] or "PWNED" in error["message"], error


def test_the_readers_version_text_is_shown_escaped(tmp_path):
    sim = subprocess.Popen([QUELT_SIM, "--version-text", b"v1 " + HOSTILE], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        port = sim.stdout.readline().strip()
        human = run_bytes("--port", port, "version")
        assert human.returncode == 0, human
        assert_shown_safely(human.stdout, "version")
        assert b"v1 " in human.stdout and b"PWNED" in human.stdout, human.stdout
        as_json = run_bytes("--port", port, "--json", "version")
        assert as_json.returncode == 0, as_json
        assert_shown_safely(as_json.stdout, "version as JSON")
        assert json.loads(as_json.stdout.decode("utf-8"))["reader"] == "v1 \ufffd\ufffd\x1b]0;PWNED\x07\ufffd", \
            "the control bytes escaped by JSON itself, the bytes that are not UTF-8 replaced"
    finally:
        sim.terminate()
        sim.wait(timeout=10)


@pytest.mark.parametrize("behaviour, args, message", [
    ("a dump that is a symlink to /dev/zero", ["view", "{zero}"], "not a regular file; a dump is read from one"),
    ("a dump that is a FIFO", ["view", "{fifo}"], "not a regular file; a dump is read from one"),
    ("a dump larger than any card's", ["view", "{huge}"], "larger than 262144 bytes, more than a dump holds"),
    ("a key dictionary on /dev/zero", ["--keys", "/dev/zero", "read", "4"], "not a regular file; a key dictionary"),
    ("a key map that is a FIFO", ["--keymap", "{fifo}", "read", "4"], "not a regular file; a key map is read from one"),
    ("a key dictionary of a gigabyte", ["--keys", "{huge}", "read", "4"], "larger than 8388608 bytes"),
])
def test_inputs_that_never_end_are_refused_at_once(tmp_path, behaviour, args, message):
    zero = tmp_path / "zero.eml"
    zero.symlink_to("/dev/zero")
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.eml"
    with open(huge, "wb") as file:
        file.truncate(1 << 30)
    args = [a.format(zero=zero, fifo=fifo, huge=huge) for a in args]
    run = run_bytes("-p", "sim", *args, timeout=10)
    assert run.returncode == 9, (behaviour, run)
    assert message in run.stderr.decode(), (behaviour, run.stderr)
