"""The manual page's EXAMPLES, run as written against the emulator: /dev/ttyUSB0 is the emulator's device, each
line a shell command in a folder of its own, one after the other (a file one makes, the next uses)."""

import os
import re
import signal
import subprocess
from pathlib import Path

from conftest import QUELT, Lines

PAGE = Path(__file__).resolve().parents[2] / "docs" / "man" / "quelt.h2m"
# What an example that does not end with 0 ends with, as its comment says.
EXIT = {"diff": 1}


def examples() -> list:
    """The lines between .nf and .fi of [EXAMPLES], as a reader of the page sees them: roff escapes undone."""
    section = PAGE.read_text().split("[EXAMPLES]", 1)[1].split("\n[", 1)[0]
    block = section.split(".nf\n", 1)[1].split("\n.fi", 1)[0]
    return [line.replace("\\-", "-").replace("\\e", "\\") for line in block.splitlines() if line.strip()]


def test_every_example_of_the_manual_page_runs_as_written(start_sim, tmp_path):
    device = tmp_path / "ttyUSB0"
    sim = start_sim("--link", str(device))
    environment = {**os.environ, "PATH": f"{Path(QUELT).resolve().parent}{os.pathsep}{os.environ['PATH']}"}
    # The two dumps `diff` compares: the card before and after a write.
    for name, data in (("before.mfd", None), ("after.mfd", "48656C6C6F" + "00" * 11)):
        if data:
            assert sim.quelt("write", "4", data).code == 0
        assert sim.quelt("dump", "-o", str(tmp_path / name)).code == 0

    lines = examples()
    assert any(" dump " in line for line in lines) and any(" watch " in line for line in lines), lines
    for line in lines:
        command = line.split("  #", 1)[0].strip().replace("/dev/ttyUSB0", str(device))
        words = command.split()
        assert words[0] == "quelt", line
        name = next(word for word in words[1:] if re.fullmatch(r"[a-z]+", word))
        if name == "watch":  # runs until Ctrl-C: the card in the field is seen, its UID echoed (on stderr,
            # where the command's output goes: standard output carries the events)
            process = subprocess.Popen(["sh", "-c", "exec " + command], cwd=tmp_path, env=environment,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       start_new_session=True)
            try:
                seen = Lines(process.stderr).wait(lambda out: "DEADBEEF" in out, 20)
                assert "DEADBEEF" in seen, (line, seen)
            finally:
                os.killpg(process.pid, signal.SIGINT)
                assert process.wait(timeout=10) == 0, line
                process.stdout.close()
                process.stderr.close()
            continue
        run = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=environment, capture_output=True,
                             text=True, timeout=60)
        assert run.returncode == EXIT.get(name, 0), (line, run.stdout, run.stderr)
        if name == "dump":
            assert "partial" not in run.stdout and (tmp_path / "card.mfd").is_file(), (line, run.stdout)
        if name == "keys" and "-o" in words:
            assert "16 of 16 sectors opened" in run.stdout, (line, run.stdout)
