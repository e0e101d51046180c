"""The storage-card APDUs as applications send them: pyscard, through a private pcscd and the built driver, to
emulated cards of every kind."""

import time

import pytest

from conftest import TRANSPORT_KEY

ATR_1K = "3B8F8001804F0CA000000306030001000000006A"
ATR_4K = "3B8F8001804F0CA0000003060300020000000069"
ATR_MINI = "3B8F8001804F0CA000000306030026000000004D"


def test_every_reader_is_listed_and_its_card_has_the_atr_of_its_kind(kinds_station, card_kinds):
    # pcscd numbers the readers it serves: "quelt 4k 01 00".
    assert sorted(name.rsplit(" ", 2)[0] for name in kinds_station.pcscd.reader_names()) == [
        "quelt 1k", "quelt 4k", "quelt mini", "quelt uid7"]
    for reader, atr in [("quelt 1k", ATR_1K), ("quelt 4k", ATR_4K), ("quelt mini", ATR_MINI),
                        ("quelt uid7", ATR_1K)]:
        assert card_kinds(reader).atr().hex().upper() == atr, reader


@pytest.mark.parametrize("reader, apdu, data, sw", [
    ("quelt 1k", "FF CA 00 00 00", "DEADBEEF", 0x9000),
    ("quelt 1k", "FF CA 00 00 04", "DEADBEEF", 0x9000),
    ("quelt 1k", "FF CA 00 00 02", "", 0x6C04),
    ("quelt uid7", "FF CA 00 00 00", "04112233445566", 0x9000),
    ("quelt uid7", "FF CA 00 00 04", "", 0x6C07),
    ("quelt 4k", "FF CA 00 00 07", "04A1B2C3D4E5F6", 0x9000),
    ("quelt 1k", "FF CA 01 00 00", "", 0x6A81),
    ("quelt 1k", "FF CA 02 00 00", "08", 0x9000),
    ("quelt 4k", "FF CA 02 00 01", "18", 0x9000),
    ("quelt 1k", "FF CA 03 00 00", "0400", 0x9000),
    ("quelt 4k", "FF CA 03 00 00", "4200", 0x9000),
    ("quelt mini", "FF CA 03 00 01", "", 0x6C02),
])
def test_get_data_gives_the_uid_sak_and_atqa_and_says_how_long_they_are(card_kinds, reader, apdu, data, sw):
    assert card_kinds(reader).apdu(apdu) == (bytes.fromhex(data), sw)


@pytest.mark.parametrize("reader", ["quelt 1k", "quelt uid7", "quelt mini"])
def test_authenticate_update_and_read_back_several_blocks(card_kinds, reader):
    card = card_kinds(reader)
    assert card.authenticate(4) == 0x9000
    data = bytes(range(0x10, 0x40))
    card.ok("FF D6 00 04 30" + data.hex())
    assert card.ok("FF B0 00 04 30") == data
    assert card.ok("FF B0 00 05 10") == data[16:32]
    assert card.ok("FF B0 00 07 10").hex().upper() == "000000000000FF078069FFFFFFFFFFFF", "key A reads as zeros"
    # The older form of the authentication, without a data field.
    card.ok("FF 88 00 08 60 00")
    assert card.ok("FF B0 00 08 10") == bytes(16)


def test_a_16_block_sector_reads_whole_and_writes_15_blocks_in_one_apdu(card_kinds):
    card = card_kinds("quelt 4k")
    assert card.authenticate(128) == 0x9000
    data = bytes(range(240))
    card.ok("FF D6 00 80 F0" + data.hex())
    whole = card.ok("FF B0 00 80 00")
    assert len(whole) == 256
    assert whole[:240] == data
    assert whole[240:].hex().upper() == "000000000000FF078069FFFFFFFFFFFF"


def test_a_wrong_key_fails_and_the_right_one_still_opens_the_sector(card_kinds):
    card = card_kinds("quelt mini")
    assert card.authenticate(8, key="A0A1A2A3A4A5") == 0x6300
    assert card.apdu("FF B0 00 08 10")[1] == 0x6982, "the failed authentication opened nothing"
    assert card.authenticate(8) == 0x9000, "the card, idle after the failure, is selected again"
    assert card.ok("FF B0 00 08 10") == bytes(16)


def test_blocks_outside_the_open_sector_are_not_authenticated(card_kinds):
    card = card_kinds("quelt 1k")
    assert card.apdu("FF B0 00 04 10")[1] == 0x6982, "a card just powered up has no open sector"
    assert card.authenticate(4) == 0x9000
    for apdu in ["FF B0 00 08 10", "FF B0 00 03 20", "FF D6 00 08 10" + "00" * 16, "FF B1 00 09 04"]:
        assert card.apdu(apdu)[1] == 0x6982, apdu
    assert card.apdu("FF B0 00 04 10")[1] == 0x9000, "none of that reached the card: its session is open"


@pytest.mark.parametrize("reader, last", [("quelt mini", 19), ("quelt 1k", 63), ("quelt 4k", 255)])
def test_blocks_past_the_end_of_the_card_do_not_exist(card_kinds, reader, last):
    card = card_kinds(reader)
    beyond = last + 1
    for apdu in [f"FF 86 00 00 05 01 {beyond >> 8:02X} {beyond & 0xFF:02X} 60 00",
                 f"FF 88 {beyond >> 8:02X} {beyond & 0xFF:02X} 60 00",
                 f"FF B0 {beyond >> 8:02X} {beyond & 0xFF:02X} 10",
                 f"FF B0 00 {last:02X} 20",
                 f"FF D6 00 {last:02X} 20" + "00" * 32]:
        card.ok(f"FF 82 00 00 06 {TRANSPORT_KEY}")
        assert card.apdu(apdu)[1] == 0x6A82, apdu
    assert card.authenticate(last) == 0x9000, "the last block is there"


def test_value_blocks_store_increment_decrement_restore_and_read(card_kinds):
    card = card_kinds("quelt 1k")
    assert card.authenticate(8) == 0x9000
    card.ok("FF D7 00 08 05 00 00000064")
    assert card.ok("FF B1 00 08 04") == bytes.fromhex("00000064")
    card.ok("FF D7 00 08 05 01 00000019")
    assert card.ok("FF B1 00 08 04") == bytes.fromhex("0000007D")
    card.ok("FF D7 00 08 05 02 00000005")
    assert card.ok("FF B1 00 08 04") == bytes.fromhex("00000078")
    card.ok("FF D7 00 08 02 03 09")
    assert card.ok("FF B1 00 09 04") == bytes.fromhex("00000078")
    assert card.ok("FF B0 00 09 10").hex().upper() == "78000000" "87FFFFFF" "78000000" "08F708F7", \
        "a value block in the card's format, with the address of the block it came from"
    card.ok("FF D7 00 08 05 02 00000100")
    assert card.ok("FF B1 00 08 04") == bytes.fromhex("FFFFFF78"), "values are signed"

    assert card.apdu("FF B1 00 0A 04")[1] == 0x6981, "block 10 holds zeros, no value"
    assert card.apdu("FF D7 00 0B 05 00 00000001")[1] == 0x6986, "a trailer never takes a value"
    assert card.apdu("FF D7 00 0A 05 01 00000001")[1] == 0x6981, "the card refuses to increment no value"
    assert card.apdu("FF B1 00 08 04")[1] == 0x6982, "and its refusal ended the session"


@pytest.mark.parametrize("behaviour, reader, block, data", [
    ("access bits that contradict themselves", "quelt 1k", 7, f"{TRANSPORT_KEY} 000000 69 {TRANSPORT_KEY}"),
    ("a trailer condition no key can change again", "quelt 1k", 7, f"{TRANSPORT_KEY} 778788 69 {TRANSPORT_KEY}"),
    ("three blocks that end in such a trailer", "quelt 1k", 5,
     "11" * 32 + f"{TRANSPORT_KEY} 778788 69 {TRANSPORT_KEY}"),
    ("fifteen blocks that end in such a trailer", "quelt 4k", 129,
     "22" * 224 + f"{TRANSPORT_KEY} 000000 69 {TRANSPORT_KEY}"),
])
def test_a_trailer_that_would_lock_its_sector_for_good_is_not_written(card_kinds, behaviour, reader, block, data):
    card = card_kinds(reader)
    trailer = block | 3 if block < 128 else block | 15
    assert card.authenticate(block) == 0x9000
    before = card.ok(f"FF B0 00 {block:02X} {16 * (trailer - block + 1):02X}")
    data = data.replace(" ", "")
    assert card.apdu(f"FF D6 00 {block:02X} {len(data) // 2:02X} {data}")[1] == 0x6986, behaviour
    assert card.authenticate(block) == 0x9000, "the sector still opens with its key"
    assert card.ok(f"FF B0 00 {block:02X} {16 * (trailer - block + 1):02X}") == before, "nothing was written"
    card.ok(f"FF D6 00 {trailer:02X} 10 {TRANSPORT_KEY} FF078069 {TRANSPORT_KEY}"), "a sound trailer is written"


def test_a_trailer_write_the_card_would_do_only_in_part_is_refused(card_kinds):
    card = card_kinds("quelt 1k")
    key_a, key_b, new_a, new_b = "A0A1A2A3A4A5", "B0B1B2B3B4B5", "1A" * 6, "1B" * 6
    # Sector 4 in trailer condition 101: key B may write the access bits and nothing else.
    assert card.authenticate(19) == 0x9000
    card.ok(f"FF D6 00 13 10 {key_a} F7878069 {key_b}")
    assert card.authenticate(19, key_b, 0x61) == 0x9000
    before = card.ok("FF B0 00 13 10")
    # New keys with bits 001 with key B: the card would write the bits alone and keep both old keys.
    assert card.apdu(f"FF D6 00 13 10 {new_a} FF078069 {new_b}")[1] == 0x6986
    assert card.authenticate(19, key_b, 0x61) == 0x9000, "key B still opens the sector"
    assert card.ok("FF B0 00 13 10") == before, "nothing was written"
    # Key A, which key B never sees, may be meant to stay: the write is refused all the same.
    assert card.apdu(f"FF D6 00 13 10 {key_a} FF078069 {key_b}")[1] == 0x6986
    # Once key A has opened the sector, the driver knows it: new access bits 011 and general-purpose byte, the
    # keys as they are, are what key B may write whole.
    assert card.authenticate(19, key_a) == 0x9000
    assert card.authenticate(19, key_b, 0x61, number=1) == 0x9000
    card.ok(f"FF D6 00 13 10 {key_a} 7F078842 {key_b}")
    assert card.ok("FF B0 00 13 10")[6:10] == bytes.fromhex("7F078842")


def test_keys_in_the_readers_own_store_open_sectors(card_kinds):
    card = card_kinds("quelt uid7")
    key = "A0A1A2A3A4A5"
    assert card.authenticate(15) == 0x9000
    card.ok(f"FF D6 00 0F 10 {key} FF078069 {TRANSPORT_KEY}")
    card.ok(f"FF 82 20 25 06 {key}")
    assert card.apdu("FF 86 00 00 05 01 00 0C 60 25")[1] == 0x9000, "non-volatile key 0x25"
    assert card.ok("FF B0 00 0C 10") == bytes(16)
    assert card.authenticate(12) == 0x6300, "the transport key no longer opens sector 3"
    card.ok(f"FF 82 20 25 06 {TRANSPORT_KEY}")
    assert card.apdu("FF 86 00 00 05 01 00 0C 60 25")[1] == 0x6300, "the slot was overwritten"


@pytest.mark.parametrize("behaviour, apdu, sw", [
    ("another class", "00 A4 04 00 00", 0x6E00),
    ("an instruction of class FF the reader does not have", "FF 00 00 00 00", 0x6D00),
    ("get data: the ATS, which the card does not have", "FF CA 01 00 00", 0x6A81),
    ("get data: P1 04", "FF CA 04 00 00", 0x6A81),
    ("get data: P2 not 00", "FF CA 02 01 00", 0x6A81),
    ("three bytes", "FF CA 00", 0x6700),
    ("get data with a data field", "FF CA 00 00 01 00", 0x6700),
    ("a read of 15 bytes", "FF B0 00 04 0F", 0x6700),
    ("a read with a data field", "FF B0 00 04 01 00", 0x6700),
    ("an update whose data is shorter than Lc", "FF D6 00 04 10 00", 0x6700),
    ("an update of 15 bytes", "FF D6 00 04 0F" + "00" * 15, 0x6700),
    ("an update with Le after the data", "FF D6 00 04 10" + "00" * 16 + "00", 0x6700),
    ("a key of 5 bytes", "FF 82 00 00 05 FFFFFFFFFF", 0x6989),
    ("load key whose Lc and data disagree", "FF 82 00 00 06 FFFFFFFFFF", 0x6700),
    ("a volatile key numbered 0x20", "FF 82 00 20 06 FFFFFFFFFFFF", 0x6988),
    ("a non-volatile key numbered 0x1F", "FF 82 20 1F 06 FFFFFFFFFFFF", 0x6988),
    ("a non-volatile key numbered 0x70", "FF 82 20 70 06 FFFFFFFFFFFF", 0x6988),
    ("a key for the card (P1 80)", "FF 82 80 00 06 FFFFFFFFFFFF", 0x6A81),
    ("authenticate version 2", "FF 86 00 00 05 02 00 04 60 00", 0x6A81),
    ("authenticate with key type 62", "FF 86 00 00 05 01 00 04 62 00", 0x6A81),
    ("authenticate with P1 P2 not 00 00", "FF 86 00 01 05 01 00 04 60 00", 0x6A81),
    ("authenticate with Lc 4", "FF 86 00 00 04 01 00 04 60", 0x6700),
    ("authenticate with a key number never loaded", "FF 86 00 00 05 01 00 04 60 1F", 0x6983),
    ("authenticate with a key number no memory has", "FF 86 00 00 05 01 00 04 60 70", 0x6983),
    ("the older authenticate with a seventh byte", "FF 88 00 04 60 00 00", 0x6700),
    ("value operation 03 with a value", "FF D7 00 05 05 03 00000000", 0x6A81),
    ("restore without its 03", "FF D7 00 05 02 04 06", 0x6A81),
    ("a value operation of 4 bytes", "FF D7 00 05 04 00 000000", 0x6700),
    ("read value asking 16 bytes", "FF B1 00 05 10", 0x6700),
])
def test_malformed_and_unsupported_apdus_are_refused_before_the_card_sees_them(card_kinds, behaviour, apdu, sw):
    card = card_kinds("quelt 1k")
    assert card.authenticate(4) == 0x9000
    assert card.apdu(apdu) == (b"", sw), behaviour
    assert card.apdu("FF B0 00 04 10")[1] == 0x9000, f"{behaviour}: the session is still open"


def test_a_session_outlives_the_presence_polls(card_kinds):
    card = card_kinds("quelt mini")
    assert card.authenticate(16) == 0x9000
    for round in range(3):
        time.sleep(0.9)  # two or three of pcscd's polls, each well past the time a recent answer counts
        card.ok("FF D6 00 10 10" + f"{round:02X}" * 16)
        time.sleep(0.9)
        assert card.ok("FF B0 00 10 10") == bytes([round] * 16), f"round {round}"
