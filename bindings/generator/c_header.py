"""include/quelt.h against the export table: the C type of each argument kind, and the header's declarations,
status codes and doc comments as read from its text."""
import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from exports import FUNCTIONS, STATUSES, Function

C_TYPES = {
    "link": "quelt_link *",
    "link_out": "quelt_link **",
    "word": "unsigned int",
    "byte": "unsigned int",
    "port": "const char *",
    "text_out": "char *",
    "bytes_in": "const unsigned char *",
    "bytes_out": "unsigned char *",
    "callback": "quelt_trace_callback",
    "context": "void *",
}

_COMMENT = r"/\*(?:(?!\*/).)*\*/"
_DECLARATION = re.compile(r"(?:(" + _COMMENT + r")\s*)?QUELT_EXPORT\s+int\s+QUELT_CALL\s+(\w+)\s*\(([^)]*)\)\s*;",
                          re.S)
_DEFINE = re.compile(r"^#define\s+((?:STATUS|ERR)_\w+)\s+(0x[0-9A-Fa-f]+|\d+)", re.M)


@dataclass
class Declaration:
    name: str
    args: List[Tuple[str, str]]  # (C type with its '*'s, name)
    comment: Optional[str]  # the doc comment right before it, as one paragraph


def _argument(text: str) -> Tuple[str, str]:
    text = " ".join(text.split())
    match = re.fullmatch(r"(.*?[\s*])(\w+)", text)
    if not match:
        raise ValueError(f"cannot read the argument {text!r}")
    kind = match.group(1).replace(" *", "*").replace("*", " *").strip().replace("* *", "**")
    return kind, match.group(2)


def _paragraph(comment: str) -> str:
    lines = comment[2:-2].splitlines()
    text = " ".join(line.strip().lstrip("*").strip() for line in lines)
    return " ".join(text.split())


def declarations(header: str) -> List[Declaration]:
    found = []
    for match in _DECLARATION.finditer(header):
        comment, name, args = match.groups()
        args = args.strip()
        parsed = [] if args in ("", "void") else [_argument(a) for a in args.split(",")]
        found.append(Declaration(name, parsed, _paragraph(comment) if comment else None))
    return found


def statuses(header: str) -> Dict[str, int]:
    return {name: int(value, 0) for name, value in _DEFINE.findall(header)}


def docs(header: str) -> Dict[str, str]:
    """Each function's doc comment, for the bindings; a function without one has none here."""
    return {d.name: d.comment for d in declarations(header) if d.comment}


def expected(function: Function) -> List[Tuple[str, str]]:
    return [(C_TYPES[a.kind], a.name) for a in function.args]


def check(header: str) -> List[str]:
    """What in the header disagrees with the table, one line each; empty when they agree."""
    problems = []
    declared = declarations(header)
    names = [d.name for d in declared]
    table = [f.name for f in FUNCTIONS]
    for name in table:
        if name not in names:
            problems.append(f"quelt.h does not declare {name}")
    for name in names:
        if name not in table:
            problems.append(f"quelt.h declares {name}, which the export table lacks")
    common = [n for n in names if n in table]
    if common != [n for n in table if n in names]:
        problems.append("quelt.h declares the functions in another order than their ordinals")
    by_name = {f.name: f for f in FUNCTIONS}
    for d in declared:
        if d.name in by_name and d.args != expected(by_name[d.name]):
            want = ", ".join(f"{t}{'' if t.endswith('*') else ' '}{n}" for t, n in expected(by_name[d.name]))
            got = ", ".join(f"{t}{'' if t.endswith('*') else ' '}{n}" for t, n in d.args)
            problems.append(f"{d.name}: quelt.h has ({got}), the table says ({want})")
    defined = statuses(header)
    for status in STATUSES:
        if defined.get(status.name) != status.value:
            problems.append(f"{status.name}: quelt.h defines {defined.get(status.name)}, the table {status.value}")
    for name in defined:
        if name not in {s.name for s in STATUSES}:
            problems.append(f"quelt.h defines {name}, which the table lacks")
    return problems
