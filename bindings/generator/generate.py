#!/usr/bin/python3
"""Writes the declarations made from the export table, or checks the sources against it.

usage: generate.py                    write the C#, Pascal and Visual Basic declarations under bindings/
       generate.py --check            fail if a committed declaration file differs from what the table makes, or
                                      if include/quelt.h, api/quelt.def or the Python package's prototypes
                                      disagree with the table, or its statuses and wire constants with
                                      protocol/; and the same for the card engine: include/quelt_card.h and
                                      the package's _card_library.py against card_exports.py
       generate.py msvc-def x86|x64 OUT   the module definition for llvm-dlltool's MSVC import library
       generate.py msvc-card-def x86|x64 OUT   the same for the card engine's, from card_exports.py
"""
import sys
from pathlib import Path
from typing import Callable, Dict

import c_header
import card_checks
import card_languages
import csharp
import module_definition
import pascal
import protocol
import python_ctypes
import vb6
import vbnet

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "quelt.h"
DEFINITION = ROOT / "api" / "quelt.def"
PYTHON_PROTOTYPES = "bindings/python/quelt/_library.py"
PYTHON_PACKAGE = "bindings/python/quelt"
CARD_HEADER = "include/quelt_card.h"
CARD_PYTHON_PROTOTYPES = "bindings/python/quelt/_card_library.py"
PROTOCOL = "protocol"

OUTPUTS: Dict[str, Callable[[Dict[str, str]], str]] = {
    "bindings/dotnet/Quelt.cs": csharp.generate,
    "bindings/pascal/quelt.pas": pascal.generate,
    "bindings/vb/Quelt.vb": vbnet.generate,
    "bindings/vb/Quelt.bas": vb6.generate,
}
# The card engine's declarations, from card_exports.py and the doc comments of quelt_card.h.
CARD_OUTPUTS: Dict[str, Callable[[Dict[str, str]], str]] = {
    "bindings/dotnet/QueltCard.cs": card_languages.csharp,
    "bindings/pascal/quelt_card.pas": card_languages.pascal,
    "bindings/vb/QueltCard.vb": card_languages.vbnet,
    "bindings/vb/QueltCard.bas": card_languages.vb6,
}


def generated(root: Path = ROOT) -> Dict[str, str]:
    """Every generated file's path under the tree and its content, from the table and the header's docs."""
    docs = c_header.docs((root / "include" / "quelt.h").read_text())
    card_docs = card_checks.docs((root / CARD_HEADER).read_text())
    made = {path: make(docs) for path, make in OUTPUTS.items()}
    made.update({path: make(card_docs) for path, make in CARD_OUTPUTS.items()})
    return made


def stale(root: Path = ROOT):
    """The generated files whose committed content is not what the table makes now."""
    return [path for path, content in generated(root).items()
            if not (root / path).exists() or (root / path).read_bytes() != content.encode()]


def protocol_sources(root: Path = ROOT):
    """protocol/'s headers and the Python package's files that copy them, each by file name."""
    headers = {path.name: path.read_text() for path in sorted((root / PROTOCOL).glob("*.h"))}
    python = {name: (root / PYTHON_PACKAGE / name).read_text() for name in ("errors.py", "reader.py")}
    return headers, python


def source_problems(root: Path = ROOT):
    return (c_header.check((root / "include" / "quelt.h").read_text()) +
            module_definition.check((root / "api" / "quelt.def").read_text()) +
            python_ctypes.check((root / PYTHON_PROTOTYPES).read_text()) +
            protocol.check(*protocol_sources(root)) +
            card_checks.check((root / CARD_HEADER).read_text()) +
            card_checks.python_check((root / CARD_PYTHON_PROTOTYPES).read_text()))


def main(argv) -> int:
    if argv[1:2] == ["msvc-def"] and len(argv) == 4 and argv[2] in ("x86", "x64"):
        Path(argv[3]).write_text(module_definition.msvc(argv[2]))
        return 0
    if argv[1:2] == ["msvc-card-def"] and len(argv) == 4 and argv[2] in ("x86", "x64"):
        Path(argv[3]).write_text(module_definition.msvc_card(argv[2]))
        return 0
    if argv[1:] == ["--check"]:
        problems = source_problems() + [f"{path} is not what the table makes: run {argv[0]}" for path in stale()]
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, content in generated().items():
        target = ROOT / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_bytes() != content.encode():
            target.write_bytes(content.encode())
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
