"""Several readers through one driver: two emulators, two reader entries, two application threads at once."""

import sys
import threading
import time
from pathlib import Path

from conftest import Card

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from late_server import LateServer  # noqa: E402
from ser2net import Ser2net  # noqa: E402


def test_reader_entries_name_port_rate_and_address(station):
    plain = station.emulator("quelt plain", "--uid", "01010101")
    colons = station.emulator("quelt pci-0000:00:14.0-usb-0:2:1.0-port0", "--uid", "02020202")
    addressed = station.emulator("quelt addressed", "--uid", "03030303", "--address", "7")
    digits = station.emulator("quelt ends in :1", "--uid", "04040404")
    spare = station.emulator("quelt spare")
    station.start({
        "quelt plain": str(plain.link),                     # 9600 baud, address 0
        "quelt colons": f"{colons.link}:115200",            # a port name with colons of its own
        "quelt addressed": f"{addressed.link}:19200:7",
        "quelt digits": f"{digits.link}:115200:0",          # a port name ending in :digits, rate and address
        "quelt rate 0": f"{spare.link}:0",
        "quelt address 256": f"{spare.link}:9600:256",
    }, expected=4)
    time.sleep(0.5)  # pcscd has given up on the two entries it could not open
    assert sorted(name.rsplit(" ", 2)[0] for name in station.pcscd.reader_names()) == [
        "quelt addressed", "quelt colons", "quelt digits", "quelt plain"]
    for reader, uid in [("quelt plain", "01010101"), ("quelt colons", "02020202"), ("quelt addressed", "03030303"),
                        ("quelt digits", "04040404")]:
        assert station.card(reader).ok("FF CA 00 00 00").hex().upper() == uid, reader


def test_a_reader_entry_on_the_network_spells_its_rate_and_address(station):
    # ser2net sets the line to 115200 and the emulator runs at 9600: only the entry's own rate reaches the card.
    emulator = station.emulator("quelt network", "--uid", "05050505", "--baud", "9600")
    with Ser2net(str(emulator.link), [("telnet(rfc2217),tcp", 115200)]) as server:
        name = server.names[0]
        station.start({
            "quelt network": f"{name}:9600:0",
            "quelt no address": f"{name}:9600",  # would read as rate <PORT> and address 9600
            "quelt bare": name,
        }, expected=1)
        time.sleep(0.5)  # pcscd has given up on the entries it could not open
        assert [n.rsplit(" ", 2)[0] for n in station.pcscd.reader_names()] == ["quelt network"]
        card = station.card("quelt network")
        assert card.ok("FF CA 00 00 00").hex().upper() == "05050505"
        assert card.authenticate(4) == 0x9000
        assert card.ok("FF B0 00 04 10") == bytes(16)
        station.stop()  # while ser2net still serves it


def test_a_reader_entry_with_an_ipv6_address_is_quoted_and_the_entries_after_it_are_read(station):
    # pcsc-lite's reader.conf refuses [ and ] outside quotes (and then misreads the entries after them).
    emulator = station.emulator("quelt ipv6", "--uid", "06060606", "--baud", "9600")
    after = station.emulator("quelt after", "--uid", "07070707")
    with Ser2net(str(emulator.link), [("telnet(rfc2217),tcp", 9600)]) as server, \
            LateServer(server.ports[0], 0, host="::1") as six:
        station.start({
            "quelt ipv6": f'"{six.name("rfc2217")}:9600:0"',
            "quelt after": str(after.link),
        })
        assert sorted(n.rsplit(" ", 2)[0] for n in station.pcscd.reader_names()) == ["quelt after", "quelt ipv6"]
        assert station.card("quelt ipv6").ok("FF CA 00 00 00").hex().upper() == "06060606"
        assert station.card("quelt after").ok("FF CA 00 00 00").hex().upper() == "07070707"
        station.stop()  # while the server still serves it


def test_two_readers_serve_two_threads_at_once_each_its_own_card_and_keys(station):
    # Each reply 10 ms late: one reader alone needs rounds x 2 exchanges x 10 ms, two taking turns twice that.
    delay = 0.010
    station.emulator("quelt left", "--card", "1k", "--uid", "0A0B0C0D", "--delay", str(int(delay * 1000)))
    station.emulator("quelt right", "--card", "4k", "--uid", "01020304", "--delay", str(int(delay * 1000)))
    station.start()
    rounds = 40
    took = {}
    start = threading.Barrier(2)
    failures = []

    def work(reader: str, uid: str, marker: int):
        card = Card(reader)
        try:
            assert card.ok("FF CA 00 00 00").hex().upper() == uid
            assert card.authenticate(4) == 0x9000
            start.wait(timeout=10)
            began = time.monotonic()
            for n in range(rounds):
                data = bytes([marker, n]) * 8
                card.ok("FF D6 00 05 10" + data.hex())
                assert card.ok("FF B0 00 05 10") == data, f"{reader}, round {n}"
            took[reader] = time.monotonic() - began
        except Exception as error:  # reported by the main thread
            failures.append(f"{reader}: {error!r}")
        finally:
            card.close()

    threads = [threading.Thread(target=work, args=("quelt left", "0A0B0C0D", 0x11)),
               threading.Thread(target=work, args=("quelt right", "01020304", 0x22))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "a reader hung"
    assert failures == []
    in_turn = 2 * rounds * 2 * delay
    assert max(took.values()) < 0.8 * in_turn, f"{took}: the readers took turns"

    # Volatile keys belong to their reader.
    left, right = Card("quelt left"), Card("quelt right")
    try:
        left.ok("FF 82 00 07 06 FFFFFFFFFFFF")
        assert right.apdu("FF 86 00 00 05 01 00 04 60 07")[1] == 0x6983
        assert left.apdu("FF 86 00 00 05 01 00 04 60 07")[1] == 0x9000
    finally:
        left.close()
        right.close()
