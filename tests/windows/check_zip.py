#!/usr/bin/python3
"""Builds the Windows ZIP with CPack into a scratch folder and checks that it carries what a user of the DLL
needs, in the layout below, and no test program.

usage: check_zip.py CPACK CPACK_CONFIG
"""
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# The ZIP's layout: the DLL and the card engine's with the command-line tool and the gateway beside them, one folder per toolchain's import library, the
# declarations for each language with an example, and a README on the ways to link.
LAYOUT = {
    "README.md",
    "bin/quelt.dll",
    "bin/quelt.exe",
    "bin/quelt-gateway.exe",
    "bin/quelt-card.dll",
    "lib/mingw/libquelt-card.dll.a",
    "include/quelt_card.h",
    "include/quelt_card.hpp",
    "lib/pkgconfig/quelt-card.pc",
    "lib/msvc/quelt.lib",
    "lib/msvc/quelt-card.lib",
    "lib/mingw/libquelt.dll.a",
    "include/quelt.h",
    "include/quelt.hpp",
    "lib/cmake/quelt/quelt-config.cmake",
    "lib/cmake/quelt/quelt-targets.cmake",
    "lib/pkgconfig/quelt.pc",
    "bindings/dotnet/Quelt.cs",
    "bindings/dotnet/Example.cs",
    "bindings/pascal/quelt.pas",
    "bindings/pascal/example.dpr",
    "bindings/vb/Quelt.vb",
    "bindings/vb/Example.vb",
    "bindings/vb/Quelt.bas",
    "bindings/vb/Example.bas",
    "share/quelt/gateway.json",
}


def main() -> int:
    cpack, config = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([cpack, "-G", "ZIP", "--config", config, "-B", scratch], check=True,
                       stdout=subprocess.DEVNULL)
        archives = list(Path(scratch).glob("quelt-*.zip"))
        if len(archives) != 1:
            print(f"expected one quelt-*.zip, found {[a.name for a in archives]}")
            return 1
        names = zipfile.ZipFile(archives[0]).namelist()
        files = {name.split("/", 1)[1] for name in names if "/" in name and not name.endswith("/")}
        # Every guide of docs/, which the manual pages point to, and the built-in key dictionary.
        guides = {f"docs/{guide.name}" for guide in (Path(__file__).resolve().parents[2] / "docs").glob("*.md")}
        missing = (LAYOUT | guides | {"share/quelt/default-keys.dic"}) - files
        strays = {f for f in files if (f.endswith(".exe") or "EASYD12" in f) and f not in LAYOUT}
        print(f"{archives[0].name}: {len(files)} files")
        for problem, found in (("missing", missing), ("not for users", strays)):
            if found:
                print(f"{problem}: {sorted(found)}")
        return 1 if missing or strays else 0


if __name__ == "__main__":
    sys.exit(main())
