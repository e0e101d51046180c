"""Cards laid out as phones and tag tools lay out NDEF on a MIFARE Classic 1K, for the emulator (--load FILE.eml):
the application directory in sector 0 (public key A A0A1A2A3A4A5, access bits 78 77 88, GPB C1), the NDEF
sectors after it (public key A D3F7D3F7D3F7, access bits 7F 07 88, GPB 40), one TLV stream across their data
blocks, the other sectors in transport configuration. The records are written here byte by byte from the NFC
Forum's layout, independently of the engine that reads them."""

from pathlib import Path
from typing import Iterable, List

MAD_KEY = bytes.fromhex("A0A1A2A3A4A5")
NDEF_KEY = bytes.fromhex("D3F7D3F7D3F7")
TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
ISSUER_KEY_B = bytes.fromhex("B0B1B2B3B4B5")  # the key B a test's issuer keeps
URI_PREFIXES = {"https://www.": 0x02, "http://www.": 0x01, "https://": 0x04, "http://": 0x03}


def mad_crc(data: bytes) -> int:
    """CRC-8, polynomial 0x1D, preset 0xC7, over the info byte and the AIDs."""
    crc = 0xC7
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


assert mad_crc(bytes([0x00, 0x03, 0xE1]) + bytes(28)) == 0xDB  # the reference's vector


def record(tnf: int, type_: bytes, payload: bytes) -> bytes:
    """One short record, its MB and ME flags set by message()."""
    assert len(payload) < 256
    return bytes([0x10 | tnf, len(type_), len(payload)]) + type_ + payload


def uri(text: str) -> bytes:
    code = 0
    for prefix, number in URI_PREFIXES.items():
        if text.startswith(prefix):
            code, text = number, text[len(prefix):]
            break
    return record(1, b"U", bytes([code]) + text.encode())


def text(words: str, lang: str = "en", utf16: bool = False) -> bytes:
    body = words.encode("utf-16-be") if utf16 else words.encode()
    return record(1, b"T", bytes([(0x80 if utf16 else 0) | len(lang)]) + lang.encode() + body)


def mime(kind: str, data: bytes) -> bytes:
    return record(2, kind.encode(), data)


def message(records: Iterable[bytes]) -> bytes:
    parts: List[bytearray] = [bytearray(each) for each in records]
    parts[0][0] |= 0x80
    parts[-1][0] |= 0x40
    return b"".join(parts)


def trailer(key_a: bytes, access: str, key_b: bytes) -> bytes:
    return key_a + bytes.fromhex(access) + key_b


def card_blocks(ndef_message: bytes, uid: str = "DEADBEEF", ndef_sectors: int = 2) -> List[bytes]:
    """A 1K card's 64 blocks holding `ndef_message` in sectors 1 to `ndef_sectors`."""
    uid_bytes = bytes.fromhex(uid)
    bcc = 0
    for byte in uid_bytes:
        bcc ^= byte
    blocks = [bytes(16)] * 64
    blocks[0] = uid_bytes + bytes([bcc, 0x08, 0x04, 0x00]) + bytes(range(0x61, 0x69))
    aids = b"".join(b"\x03\xE1" if sector <= ndef_sectors else b"\x00\x00" for sector in range(1, 16))
    mad = bytes([0x00]) + aids
    mad = bytes([mad_crc(mad)]) + mad
    blocks[1], blocks[2] = mad[:16], mad[16:]
    blocks[3] = trailer(MAD_KEY, "787788C1", ISSUER_KEY_B)
    length = len(ndef_message)
    tlv = b"\x03" + (bytes([length]) if length < 0xFF else b"\xFF" + length.to_bytes(2, "big")) + ndef_message
    tlv += b"\xFE"
    data_blocks = [4 * sector + i for sector in range(1, ndef_sectors + 1) for i in range(3)]
    assert len(tlv) <= 16 * len(data_blocks), "the message does not fit the NDEF sectors"
    tlv = tlv.ljust(16 * len(data_blocks), b"\0")
    for index, block in enumerate(data_blocks):
        blocks[block] = tlv[16 * index:16 * index + 16]
    for sector in range(1, 16):
        ndef = sector <= ndef_sectors
        blocks[4 * sector + 3] = trailer(NDEF_KEY, "7F078840", ISSUER_KEY_B) if ndef else \
            trailer(TRANSPORT_KEY, "FF078069", TRANSPORT_KEY)
    return blocks


def write_eml(path: Path, blocks: List[bytes]) -> Path:
    path.write_text("".join(block.hex().upper() + "\n" for block in blocks))
    return path


def transport_blocks(uid: str = "DEADBEEF") -> List[bytes]:
    """A blank 1K card: every sector in transport configuration, no directory."""
    blocks = card_blocks(message([uri("https://x")]), uid, 1)
    for block in range(1, 64):
        blocks[block] = trailer(TRANSPORT_KEY, "FF078069", TRANSPORT_KEY) if block % 4 == 3 else bytes(16)
    return blocks
