"""The Pythonic layer: a Reader on a port, the Card it finds, and bytes in and out."""

from __future__ import annotations

import ctypes
import struct
from dataclasses import dataclass, field
from typing import Optional, Union

from . import errors
from ._lib import lib

BytesLike = Union[bytes, bytearray, memoryview]

BLOCK_SIZE = 16
MAX_BLOCKS_PER_FRAME = 15
TRANSPORT_KEY = b"\xff" * 6

_SELECT = 0x33
_ANTICOLL = 0x32
_CASCADE_LEVEL_1 = 0x93
_CASCADE_LEVEL_2 = 0x95
_CASCADE_TAG = 0x88
_SAK_UID_NOT_COMPLETE = 0x04

_CARD_TYPES = {0x09: "MIFARE Classic Mini", 0x08: "MIFARE Classic 1K", 0x18: "MIFARE Classic 4K"}


@dataclass(frozen=True)
class Card:
    """The card a scan found: its UID (4 or 7 bytes), ATQA, SAK, and the card type the SAK names."""

    uid: bytes
    atqa: bytes
    sak: int
    type: str = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "type", _CARD_TYPES.get(self.sak, "unknown"))

    @property
    def auth_uid(self) -> bytes:
        """The four UID bytes that authentication takes: the last four."""
        return self.uid[-4:]


def _buffer(data: BytesLike) -> "ctypes.Array[ctypes.c_ubyte]":
    raw = bytes(data)
    return (ctypes.c_ubyte * max(len(raw), 1)).from_buffer_copy(raw or b"\0")


def library_version() -> str:
    """The library's version text, "QUELT API v1.0"; needs no reader."""
    text = ctypes.create_string_buffer(32)
    lib.MF_GetDLL_Ver(text)
    return text.value.decode("ascii")


class Reader:
    """A reader on a serial port ("/dev/ttyUSB0", "COM3") or "USB".

    The library has one link per process: opening a Reader closes the port of any other. Use it as a context
    manager, or call open() and close(). Every failed call raises a QueltError subclass.
    """

    def __init__(self, port: str, baud: int = 9600, address: int = 0, timeout: Optional[int] = None):
        self.port = port
        self.baud = baud
        self.address = address
        self.timeout = timeout
        self.card: Optional[Card] = None
        self._open = False

    # ---- link ----

    def open(self) -> "Reader":
        errors.check(lib.MF_InitComm(self.port.encode(), self.baud), f"open {self.port}")
        self._open = True
        if self.timeout is not None:
            errors.check(lib.MF_SetRecvTimeout(self.timeout), "set the receive time-out")
        return self

    def close(self) -> None:
        if self._open:
            self._open = False
            lib.MF_ExitComm()

    def __enter__(self) -> "Reader":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def set_timeout(self, milliseconds: int) -> None:
        """The serial receive time-out (the library's default is 3000 ms)."""
        errors.check(lib.MF_SetRecvTimeout(milliseconds), "set the receive time-out")
        self.timeout = milliseconds

    # ---- reader ----

    def version(self) -> str:
        """The reader's firmware version text."""
        text = ctypes.create_string_buffer(256)
        errors.check(lib.MF_GetDevice_Ver(self.address, text), "read the reader's version")
        return text.value.decode("latin-1")

    def get_address(self) -> int:
        out = ctypes.c_ubyte()
        errors.check(lib.MF_GetDeviceAddr(self.address, ctypes.byref(out)), "read the reader's address")
        return out.value

    def set_address(self, new_address: int) -> None:
        """Gives the reader a new bus address; this Reader follows it."""
        errors.check(lib.MF_SetDeviceAddr(self.address, new_address), "set the reader's address")
        self.address = new_address

    def serial_number(self) -> bytes:
        out = (ctypes.c_ubyte * 256)()
        errors.check(lib.MF_GetDeviceSNR(self.address, out), "read the serial number")
        return bytes(out[:8])

    def set_serial_number(self, serial: BytesLike) -> None:
        if len(serial) != 8:
            raise ValueError("a serial number is 8 bytes")
        errors.check(lib.MF_SetDeviceSNR(self.address, _buffer(serial)), "set the serial number")

    def set_baud(self, selector: int) -> None:
        """Sets the reader's baud rate by its selector byte; reopen the port at the new rate to follow."""
        errors.check(lib.MF_SetDeviceBaud(self.address, selector), "set the reader's baud rate")

    def rf(self, on: bool) -> None:
        """Switches the radio field on or off (off resets every card in the field)."""
        status = lib.MF_SetRF_ON(self.address) if on else lib.MF_SetRF_OFF(self.address)
        errors.check(status, "switch the field " + ("on" if on else "off"))

    def led(self, p1: int, p2: int = 0) -> None:
        errors.check(lib.MF_ControlLED(self.address, p1, p2), "drive the LED")

    def beep(self, p1: int = 10) -> None:
        errors.check(lib.MF_ControlBuzzer(self.address, p1), "sound the buzzer")

    def set_wiegand_mode(self, p1: int, p2: int) -> None:
        errors.check(lib.MF_SetWiegandMode(self.address, p1, p2), "set the Wiegand mode")

    def reset(self) -> None:
        errors.check(lib.MF_DeviceReset(self.address), "reset the reader")

    def raw(self, payload: BytesLike) -> bytes:
        """Sends a raw payload (command code first); returns the whole reply payload, status byte first."""
        if not 0 < len(payload) <= 255:
            raise ValueError("a payload is 1 to 255 bytes")
        reply = (ctypes.c_ubyte * 256)()
        length = ctypes.c_ubyte()
        errors.check(lib.MF_GeneralCMD(self.address, _buffer(payload), len(payload), reply, ctypes.byref(length)),
                     "raw command")
        return bytes(reply[: length.value])

    # ---- card ----

    def _command(self, payload: bytes, what: str, data_size: int) -> bytes:
        reply = self.raw(payload)
        errors.check(reply[0], what)
        if len(reply) < 1 + data_size:
            raise errors.FrameError(errors.ERR_FRAME, what + " (the reply is too short)")
        return reply[1 : 1 + data_size]

    def scan(self) -> Card:
        """Wakes, identifies and selects the card in the field, both cascade levels. Raises NoCardError."""
        self.card = None
        atqa = (ctypes.c_ubyte * 2)()
        # A card still selected from an earlier session ignores the first wake-up and falls back to idle.
        status = lib.MF_Request(self.address, 0, atqa)
        if status == errors.NO_CARD:
            status = lib.MF_Request(self.address, 0, atqa)
        errors.check(status, "request")
        part = (ctypes.c_ubyte * 4)()
        errors.check(lib.MF_Anticoll(self.address, part), "anticollision")
        level1 = bytes(part)
        # The select payload of MF_Select, through MF_GeneralCMD so that the SAK can be seen.
        sak = self._command(bytes([_SELECT, _CASCADE_LEVEL_1]) + level1, "select", 1)[0]
        uid = level1
        if sak & _SAK_UID_NOT_COMPLETE:
            if level1[0] != _CASCADE_TAG:
                raise errors.FrameError(errors.ERR_FRAME, "select (level 2 asked for, no cascade tag)")
            level2 = self._command(bytes([_ANTICOLL, _CASCADE_LEVEL_2]), "anticollision (level 2)", 4)
            sak = self._command(bytes([_SELECT, _CASCADE_LEVEL_2]) + level2, "select (level 2)", 1)[0]
            uid = level1[1:] + level2
        self.card = Card(uid=uid, atqa=bytes(atqa), sak=sak)
        return self.card

    def request(self, wake_up: bool = True) -> bytes:
        """Requests a card (wake-up finds halted ones too); returns the ATQA."""
        atqa = (ctypes.c_ubyte * 2)()
        errors.check(lib.MF_Request(self.address, 0 if wake_up else 1, atqa), "request")
        return bytes(atqa)

    def halt(self) -> None:
        errors.check(lib.MF_Halt(self.address), "halt")
        self.card = None

    def load_key(self, key: BytesLike) -> None:
        if len(key) != 6:
            raise ValueError("a key is 6 bytes")
        errors.check(lib.MF_LoadKey(self.address, _buffer(key)), "load key")

    def authenticate(self, block: int, key: BytesLike = TRANSPORT_KEY, key_type: str = "A",
                     uid: Optional[BytesLike] = None) -> None:
        """Loads `key` and authenticates the sector of `block` with it as key A or B, for the scanned card."""
        if key_type not in ("A", "B", "a", "b"):
            raise ValueError("key_type is 'A' or 'B'")
        if uid is None:
            if self.card is None:
                raise ValueError("scan() first, or pass the card's uid")
            uid = self.card.auth_uid
        self.load_key(key)
        choice = 0 if key_type in ("A", "a") else 1
        errors.check(lib.MF_Authentication(self.address, choice, block, _buffer(bytes(uid)[-4:])),
                     f"authenticate block {block} with key {key_type.upper()}")

    def read(self, block: int, count: int = 1) -> bytes:
        """Reads `count` blocks (at most 15, in the authenticated sector) from `block`."""
        out = (ctypes.c_ubyte * (BLOCK_SIZE * max(count, 1)))()
        errors.check(lib.MF_Read(self.address, block, count, out), f"read block {block}")
        return bytes(out[: BLOCK_SIZE * count])

    def write(self, block: int, data: BytesLike) -> None:
        """Writes whole 16-byte blocks from `block`."""
        if len(data) == 0 or len(data) % BLOCK_SIZE:
            raise ValueError("data is whole 16-byte blocks")
        errors.check(lib.MF_Write(self.address, block, len(data) // BLOCK_SIZE, _buffer(data)),
                     f"write block {block}")

    def _value(self, operation: int, block: int, operand: int, what: str) -> None:
        errors.check(lib.MF_Value(self.address, operation, block, _buffer(struct.pack("<i", operand))),
                     f"{what} block {block}")

    def decrement(self, block: int, amount: int) -> None:
        """Value of `block` minus `amount` into the transfer buffer; transfer() stores it."""
        self._value(0, block, amount, "decrement")

    def increment(self, block: int, amount: int) -> None:
        """Value of `block` plus `amount` into the transfer buffer; transfer() stores it."""
        self._value(1, block, amount, "increment")

    def restore(self, block: int) -> None:
        """Value of `block` unchanged into the transfer buffer; transfer() stores it."""
        self._value(2, block, 0, "restore")

    def transfer(self, block: int) -> None:
        errors.check(lib.MF_Transfer(self.address, block), f"transfer to block {block}")

    def write_value(self, block: int, value: int) -> None:
        """Formats `block` as a value block holding `value` (its own number as the address byte)."""
        self.write(block, encode_value_block(value, block))

    def read_value(self, block: int) -> int:
        return decode_value_block(self.read(block))[0]


def encode_value_block(value: int, address: int) -> bytes:
    """A value block: value, its inverse, value (int32, little-endian); address, inverse, address, inverse."""
    v = struct.pack("<i", value)
    inverse = bytes(b ^ 0xFF for b in v)
    a = address & 0xFF
    return v + inverse + v + bytes([a, a ^ 0xFF, a, a ^ 0xFF])


def decode_value_block(block: bytes) -> "tuple[int, int]":
    """(value, address) of a value block; ValueError when the block is not in that format."""
    v, inverse, again = block[0:4], block[4:8], block[8:12]
    a = block[12:16]
    if v != again or any(x ^ y != 0xFF for x, y in zip(v, inverse)) or a[0] != a[2] or a[1] != a[3] \
            or a[0] ^ a[1] != 0xFF:
        raise ValueError(f"not a value block: {block.hex(' ').upper()}")
    return struct.unpack("<i", v)[0], a[0]
