"""quelt's bash completion, driven as bash drives it: COMP_WORDS and COMP_CWORD set, _quelt called, COMPREPLY
read back. The tool completed is the built one, so the offers come from its own command tree."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

QUELT = os.environ.get("QUELT_CLI", "quelt")
SCRIPT = os.environ.get("QUELT_BASH_COMPLETION",
                        str(Path(__file__).resolve().parents[2] / "packaging" / "completion" / "quelt.bash"))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def bash_words(line: str) -> list:
    """COMP_WORDS as bash makes them: words split at blanks, and at ':' and '=' (COMP_WORDBREAKS), which
    become words of their own."""
    words = []
    for word in line.split():
        words += [piece for piece in re.split(r"([:=]+)", word) if piece]
    return words + [""] if line.endswith(" ") else words


def complete(line: str, cwd: Path, tool: str = QUELT, script: str = SCRIPT, function: str = "_quelt") -> list:
    """The words Tab offers at the end of `line` (the program's name first), each as the word it completes
    becomes: bash puts an offer after the last ':' or '=' of the word."""
    name = line.split(" ", 1)[0]
    words = bash_words(line.replace(name, tool, 1))
    program = f"""
source {BASH_COMPLETION}
source {script}
COMP_LINE=$1
COMP_POINT=${{#COMP_LINE}}
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
{function}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    completed = subprocess.run(["bash", "-c", program, "bash", line.replace(name, tool, 1), *words],
                               capture_output=True, text=True, cwd=cwd, timeout=60)
    assert completed.returncode == 0, completed.stderr
    last = line.split(" ")[-1]
    prefix = last[:max(last.rfind(":"), last.rfind("=")) + 1]
    return [prefix + word for word in completed.stdout.splitlines() if word]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "card.mfd").write_bytes(bytes(1024))
    (tmp_path / "keys.dic").write_text("FFFFFFFFFFFF\n")
    (tmp_path / "cards").mkdir()
    return tmp_path


@pytest.mark.parametrize("line, offered", [
    ("quelt d", ["diff", "dump"]),
    ("quelt acl ", ["decode", "encode"]),
    ("quelt -p sim --json d", ["diff", "dump"]),            # an option's value is not taken for a command
    ("quelt dump --ou", ["--output"]),
    ("quelt --port=s", ["--port=sim"]),
    ("quelt --port tcp:", ["tcp://"]),
    ("quelt -p rfc", ["rfc2217://"]),
    ("quelt rf ", ["off", "on"]),
    ("quelt value ", ["dec", "get", "inc", "set"]),
    ("quelt ndef ", ["erase", "format", "lock", "read", "write"]),
    ("quelt ndef write --m", ["--message", "--mime"]),
    ("quelt ndef write --message c", ["card.mfd", "cards"]),  # a file
    ("quelt ndef format --key-b ", []),                    # a key of the user's own: nothing to offer
    ("quelt -k ", []),                                      # a key: nothing to offer, no file
    ("quelt --baud ", []),                                  # a number
    ("quelt read ", []),
    ("quelt dump -o ", ["card.mfd", "cards", "keys.dic"]),  # a file
    ("quelt --keys k", ["keys.dic"]),
    ("quelt view c", ["card.mfd", "cards"]),
    ("quelt diff card.mfd c", ["card.mfd", "cards"]),
    ("quelt nosuch ", []),
    ("quelt acl encode ", ["key-b-writes", "read-only", "transport", "value"]),
    ("quelt acl encode r", ["read-only"]),
    ("quelt sim --card ", ["1k", "2k", "4k", "mini", "none"]),
    ("quelt --sim-args x --no-default-k", ["--no-default-keys"]),
    ("quelt keys --l", ["--list"]),
], ids=lambda value: value if isinstance(value, str) else None)
def test_offers(files, line, offered):
    assert sorted(complete(line, files)) == offered


# quelt-sim and quelt-gateway: one script for both, which reads the program's own --help.
HELP_SCRIPT = str(Path(SCRIPT).parent / "quelt-help.bash")
PROGRAMS = {"quelt-sim": os.environ.get("QUELT_SIM", "quelt-sim"),
            "quelt-gateway": os.environ.get("QUELT_GATEWAY", "quelt-gateway")}


@pytest.mark.parametrize("line, offered", [
    ("quelt-sim --car", ["--card"]),
    ("quelt-sim --card ", ["1k", "2k", "4k", "mini", "none"]),
    ("quelt-sim --card=m", ["--card=mini"]),
    ("quelt-sim --load ", ["card.mfd", "cards", "keys.dic"]),   # a file
    ("quelt-sim --address ", []),                                # a number
    ("quelt-sim --counts --lo", ["--load", "--log"]),
    ("quelt-gateway --tls-c", ["--tls-cert"]),
    ("quelt-gateway --poll-ms ", []),
    ("quelt-gateway --config c", ["card.mfd", "cards"]),
], ids=lambda value: value if isinstance(value, str) else None)
def test_the_emulator_and_the_gateway_complete_their_options(files, line, offered):
    program = PROGRAMS[line.split(" ", 1)[0]]
    if not Path(program).is_file():
        pytest.skip(f"{program} is not built")
    assert sorted(complete(line, files, program, HELP_SCRIPT, "_quelt_help")) == offered


def test_commands_and_options_come_from_the_tool(files):
    commands = complete("quelt ", files)
    assert {"scan", "dump", "view", "acl", "probe", "sim"} <= set(commands)
    assert "__complete" not in commands and "decode" not in commands
    options = complete("quelt dump -", files)
    assert {"-o", "--output", "--port", "--json", "--keymap", "--help"} <= set(options)
    assert "--intrusive" not in options  # probe's, not dump's


def test_port_offers_the_ports_probe_lists_then_the_other_names(files):
    probe = subprocess.run([QUELT, "--json", "probe"], capture_output=True, text=True, timeout=60)
    listed = [port["port"] for port in json.loads(probe.stdout)["ports"]]
    offered = complete("quelt --port ", files)
    assert offered[:len(listed)] == listed
    assert offered[-4:] == ["sim", "USB", "tcp://", "rfc2217://"]
