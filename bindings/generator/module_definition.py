"""Module definition files: api/quelt.def (the DLL's export table) checked against the export table, and the
definition from which llvm-dlltool makes the MSVC import libraries."""
import re
from typing import List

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
    lines = ["; quelt.dll for MSVC import libraries, made from the export table.", "LIBRARY quelt.dll", "EXPORTS"]
    for function in FUNCTIONS:
        name = f"{function.name}@{function.stack_bytes}" if arch == "x86" else function.name
        lines.append(f"    {name} @{function.ordinal}")
    return "\n".join(lines) + "\n"
