"""Quelt.cs compiled with Mono's C# compiler and run against libquelt and quelt-sim: every declaration and every
QueltReader method at work, the card engine's
through QueltReader's card methods, and the example as a user would build it."""
import shutil
import sys
from pathlib import Path

import pytest

from conftest import build, run_program

BINDING = Path(__file__).resolve().parents[2] / "bindings" / "dotnet"
HERE = Path(__file__).resolve().parent

pytestmark = pytest.mark.skipif(not (shutil.which("mcs") and shutil.which("mono")),
                                reason="needs mcs and mono (Debian: mono-mcs, mono-runtime)")


def compile_program(tmp_path, *sources):
    program = tmp_path / (Path(sources[-1]).stem + ".exe")
    code, output = build(["mcs", "-warn:4", "-warnaserror", f"-out:{program}",
                                str(BINDING / "Quelt.cs"), *map(str, sources)])
    assert code == 0, output
    return program


def test_every_declaration_against_the_emulator(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, HERE / "dotnet_test.cs")
    port = start_sim("--uid", "11223344", "--version-text", "quelt dotnet")
    long_uid = start_sim("--uid", "04112233445566")
    code, output = run_program(["mono", str(program), port, long_uid])
    assert code == 0, output
    assert " 0 failed" in output, output


def test_the_card_engine_against_the_emulator(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, BINDING / "QueltCard.cs", BINDING / "QueltCardReader.cs",
                              HERE / "dotnet_card_test.cs")
    code, output = run_program(["mono", str(program), start_sim("--uid", "11223344"), str(tmp_path)])
    assert code == 0, output
    assert " 0 failed" in output, output


def test_example_reads_a_block(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, BINDING / "Example.cs")
    code, output = run_program(["mono", str(program), start_sim("--uid", "0A0B0C0D")])
    assert code == 0, output
    assert "ATQA 04 00, UID 0A 0B 0C 0D" in output and "block 4: 00 00" in output, output


def test_ndef_through_the_card_engine_against_the_emulator(tmp_path, start_sim, library_dir):
    sys.path.insert(0, str(HERE.parent))
    import ndef_card

    message = ndef_card.message([ndef_card.uri("https://example.com"), ndef_card.text("Hallo", "de")])
    phone = ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(message))
    program = compile_program(tmp_path, BINDING / "QueltCard.cs", BINDING / "QueltCardReader.cs",
                              HERE / "dotnet_ndef_test.cs")
    code, output = run_program(["mono", str(program), start_sim("--load", str(phone)), start_sim("--card", "1k"),
                                message.hex().upper()])
    assert code == 0, output
    assert " 0 failed" in output, output
