#!/usr/bin/python3
"""Reads an MSVC import library (quelt.lib or quelt-card.lib) as the MSVC linker does and checks it against the
export table it was made from: one short import member for each function, whose symbol is the name a caller's
object refers to (x86 __stdcall: _quelt_card_begin@12; x64: quelt_card_begin) and whose imported name is the
undecorated name the DLL exports; for the right machine and DLL, and nothing else.

usage: check_import_library.py LIBRARY quelt|card x86|x64
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bindings" / "generator"))
import card_exports  # noqa: E402
import exports  # noqa: E402

LIBRARIES = {"quelt": ("quelt.dll", exports.FUNCTIONS), "card": ("quelt-card.dll", card_exports.FUNCTIONS)}
MACHINES = {"x86": 0x014C, "x64": 0x8664}
CODE = 0  # IMPORT_OBJECT_CODE


def members(data):
    """Each member of an ar archive as (name, bytes)."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        size = int(header[48:58].decode().strip())
        yield header[:16].decode().strip(), data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def imported_name(symbol, name_type, export_as):
    """The name the loader looks up in the DLL, by the member's name type (IMPORT_OBJECT_NAME_TYPE)."""
    if name_type == 1:  # the symbol as it is
        return symbol
    if name_type == 4:  # EXPORTAS: given beside the symbol
        return export_as
    name = symbol[1:] if symbol[:1] in ("_", "@", "?") else symbol
    return name.split("@", 1)[0] if name_type == 3 else name  # 3: undecorated; 2: no prefix


def imports(data):
    """{symbol: (machine, type, imported name, DLL)} for every short import member."""
    found = {}
    for name, body in members(data):
        if name in ("/", "//") or body[:4] != b"\0\0\xff\xff":
            continue
        # IMPORT_OBJECT_HEADER: Sig1, Sig2, Version, Machine, TimeDateStamp, SizeOfData, OrdinalHint, Type bits.
        _, _, _, machine, _, _, _, flags = struct.unpack_from("<HHHHIIHH", body, 0)
        strings = body[20:].split(b"\0")
        symbol, dll = strings[0].decode(), strings[1].decode()
        export_as = strings[2].decode() if len(strings) > 2 else ""
        found[symbol] = (machine, flags & 3, imported_name(symbol, (flags >> 2) & 7, export_as), dll)
    return found


def check(path, library, arch):
    dll, functions = LIBRARIES[library]
    found = imports(Path(path).read_bytes())
    problems = []
    for function in functions:
        symbol = f"_{function.name}@{function.stack_bytes}" if arch == "x86" else function.name
        want = (MACHINES[arch], CODE, function.name, dll)
        got = found.pop(symbol, None)
        if got != want:
            problems.append(f"{symbol}: expected (machine, type, import, DLL) {want}, got {got}")
    problems += [f"{symbol}: not in the table {found[symbol]}" for symbol in sorted(found)]
    return problems


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in LIBRARIES or sys.argv[3] not in MACHINES:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(*sys.argv[1:])
    print(f"{sys.argv[1]}: {len(LIBRARIES[sys.argv[2]][1])} functions in the table")
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
