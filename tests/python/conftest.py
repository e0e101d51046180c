"""quelt-sim for the Python package's tests: QUELT_SIM names the emulator, QUELT_LIBRARY the library."""

import os
import signal
import subprocess

import pytest

QUELT_SIM = os.environ.get("QUELT_SIM", "quelt-sim")


@pytest.fixture
def start_sim():
    """start_sim(*quelt-sim options, log=None) -> the device path; each emulator is stopped at the end of the test.
    With a log path, the emulator logs every request and reply there (--log)."""
    started = []

    def start(*args: str, log=None) -> str:
        if log is None:
            process = subprocess.Popen([QUELT_SIM, *args], stdout=subprocess.PIPE, text=True)
        else:
            with open(log, "w") as stderr:
                process = subprocess.Popen([QUELT_SIM, *args, "--log"], stdout=subprocess.PIPE, stderr=stderr,
                                           text=True)
        started.append(process)
        port = process.stdout.readline().strip()
        assert port, f"quelt-sim {' '.join(args)} did not start"
        return port

    yield start
    for process in started:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        process.stdout.close()
