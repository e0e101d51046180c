"""quelt probe against emulators and a pseudo-terminal that only records, listed through a made-up system root:
it finds every reader at its rate and address, sends nothing unless asked, leaves busy ports alone and puts
each port's settings back."""

import fcntl
import os
import struct
import termios
import threading
import time
from pathlib import Path

import pytest

from conftest import quelt

# struct termios2 and its ioctls (asm-generic encoding), to give the recorder a rate outside the B constants.
TERMIOS2 = struct.Struct("4I B 19s 2I")
TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
BOTHER = 0o010000
CBAUD = 0o010017


def line_settings(fd: int):
    """The port's settings: the termios fields and, read through termios2, the rate."""
    raw = fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))
    return termios.tcgetattr(fd)[:4], TERMIOS2.unpack(raw)[-1]


def set_custom_rate(fd: int, rate: int) -> None:
    fields = list(TERMIOS2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))))
    fields[2] = (fields[2] & ~CBAUD) | BOTHER
    fields[-2] = fields[-1] = rate
    fcntl.ioctl(fd, TCSETS2, TERMIOS2.pack(*fields))


def make_system(root: Path, ports: list) -> Path:
    """A system root with the kernel's view of serial ports: each port (name, device it leads to, details) gets
    /dev/NAME, /sys/class/tty/NAME with its device, and for USB adapters the USB device above it and, where the
    adapter has a serial number, a by-id name.
    /proc is the running system's, for its lock table."""
    (root / "dev/serial/by-id").mkdir(parents=True)
    (root / "sys/class/tty/tty0").mkdir(parents=True)  # a virtual console: no device, never listed
    (root / "proc").symlink_to("/proc")
    for number, (name, target, details) in enumerate(ports):
        (root / "dev" / name).symlink_to(target)
        usb = details.get("usb")
        if usb:
            adapter = root / f"sys/devices/pci0000:00/usb1/1-{number}"
            device = adapter / f"1-{number}:1.0" / name
            device.mkdir(parents=True)
            for field in ("idVendor", "idProduct", "serial", "manufacturer", "product"):
                (adapter / field).write_text(usb[field] + "\n")
            driver = root / "sys/bus/usb-serial/drivers" / details["driver"]
            if usb["serial"]:
                (root / "dev/serial/by-id" / f"usb-{usb['manufacturer']}_{usb['serial']}-if00-port0").symlink_to(
                    f"../../{name}")
        else:
            device = root / f"sys/devices/pnp0/00:0{number}"
            device.mkdir(parents=True)
            driver = root / "sys/bus/pnp/drivers" / details["driver"]
        driver.mkdir(parents=True, exist_ok=True)
        (device / "driver").symlink_to(driver)
        tty = root / "sys/class/tty" / name
        tty.mkdir(parents=True)
        (tty / "device").symlink_to(device)
        if "uart" in details:
            (tty / "type").write_text(f"{details['uart']}\n")
    return root


FTDI = {"idVendor": "0403", "idProduct": "6001", "serial": "A10K3XYZ", "manufacturer": "FTDI",
        "product": "FT232R USB UART"}
CH340 = {"idVendor": "1a86", "idProduct": "7523", "serial": "", "manufacturer": "QinHeng", "product": "USB Serial"}


@pytest.fixture
def bench(start_sim, recorder, tmp_path):
    """Three emulators (one a bus of three), a recorder and a ghost ttyS without a UART, listed in a system root.
    The recorder's line starts at a rate outside the B constants, with settings of its own."""
    sims = {
        "ttyUSB0": start_sim("--baud", "9600"),
        "ttyUSB1": start_sim("--baud", "57600", "--address", "9"),
        "ttyACM0": start_sim("--baud", "19200", "--bus", "3,4=11223344,12"),
    }
    listening, ghost = recorder(), recorder()
    attributes = termios.tcgetattr(listening.slave)
    attributes[3] &= ~termios.ECHO
    attributes[0] |= termios.ICRNL
    termios.tcsetattr(listening.slave, termios.TCSANOW, attributes)
    set_custom_rate(listening.slave, 250000)
    root = make_system(tmp_path / "root", [
        ("ttyUSB0", sims["ttyUSB0"].port, {"usb": FTDI, "driver": "ftdi_sio"}),
        ("ttyUSB1", sims["ttyUSB1"].port, {"usb": CH340, "driver": "ch341-uart"}),
        ("ttyACM0", sims["ttyACM0"].port, {"usb": dict(FTDI, serial="B2", idProduct="6015"), "driver": "cdc_acm"}),
        ("ttyS0", listening.port, {"uart": 4, "driver": "serial"}),
        ("ttyS1", ghost.port, {"uart": 0, "driver": "serial"}),
    ])
    return root, listening, ghost


def frames(data: bytes) -> list:
    """Request frames (start, address, length, payload, check) in what a recorder received."""
    found = []
    while len(data) >= 4:
        length = data[2]
        found.append(data[:length + 4])
        data = data[length + 4:]
    return found


def test_intrusive_probe_finds_the_five_readers_at_their_rates_and_addresses(bench):
    root, listening, ghost = bench
    before = line_settings(listening.slave)
    start = time.monotonic()
    run = quelt("--json", "probe", "--intrusive", "--sysroot", str(root), "--addresses", "1-15", timeout=60)
    elapsed = time.monotonic() - start
    assert run.code == 0, run
    dev = f"{root}/dev"
    found = {(reader["port"], reader["baud"], reader["address"]) for reader in run.json["readers"]}
    assert found == {(f"{dev}/ttyUSB0", 9600, 0), (f"{dev}/ttyUSB1", 57600, 9), (f"{dev}/ttyACM0", 19200, 3),
                     (f"{dev}/ttyACM0", 19200, 4), (f"{dev}/ttyACM0", 19200, 12)}, run
    assert len(run.json["readers"]) == 5
    assert {reader["version"] for reader in run.json["readers"]} == {"quelt-sim 1.0"}
    # The ports go in parallel; the slowest tries five rates at 16 addresses. Each silent address costs its
    # time-out (the exchange on the wire, and 20 ms as these ports sit on USB adapters) and as long again while
    # the library waits for a quiet line before it resynchronises: 4.3 s in all, with the opens. Stated: within 8 s.
    print(f"probe of 4 ports over 5 rates and 16 addresses: {elapsed:.2f} s")
    assert elapsed < 8, run

    ports = {entry["port"]: entry for entry in run.json["ports"]}
    assert sorted(ports) == [f"{dev}/ttyACM0", f"{dev}/ttyS0", f"{dev}/ttyUSB0", f"{dev}/ttyUSB1"], \
        "ttyS1 has no UART behind it"
    assert ports[f"{dev}/ttyUSB0"]["usb"] == {"vendor": "0403", "product": "6001", "serial": "A10K3XYZ",
                                              "manufacturer": "FTDI", "name": "FT232R USB UART"}
    assert ports[f"{dev}/ttyUSB0"]["by_id"] == f"{dev}/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0"
    assert ports[f"{dev}/ttyUSB0"]["driver"] == "ftdi_sio"
    assert ports[f"{dev}/ttyS0"]["kind"] == "UART 16550A"
    assert all(entry["probed"] and entry["busy"] is False for entry in ports.values())

    # One request to each of the 16 addresses at each of the 5 rates, each harmless, and the port left as it was:
    # the get-address request, or after a silent address the request that brings the line back in step (an
    # unknown command, which a reader answers with that status and nothing else; its answer lets the
    # get-address request go out). The first address at each rate follows a fresh open, so it gets the
    # get-address request.
    sent = frames(bytes(listening.received))
    assert [frame[1] for frame in sent] == list(range(16)) * 5, listening.received.hex()
    assert all(frame[2:4] in (b"\x01\x25", b"\x01\x7e") for frame in sent), listening.received.hex()
    assert all(frame[3] == 0x25 for frame in sent[::16]), listening.received.hex()
    assert ports[f"{dev}/ttyS0"]["requests"] == 80
    assert line_settings(listening.slave) == before
    assert ghost.received == b""

    human = quelt("probe", "--sysroot", str(root), "--addresses", "1-15", f"{dev}/ttyACM0", f"{dev}/ttyUSB1")
    assert human.code == 0, human
    assert f"quelt-sim 1.0        --port {dev}/serial/by-id/usb-FTDI_B2-if00-port0 --baud 19200 --address 12\n" \
        in human.out, human
    assert f"--port {dev}/ttyUSB1 --baud 57600 --address 9\n" in human.out, "a port without a by-id name"


def test_plain_probe_lists_the_ports_and_sends_nothing(bench):
    root, listening, ghost = bench
    run = quelt("probe", "--sysroot", str(root))
    assert run.code == 0, run
    assert f"{root}/dev/ttyUSB0" in run.out and "USB 0403:6001 FTDI FT232R USB UART, serial A10K3XYZ, ftdi_sio" \
        in run.out, run
    assert "nothing sent: give --intrusive, or the ports to probe" in run.out
    as_json = quelt("--json", "probe", "--sysroot", str(root))
    assert as_json.json["readers"] == [] and len(as_json.json["ports"]) == 4
    assert not any(entry["probed"] for entry in as_json.json["ports"])
    time.sleep(0.2)
    assert listening.received == b"" and ghost.received == b""


def test_a_busy_port_is_named_and_left_alone(recorder, tmp_path):
    held = recorder()
    holder = os.open(held.port, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        root = make_system(tmp_path / "root", [("ttyS0", held.port, {"uart": 4, "driver": "serial"})])
        for args in (["--sysroot", str(root), "--intrusive"], [held.port]):
            run = quelt("--json", "probe", *args)
            assert run.code == 0, run
            [entry] = run.json["ports"]
            assert entry["busy"] is True and not entry["probed"], run
            assert entry["held_by"].startswith(f"pid {os.getpid()} ("), run
        human = quelt("probe", held.port)
        assert f"busy: pid {os.getpid()}" in human.out and "no port could be probed" in human.out, human
    finally:
        os.close(holder)
    time.sleep(0.2)
    assert held.received == b""


def test_a_port_with_nobody_behind_it_is_reported_as_such(recorder):
    silent = recorder()
    run = quelt("probe", "--rates", "115200,38400", silent.port)
    assert run.code == 0, run
    assert "probed in" in run.out and "2 requests: no reader" in run.out, run
    assert "no reader answered on the 1 port probed (rates 115200,38400; 1 address)" in run.out


@pytest.mark.parametrize("args, message", [
    (["--addresses", "0-256"], "--addresses: '256' is not a number from 0 to 255"),
    (["--addresses", "9-3"], "--addresses: the range '9-3' runs backwards"),
    (["--rates", "9600,fast"], "--rates: 'fast' is not a number from 1 to 4000000"),
    (["--rates", "0"], "--rates: '0' is not a number"),
    (["--addresses", "-1"], "--addresses: '-1' is not a number from 0 to 255"),
    (["--addresses", "3-"], "--addresses: '3-' is not a number from 0 to 255"),
    (["--rates", "9600,"], "--rates: '9600,' is not a number from 1 to 4000000"),
])
def test_probe_refuses_lists_it_cannot_take(args, message):
    run = quelt("probe", *args, "/dev/null")
    assert run.code == 2, run
    assert message in run.err, run


@pytest.mark.parametrize("planted", ["a FIFO", "a symlink to /dev/zero", "a huge file"])
def test_a_file_planted_as_a_lock_file_holds_nothing_up(recorder, tmp_path, planted):
    port = recorder()
    root = make_system(tmp_path / "root", [("ttyS0", port.port, {"uart": 4, "driver": "serial"})])
    lock = root / "run/lock/LCK..ttyS0"
    lock.parent.mkdir(parents=True)
    if planted == "a FIFO":
        os.mkfifo(lock)
    elif planted == "a huge file":
        with open(lock, "wb") as file:
            file.truncate(1 << 30)
    else:
        lock.symlink_to("/dev/zero")
    run = quelt("--json", "probe", "--sysroot", str(root), timeout=10)
    assert run.code == 0, run
    [entry] = run.json["ports"]
    assert entry["busy"] is False, run


def test_a_port_reached_through_another_name_is_locked_by_its_devices_lock_file(recorder, tmp_path):
    held = recorder()
    root = make_system(tmp_path / "root", [])
    (root / "run/lock").mkdir(parents=True)
    (root / "run/lock" / f"LCK..{os.path.basename(held.port)}").write_text(f"{os.getpid():>10}\n")
    alias = tmp_path / "reader"
    alias.symlink_to(held.port)
    run = quelt("--json", "probe", "--sysroot", str(root), str(alias))
    assert run.code == 0, run
    [entry] = run.json["ports"]
    assert entry["busy"] is True and entry["held_by"].endswith("by its lock file"), run
    time.sleep(0.2)
    assert held.received == b"", "a locked port is not probed"


def test_a_port_that_echoes_every_request_has_no_reader(tmp_path):
    # A loopback adapter, a modem with echo on, `socat PTY EXEC:cat`: our own frame comes back, well formed.
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    echoed = bytearray()

    def echo():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            echoed.extend(chunk)
            os.write(master, chunk)

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    try:
        run = quelt("--json", "probe", "--rates", "9600,115200", "--addresses", "0-3", os.ttyname(slave))
        assert run.code == 0, run
        assert run.json["readers"] == [], run
        assert len(frames(bytes(echoed))) >= 8, "every request went out, and came back"
    finally:
        os.close(slave)
        os.close(master)
        thread.join(timeout=5)
