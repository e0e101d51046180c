"""Cards laid out for NDEF the way phones and the field's tools lay them out, built here from the published layout
(not by the tool), so that the tool is tested against cards it did not write. bench/ndef_read.py reads them too."""

MAD_KEY_A = "A0A1A2A3A4A5"
NDEF_KEY_A = "D3F7D3F7D3F7"
ISSUER_KEY_B = "FFFFFFFFFFFF"  # what phones leave as key B
MAD_ACCESS = "787788"
NDEF_ACCESS = "7F0788"
READ_ONLY_ACCESS = "078F0F"
NDEF_AID = 0xE103


def mad_crc(data: bytes) -> int:
    """CRC-8 of the directory: polynomial 0x1D, preset 0xC7, MSB first, no final XOR."""
    crc = 0xC7
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


assert mad_crc(bytes([0x01]) + bytes([0x03, 0xE1]) * 15) == 0x14  # the published test vectors
assert mad_crc(bytes([0x00, 0x03, 0xE1]) + bytes(28)) == 0xDB


def blank_1k(uid: bytes) -> list:
    """A 1K card in transport configuration: block 0 from a 4-byte UID, keys FFFFFFFFFFFF, access FF 07 80 69."""
    zero = uid + bytes([uid[0] ^ uid[1] ^ uid[2] ^ uid[3]]) + bytes.fromhex("080400") + bytes(8)
    trailer = bytes.fromhex("FFFFFFFFFFFF FF078069 FFFFFFFFFFFF")
    return [zero if b == 0 else trailer if b % 4 == 3 else bytes(16) for b in range(64)]


def eml(blocks: list) -> str:
    return "".join(block.hex().upper() + "\n" for block in blocks)


def tlv(message: bytes) -> bytes:
    """The NDEF message TLV and the terminator: a one-byte length up to 254, else FF and two bytes."""
    length = bytes([len(message)]) if len(message) < 0xFF else bytes([0xFF]) + len(message).to_bytes(2, "big")
    return b"\x03" + length + message + b"\xfe"


def ndef_card(message: bytes, uid: bytes = bytes.fromhex("04A1B2C3"), ndef_sectors=range(1, 16),
              stream: bytes = None, mad_crc_fix: int = 0) -> list:
    """A 1K card as a phone formats it: MAD1 in sector 0 naming `ndef_sectors` as NDEF (the rest free), the
    NDEF sectors with the public key A and read/write access bits, and the TLV stream of `message` (or `stream`
    as it is) across their data blocks. `mad_crc_fix` is XORed into the stored CRC (a directory that fails it)."""
    blocks = blank_1k(uid)
    aids = [NDEF_AID if sector in ndef_sectors else 0 for sector in range(1, 16)]
    directory = bytes([0x01]) + b"".join(aid.to_bytes(2, "little") for aid in aids)
    mad = bytes([mad_crc(directory) ^ mad_crc_fix]) + directory
    blocks[1], blocks[2] = mad[:16], mad[16:]
    blocks[3] = bytes.fromhex(MAD_KEY_A + MAD_ACCESS + "C1" + ISSUER_KEY_B)
    data = stream if stream is not None else tlv(message)
    for sector in ndef_sectors:
        blocks[sector * 4 + 3] = bytes.fromhex(NDEF_KEY_A + NDEF_ACCESS + "40" + ISSUER_KEY_B)
        for block in range(sector * 4, sector * 4 + 3):
            blocks[block] = data[:16].ljust(16, b"\0")
            data = data[16:]
    assert not data, "the stream does not fit the sectors"
    return blocks


def short_record(tnf: int, type_: bytes, payload: bytes, first=True, last=True) -> bytes:
    header = (0x80 if first else 0) | (0x40 if last else 0) | 0x10 | tnf
    return bytes([header, len(type_), len(payload)]) + type_ + payload


def long_record(tnf: int, type_: bytes, payload: bytes, first=True, last=True) -> bytes:
    header = (0x80 if first else 0) | (0x40 if last else 0) | tnf
    return bytes([header, len(type_)]) + len(payload).to_bytes(4, "big") + type_ + payload


def uri_record(code: int, rest: str, **where) -> bytes:
    return short_record(1, b"U", bytes([code]) + rest.encode(), **where)


def text_record(text: str, lang: str = "en", utf16: bool = False, **where) -> bytes:
    body = text.encode("utf-16-be") if utf16 else text.encode()
    status = (0x80 if utf16 else 0) | len(lang)
    payload = bytes([status]) + lang.encode() + body
    return (short_record if len(payload) < 256 else long_record)(1, b"T", payload, **where)
