"""Module definition files: api/quelt.def (the DLL's export table) checked against the export table, and the
definitions from which llvm-dlltool makes the MSVC import libraries: quelt.lib from the export table, and
quelt-card.lib from the card engine's (card_exports.py)."""
import re
from typing import List

import card_exports
from exports import FUNCTIONS

_ENTRY = re.compile(r"^\s*(\w+)(?:@(\d+))?\s+@(\d+)\s*$")


def check(definition: str) -> List[str]:
    """What in quelt.def disagrees with the table, one line each; empty when they agree."""
    problems = []
    entries = {}
    in_exports = False
    for line in definition.splitlines():
        line = line.split(";", 1)[0]
        if not line.strip():
            continue
        if re.match(r"^\s*EXPORTS\b", line):
            in_exports = True
            continue
        if not in_exports or re.match(r"^\s*(LIBRARY|NAME)\b", line):
            continue
        match = _ENTRY.match(line)
        if not match:
            problems.append(f"quelt.def: cannot read {line.strip()!r}")
            continue
        name, size, ordinal = match.group(1), match.group(2), int(match.group(3))
        entries[name] = (None if size is None else int(size), ordinal)
    for function in FUNCTIONS:
        if function.name not in entries:
            problems.append(f"quelt.def does not export {function.name}")
            continue
        size, ordinal = entries.pop(function.name)
        if ordinal != function.ordinal:
            problems.append(f"{function.name}: quelt.def gives ordinal {ordinal}, the table {function.ordinal}")
        if size != function.stack_bytes:
            problems.append(f"{function.name}: quelt.def gives @{size}, its {len(function.args)} arguments "
                            f"take {function.stack_bytes} bytes")
    for name in entries:
        problems.append(f"quelt.def exports {name}, which the table lacks")
    return problems


def msvc(arch: str) -> str:
    """The definition for `llvm-dlltool -d` (with -k on x86): each import library member refers to the name a
    caller's object uses (x86: _MF_Read@16; x64: MF_Read) and imports the undecorated name quelt.dll exports."""
    return _definition("quelt.dll", arch, [(f.name, f.stack_bytes, f.ordinal) for f in FUNCTIONS])


def msvc_card(arch: str) -> str:
    """The same for quelt-card.dll, whose quelt_card_ functions are exported by name only: on x86 a caller's
    object refers to _quelt_card_begin@12 and imports quelt_card_begin, the plain name the DLL exports beside the
    decorated one."""
    return _definition("quelt-card.dll", arch, [(f.name, f.stack_bytes, None) for f in card_exports.FUNCTIONS])


def _definition(dll: str, arch: str, functions) -> str:
    lines = [f"; {dll} for MSVC import libraries, made from the export table.", f"LIBRARY {dll}", "EXPORTS"]
    for name, stack_bytes, ordinal in functions:
        entry = f"{name}@{stack_bytes}" if arch == "x86" else name
        lines.append(f"    {entry}" + ("" if ordinal is None else f" @{ordinal}"))
    return "\n".join(lines) + "\n"
