#!/usr/bin/python3
"""Builds the Windows ZIP with CPack into a scratch folder and checks that it carries what a user of the DLL
needs: quelt.dll, its import library, the header and the CMake package, and no test program.

usage: check_zip.py CPACK CPACK_CONFIG
"""
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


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
        wanted = {"bin/quelt.dll", "lib/libquelt.dll.a", "include/quelt.h", "lib/cmake/quelt/quelt-config.cmake"}
        missing = wanted - files
        strays = {f for f in files if f.endswith(".exe") or "EASYD12" in f}
        print(f"{archives[0].name}: {len(files)} files")
        for problem, found in (("missing", missing), ("not for users", strays)):
            if found:
                print(f"{problem}: {sorted(found)}")
        return 1 if missing or strays else 0


if __name__ == "__main__":
    sys.exit(main())
