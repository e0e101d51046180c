"""quelt.pas compiled with Free Pascal in Delphi mode and run against libquelt and quelt-sim: every declaration
at work, the card engine's unit quelt_card.pas too, and the example as a user would build it."""
import os
import shutil
from pathlib import Path

import pytest

from conftest import build, run_program

BINDING = Path(__file__).resolve().parents[2] / "bindings" / "pascal"
HERE = Path(__file__).resolve().parent

pytestmark = pytest.mark.skipif(not shutil.which("fpc"), reason="needs fpc (Debian: fp-compiler)")


def compile_program(tmp_path, source, library_dir):
    program = tmp_path / source.stem
    # Warnings are errors; -Fl finds libquelt.so for the link, -FU keeps the units out of the source tree.
    card = [f"-Fl{Path(os.environ['QUELT_CARD_LIBRARY']).parent}"] if os.environ.get("QUELT_CARD_LIBRARY") else []
    code, output = build(["fpc", "-Mdelphi", "-vw", "-Sew", f"-Fu{BINDING}", f"-FU{tmp_path}",
                                f"-Fl{library_dir}", *card, f"-o{program}", str(source)])
    assert code == 0, output
    return program


def test_every_declaration_against_the_emulator(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, HERE / "pascal_test.dpr", library_dir)
    code, output = run_program([str(program), start_sim("--uid", "11223344", "--version-text", "quelt pascal")])
    assert code == 0, output
    assert " 0 failed" in output, output


def test_the_card_engine_s_declarations_against_the_emulator(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, HERE / "pascal_card_test.dpr", library_dir)
    code, output = run_program([str(program), start_sim("--uid", "11223344"), str(tmp_path)])
    assert code == 0, output
    assert " 0 failed" in output, output


def test_example_reads_a_block(tmp_path, start_sim, library_dir):
    program = compile_program(tmp_path, BINDING / "example.dpr", library_dir)
    code, output = run_program([str(program), start_sim("--uid", "0A0B0C0D")])
    assert code == 0, output
    assert "ATQA 0400, UID 0A0B0C0D" in output and "block 4: 0000" in output, output
