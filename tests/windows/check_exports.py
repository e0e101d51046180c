#!/usr/bin/python3
"""Reads a built quelt.dll as a PE file: its export table, the DLLs it imports and its version resource.

The export table is the library's binding contract: applications resolve its functions by these names and by
these ordinals, so both are checked against the table the bindings are made from, not against the sources.
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bindings" / "generator"))
from exports import FUNCTIONS  # noqa: E402  the export table: every name with its ordinal

# The system DLLs quelt.dll may need: the kernel, the C runtime, and Winsock 2 for network links.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll"}
MACHINES = {"x86": 0x014C, "x64": 0x8664}
VERSION = (1, 0, 0)


class PeFile:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(self, rva):
        for virtual_size, virtual_address, raw_size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return rva - virtual_address + raw_pointer
        raise ValueError(f"RVA {rva:#x} is in no section")

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def exports(self):
        """{ordinal: name or None} for every non-empty slot of the export address table."""
        rva, size = self.directories[0]
        if size == 0:
            return {}
        (_, _, _, _, _, base, functions, names, functions_rva, names_rva,
         ordinals_rva) = struct.unpack_from("<IIHHIIIIIII", self.data, self.offset(rva))
        slots = {}
        for i in range(functions):
            if struct.unpack_from("<I", self.data, self.offset(functions_rva) + 4 * i)[0] != 0:
                slots[base + i] = None
        for i in range(names):
            name = self.text(struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0])
            index = struct.unpack_from("<H", self.data, self.offset(ordinals_rva) + 2 * i)[0]
            if base + index in slots and slots[base + index] is not None:
                raise ValueError(f"ordinal {base + index} has two names")
            slots[base + index] = name
        return slots

    def imported_dlls(self):
        rva, size = self.directories[1]
        dlls = []
        entry = self.offset(rva) if size else None
        while entry is not None:
            name_rva = struct.unpack_from("<5I", self.data, entry)[3]
            if name_rva == 0:
                break
            dlls.append(self.text(name_rva))
            entry += 20
        delayed_rva, delayed_size = self.directories[13]
        if delayed_size:
            dlls.append("(delay-load imports)")
        return dlls

    def file_version(self):
        """The FILEVERSION of the version resource, or None."""
        signature = struct.pack("<I", 0xFEEF04BD)
        at = self.data.find(signature)
        if at < 0:
            return None
        ms, ls = struct.unpack_from("<II", self.data, at + 8)
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check(path, arch):
    pe = PeFile(open(path, "rb").read())
    failures = []
    if pe.machine != MACHINES[arch]:
        failures.append(f"machine {pe.machine:#06x}, expected {MACHINES[arch]:#06x} ({arch})")
    if not pe.characteristics & 0x2000:
        failures.append("not a DLL")

    expected = {function.ordinal: function.name for function in FUNCTIONS}
    actual = pe.exports()
    for ordinal in sorted(set(expected) | set(actual)):
        want, got = expected.get(ordinal), actual.get(ordinal, "(missing)")
        if want != got:
            failures.append(f"ordinal {ordinal}: expected {want or '(nothing)'}, got {got or '(no name)'}")

    for dll in pe.imported_dlls():
        if dll.lower() not in SYSTEM_DLLS:
            failures.append(f"imports {dll}: only {', '.join(sorted(SYSTEM_DLLS))} may be")

    version = pe.file_version()
    if version is None or version[:3] != VERSION:
        failures.append(f"file version {version}, expected {VERSION}")
    if "quelt".encode("utf-16-le") not in pe.data:
        failures.append("no product name in the version resource")
    return failures, actual, pe.imported_dlls()


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in MACHINES:
        print(f"usage: {sys.argv[0]} quelt.dll x86|x64", file=sys.stderr)
        return 2
    failures, exports, imports = check(sys.argv[1], sys.argv[2])
    print(f"{len(exports)} exports, imports {', '.join(imports)}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
