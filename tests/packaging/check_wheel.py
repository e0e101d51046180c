#!/usr/bin/python3
"""The wheel as a user installs it: a fresh virtual environment, pip install of the .whl alone (no index, no
QUELT_LIBRARY, no PYTHONPATH), then the installed package scans quelt-sim's card and dumps it through the card
engine, both libraries loaded from inside the wheel.

usage: check_wheel.py PYTHON WHEEL QUELT_SIM WORK_DIR [NAME=VALUE ...]   (the environment of the last step only:
a sanitizer's runtime)"""
import os
import shutil
import signal
import subprocess
import sys

SCAN = """
import quelt, sys
with quelt.Reader(sys.argv[1], baud=115200) as r:
    card = r.scan()
print(quelt.__file__)
print(quelt.lib._name)
print(card.uid.hex(), card.type)
with quelt.Reader(sys.argv[1], baud=115200) as r:
    image = r.dump()
print(quelt.card._lib()._name)
print(image.kind, len(image.blocks), image.complete, image.keys[39] == (bytes.fromhex("FF" * 6),) * 2)
"""


def main(python, wheel, sim, work, *environment):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    venv = os.path.join(work, "venv")
    clean = {k: v for k, v in os.environ.items()
             if k not in ("QUELT_LIBRARY", "QUELT_CARD_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    subprocess.run([python, "-m", "venv", venv], check=True, env=clean)
    venv_python = os.path.join(venv, "bin", "python")
    subprocess.run([venv_python, "-m", "pip", "install", "--quiet", "--no-index", wheel], check=True, env=clean,
                   cwd=work)
    emulator = subprocess.Popen([sim, "--card", "4k", "--uid", "04112233445566"], stdout=subprocess.PIPE, text=True)
    try:
        port = emulator.stdout.readline().strip()
        assert port, "quelt-sim did not start"
        run = subprocess.run([venv_python, "-c", SCAN, port], capture_output=True, text=True, cwd=work,
                             env={**clean, **dict(e.split("=", 1) for e in environment)})
    finally:
        emulator.send_signal(signal.SIGTERM)
        emulator.wait(timeout=10)
    assert run.returncode == 0, run.stderr
    package, library, card, engine, dump = run.stdout.splitlines()
    site = os.path.join(venv, "lib")
    assert package.startswith(site) and package.endswith("site-packages/quelt/__init__.py"), package
    assert library.startswith(os.path.dirname(package) + os.sep), f"the library loaded is not the wheel's: {library}"
    assert card == "04112233445566 MIFARE Classic 4K", card
    assert engine.startswith(os.path.dirname(package) + os.sep), f"the engine loaded is not the wheel's: {engine}"
    assert dump == "4K 256 True True", dump
    print(f"{os.path.basename(wheel)}: installed, scanned with {os.path.basename(library)} and dumped with "
          f"{os.path.basename(engine)} from the wheel")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
