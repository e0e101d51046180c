"""What PC/SC clients ask beyond the blocks: every card of the Classic family by its SAK (ATR card name, GET DATA
of the SAK and the ATQA, the blocks there are), and the reader's attributes, through pcscd and pyscard."""

import struct

import pytest
from smartcard import scard

TRANSPORT_KEY = "FFFFFFFFFFFF"


def storage_card_atr(name: int) -> str:
    atr = bytes.fromhex("3B8F8001804F0CA0000003060300000000000000")
    atr = atr[:13] + name.to_bytes(2, "big") + atr[15:]
    check = 0
    for byte in atr[1:-1]:
        check ^= byte
    return (atr[:-1] + bytes([check])).hex().upper()


@pytest.fixture(scope="module")
def family(module_station):
    module_station.emulator("quelt 88", "--card", "1k", "--sak", "88")
    module_station.emulator("quelt 2k", "--card", "2k")
    module_station.emulator("quelt sl2", "--card", "2k", "--sak", "10", "--uid", "04A1B2C3D4E5F6")
    module_station.emulator("quelt iso4", "--card", "1k", "--sak", "20")
    module_station.emulator("quelt named", "--version-text", "RW-12 v2.3.17", "--serial", "0102030405060708")
    module_station.start()
    return module_station


@pytest.fixture
def card(family):
    opened = []

    def connect(reader):
        opened.append(family.card(reader))
        return opened[-1]

    yield connect
    for each in opened:
        each.close()


@pytest.mark.parametrize("reader, name, sak, atqa, last", [
    ("quelt 88", 0x0001, "88", "0400", 63),
    ("quelt 2k", 0x0036, "19", "0400", 127),
    ("quelt sl2", 0x0038, "10", "4400", None),
    ("quelt iso4", 0x0000, "20", "0400", None),
])
def test_each_card_of_the_family_has_its_atr_sak_atqa_and_blocks(card, reader, name, sak, atqa, last):
    connection = card(reader)
    assert connection.atr().hex().upper() == storage_card_atr(name)
    assert connection.apdu("FF CA 02 00 00") == (bytes.fromhex(sak), 0x9000)
    assert connection.apdu("FF CA 03 00 00") == (bytes.fromhex(atqa), 0x9000)
    if last is None:
        assert connection.authenticate(4) == 0x6A81, "no block command on such a card"
        assert connection.apdu("FF B0 00 04 10")[1] == 0x6A81
        return
    assert connection.authenticate(last) == 0x9000
    assert connection.ok(f"FF B0 00 {last:02X} 10").hex().upper() == "000000000000FF078069FFFFFFFFFFFF"
    assert connection.authenticate(last + 1) == 0x6A82


@pytest.mark.parametrize("reader, attribute, value", [
    ("quelt named", scard.SCARD_ATTR_VENDOR_NAME, b"quelt\0"),
    ("quelt named", scard.SCARD_ATTR_VENDOR_IFD_TYPE, b"RW-12\0"),
    ("quelt named", scard.SCARD_ATTR_VENDOR_IFD_VERSION, struct.pack("=I", 0x02030011)),
    ("quelt named", scard.SCARD_ATTR_VENDOR_IFD_SERIAL_NO, b"0102030405060708\0"),
    ("quelt 2k", scard.SCARD_ATTR_VENDOR_IFD_TYPE, b"quelt-sim\0"),
    ("quelt 2k", scard.SCARD_ATTR_VENDOR_IFD_VERSION, struct.pack("=I", 0x01000000)),
    ("quelt 2k", scard.SCARD_ATTR_VENDOR_IFD_SERIAL_NO, b"5155454C54000001\0"),
    ("quelt 2k", scard.SCARD_ATTR_MAXINPUT, struct.pack("=I", 260)),
    ("quelt 2k", scard.SCARD_ATTR_ICC_PRESENCE, b"\x02"),
    ("quelt 2k", scard.SCARD_ATTR_ATR_STRING, bytes.fromhex(storage_card_atr(0x0036))),
])
def test_the_reader_answers_the_attributes_pcsc_drivers_give(card, reader, attribute, value):
    assert bytes(card(reader).connection.getAttrib(attribute)) == value
