"""A private pcscd with quelt readers, for the driver's tests and measurements.

pcscd runs in a mount namespace of its own: a tmpfs over /run holds its socket directory, which is a directory of
the caller's bind-mounted there, and an empty tmpfs over pcsc-lite's driver folder keeps it from taking any USB
reader of the machine. Its reader file lists only the emulators given. Clients reach it through
PCSCLITE_CSOCK_NAME, which libpcsclite reads once per process: set it (use_socket) before the first PC/SC call.
"""

from __future__ import annotations

import os
import shlex
import signal
import subprocess
import time
from pathlib import Path
from typing import Dict, List, Optional

QUELT_SIM = os.environ.get("QUELT_SIM", "quelt-sim")
QUELT_IFD = os.environ.get("QUELT_IFD", "libifd-quelt.so")
# A sanitizer build's runtime, which pcscd must load before the instrumented driver. Only pcscd gets it: the
# shell and tools on the way there are not instrumented, and some do not run with it at all.
SANITIZER_PRELOAD = os.environ.get("QUELT_PCSCD_PRELOAD", "")
TSAN_SUPPRESSIONS = Path(__file__).with_name("pcscd.tsan-suppressions")

USB_DRIVERS = "/usr/lib/pcsc/drivers"


def use_socket(directory: Path) -> None:
    """Points this process's PC/SC clients at the pcscd whose socket directory is `directory`."""
    os.environ["PCSCLITE_CSOCK_NAME"] = str(directory / "pcscd.comm")


class Emulator:
    """quelt-sim behind a symlink that stays put, so that it can be killed and started again at the same name."""

    def __init__(self, link: Path, *options: str):
        self.link = link
        self.options = options
        self.process: Optional[subprocess.Popen] = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen([QUELT_SIM, "--link", str(self.link), *self.options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not self.process.stdout.readline().strip():
            raise RuntimeError(f"quelt-sim {' '.join(self.options)}: {self.process.stderr.read()}")

    def device(self, baud: int = 115200, address: int = 0) -> str:
        return f"{self.link}:{baud}:{address}"

    def take_card(self) -> None:
        self.process.send_signal(signal.SIGUSR1)

    def put_card_back(self) -> None:
        self.process.send_signal(signal.SIGUSR2)

    def kill(self) -> None:
        """Pulls the plug: no save, no goodbye."""
        self.process.kill()
        self.process.wait(timeout=10)
        self._close()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self._close()

    def _close(self) -> None:
        self.process.stdout.close()
        self.process.stderr.close()


class Pcscd:
    """pcscd in its own mount namespace, serving the reader entries {name: DEVICENAME} and nothing else; ready
    once it lists `expected` readers (by default every entry)."""

    def __init__(self, workdir: Path, socket_dir: Path, readers: Dict[str, str], expected: Optional[int] = None):
        self.names = list(readers)
        self.expected = len(readers) if expected is None else expected
        self.conf = workdir / "reader.conf"
        self.conf.write_text("".join(
            f'FRIENDLYNAME "{name}"\nDEVICENAME {device}\nLIBPATH {QUELT_IFD}\nCHANNELID 0\n\n'
            for name, device in readers.items()))
        self.log_path = workdir / "pcscd.log"
        socket_dir.mkdir(exist_ok=True)
        for stale in ("pcscd.comm", "pcscd.pid"):
            (socket_dir / stale).unlink(missing_ok=True)
        # mount -n: no mtab update, which would create /run/mount on the machine before the tmpfs covers /run.
        script = " && ".join([
            "mount -n -t tmpfs tmpfs /run",
            "mkdir -p /run/pcscd",
            f"mount -n --bind {shlex.quote(str(socket_dir))} /run/pcscd",
            f"{{ [ ! -d {USB_DRIVERS} ] || mount -n -t tmpfs tmpfs {USB_DRIVERS}; }}",
            f"exec {self.sanitizer_environment()}pcscd -f -d -c {shlex.quote(str(self.conf))}",
        ])
        namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([*namespace, "sh", "-c", script], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.wait_for_readers()

    @staticmethod
    def sanitizer_environment() -> str:
        """`env ...` for pcscd in a sanitizer build, else nothing."""
        if not SANITIZER_PRELOAD:
            return ""
        words = [f"LD_PRELOAD={SANITIZER_PRELOAD}"]
        if "tsan" in Path(SANITIZER_PRELOAD).name:
            options = os.environ.get("TSAN_OPTIONS", "")
            words.append(f"TSAN_OPTIONS={options} suppressions={TSAN_SUPPRESSIONS}")
        return "env " + " ".join(shlex.quote(word) for word in words) + " "

    @staticmethod
    def reader_names() -> List[str]:
        """The readers pcscd lists, as clients name them ("quelt 1k 00 00"); empty while it is not listening.
        A context of its own each time: pyscard's shared one does not outlive a pcscd that was stopped."""
        from smartcard import scard
        hresult, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        if hresult != scard.SCARD_S_SUCCESS:
            return []
        try:
            hresult, names = scard.SCardListReaders(context, [])
            return list(names) if hresult == scard.SCARD_S_SUCCESS else []
        finally:
            scard.SCardReleaseContext(context)

    def wait_for_readers(self, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while len(self.reader_names()) < self.expected:
            if self.process.poll() is not None:
                raise RuntimeError(f"pcscd exited with {self.process.returncode}:\n{self.log_text()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"pcscd did not list {self.names} within {timeout} s:\n{self.log_text()}")
            time.sleep(0.05)

    def log_text(self) -> str:
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
