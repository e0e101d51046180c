"""The Pythonic layer: a Reader on a link of its own, the Card it finds, and bytes in and out."""

from __future__ import annotations

import contextlib
import ctypes
import logging
import os
import struct
import threading
import weakref
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, Optional, Sequence, Union, overload

from . import _trace, errors
from ._arguments import BYTE, INT32, UINT32, byte_string, integer
from ._lib import lib

if TYPE_CHECKING:
    from .card import (CardImage, KeymapArgument, KeysArgument, KeySearch, PathLike, ProgressCallback, RestorePlan,
                       Session)
    from .ndef import AnyRecord

BytesLike = Union[bytes, bytearray, memoryview]

BLOCK_SIZE = 16
MAX_BLOCKS_PER_FRAME = 15
TRANSPORT_KEY = b"\xff" * 6

_UID_SIZES = (4, 7, 10)
_KEY_TYPES = {"A": 0, "a": 0, "B": 1, "b": 1}

# The cards of the Classic family by their SAK: the name and the blocks the block commands reach (0 for a card in
# security level 2 or one that speaks ISO/IEC 14443-4 only, which take none).
_CARD_TYPES = {
    0x08: ("MIFARE Classic 1K", 64),
    0x88: ("MIFARE Classic 1K (second-source chip)", 64),
    0x28: ("MIFARE Classic 1K (emulated by a smart-card chip)", 64),
    0x01: ("MIFARE Classic 1K (toy-figure tag)", 64),
    0x09: ("MIFARE Classic Mini", 20),
    0x19: ("MIFARE Classic 2K", 128),
    0x18: ("MIFARE Classic 4K", 256),
    0x38: ("MIFARE Classic 4K (emulated by a smart-card chip)", 256),
    0x10: ("MIFARE Plus 2K in security level 2", 0),
    0x11: ("MIFARE Plus 4K in security level 2", 0),
    0x20: ("ISO/IEC 14443-4 card", 0),
}


@dataclass(frozen=True)
class Card:
    """The card a scan found: its UID (4 or 7 bytes), ATQA, SAK, the card type the SAK names ("unknown" for a SAK
    of no card of the family) and the number of blocks the block commands reach on it (0 for a card that takes
    none, None where the SAK does not say)."""

    uid: bytes
    atqa: bytes
    sak: int
    type: str = field(init=False)
    blocks: Optional[int] = field(init=False)

    def __post_init__(self) -> None:
        name, blocks = _CARD_TYPES.get(self.sak, ("unknown", None))
        object.__setattr__(self, "type", name)
        object.__setattr__(self, "blocks", blocks)

    @property
    def auth_uid(self) -> bytes:
        """The four UID bytes that authentication takes: the last four."""
        return self.uid[-4:]


def _buffer(raw: bytes) -> "ctypes.Array[ctypes.c_ubyte]":
    return (ctypes.c_ubyte * max(len(raw), 1)).from_buffer_copy(raw or b"\0")


def _last_error(link: Optional[ctypes.c_void_p]) -> str:
    """Why the last call on `link` (None: this thread's last open) failed, as the library words it; "" for
    nothing."""
    text = ctypes.create_string_buffer(512)
    if lib.quelt_last_error(link, text, len(text)) != errors.STATUS_OK:
        return ""
    return text.value.decode("ascii", "replace")


def library_version() -> str:
    """The library's version text, "QUELT API v1.0"; needs no reader."""
    text = ctypes.create_string_buffer(32)
    lib.MF_GetDLL_Ver(text)
    return text.value.decode("ascii")


def _port_name(value: Any, name: str) -> Any:
    encoded = os.fsencode(value)  # str, bytes or a path; TypeError for anything else
    if b"\0" in encoded:
        raise errors.ParamError(errors.ERR_PARAM, f"{name} {value!r} holds a NUL")
    if not encoded:
        raise errors.ParamError(errors.ERR_PARAM, f"{name} is empty: give a serial device (/dev/ttyUSB0, COM3) "
                                "or USB")
    return value


def _optional_timeout(value: Any, name: str) -> Optional[int]:
    return None if value is None else integer(value, name, UINT32)


class _Checked:
    """A Reader attribute checked at every assignment, the constructor's included."""

    def __init__(self, check: Callable[[Any, str], Any]):
        self._check = check

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name
        self._slot = "_" + name

    def __get__(self, reader: Any, owner: Optional[type] = None) -> Any:
        return self if reader is None else getattr(reader, self._slot)

    def __set__(self, reader: Any, value: Any) -> None:
        setattr(reader, self._slot, self._check(value, self._name))


class Reader:
    """A reader on a serial port ("/dev/ttyUSB0", "COM3"), "USB", or a device server on the network
    ("tcp://HOST:PORT", "rfc2217://HOST:PORT"), through a link of its own.

    Several Readers may be open at once, on different ports, and used from different threads; closing one never
    touches another. Use it as a context manager, or call open() and close(). Every failed call raises a
    QueltError subclass: ReaderClosedError when the Reader is not open; ParamError (a ValueError) for an argument
    out of range and TypeError for one of the wrong type, in both cases with nothing sent.
    """

    port = _Checked(_port_name)
    baud = _Checked(lambda value, name: integer(value, name, UINT32))
    address = _Checked(lambda value, name: integer(value, name, BYTE))
    timeout = _Checked(_optional_timeout)

    def __init__(self, port: str, baud: int = 9600, address: int = 0, timeout: Optional[int] = None):
        self._lock = threading.Lock()
        self._link: Optional[ctypes.c_void_p] = None
        self._release: Optional[weakref.finalize] = None
        self.port = port
        self.baud = baud
        self.address = address
        self.timeout = timeout
        self.card: Optional[Card] = None
        self._tracer: Any = None

    # ---- link ----

    @property
    def link(self) -> Optional[ctypes.c_void_p]:
        """This Reader's quelt_link, for the quelt_ functions of quelt.lib; None while it is not open. It is valid
        until close(), and calls through it are not guarded against a close on another thread."""
        return self._link

    def open(self) -> "Reader":
        """Opens the port, with the receive time-out if one was given (in force from the start: over the network it
        also bounds the connect, when longer than 3 s). An open Reader is closed and opened again: so it follows a
        change of port or baud."""
        with self._lock:
            self._close_link()
            link = ctypes.c_void_p()
            port = os.fsencode(self.port)
            if self.timeout is None:
                status = lib.quelt_open(port, self.baud, ctypes.byref(link))
            else:
                status = lib.quelt_open_with_timeout(port, self.baud, self.timeout, ctypes.byref(link))
            # This thread's open, asked on this thread before it opens anything else.
            errors.check(status, f"open {self.port!r}", _last_error(None) if status == errors.ERR_PORT else "")
            # A Reader dropped while open gives its link back to the pool, as a file object its descriptor.
            self._link, self._release = link, weakref.finalize(self, lib.quelt_close, link)
            # The wire trace costs nothing unless `quelt.wire` logs at DEBUG when the Reader opens.
            self._tracer = None
            if _trace.logger.isEnabledFor(logging.DEBUG):
                self._tracer = _trace.tracer(self.port)
                lib.quelt_set_trace(link, self._tracer, None)
        return self

    def close(self) -> None:
        """Closes the port, after a call still under way on another thread. Closing a closed Reader does nothing."""
        with self._lock:
            self._close_link()

    def _close_link(self) -> None:
        if self._release is not None:
            self._release()  # quelt_close, once
        self._link = self._release = None

    def __enter__(self) -> "Reader":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _run(self, what: str, function: Callable[..., int], *args: Any) -> int:
        """The status of function(link, *args) on this Reader's link."""
        # Under the Reader's lock: close() cannot give the link back to the pool, where another Reader would be
        # handed it, while a call on it is under way.
        with self._lock:
            if self._link is None:
                raise errors.ReaderClosedError(what)
            return function(self._link, *args)

    def _check(self, what: str, function: Callable[..., int], *args: Any) -> None:
        with self._lock:
            if self._link is None:
                raise errors.ReaderClosedError(what)
            status = function(self._link, *args)
            # Asked under the same hold: no call of another thread on this Reader comes between.
            cause = _last_error(self._link) if status in (errors.ERR_COMM, errors.ERR_FRAME) else ""
        errors.check(status, what, cause)

    def set_timeout(self, milliseconds: int) -> None:
        """The serial receive time-out (the library's default is 3000 ms)."""
        milliseconds = integer(milliseconds, "milliseconds", UINT32)
        self._check("set the receive time-out", lib.quelt_set_recv_timeout, milliseconds)
        self.timeout = milliseconds

    # ---- reader ----

    def version(self) -> str:
        """The reader's firmware version text."""
        text = ctypes.create_string_buffer(256)
        self._check("read the reader's version", lib.quelt_get_device_ver, self.address, text)
        return text.value.decode("latin-1")

    def get_address(self) -> int:
        out = ctypes.c_ubyte()
        self._check("read the reader's address", lib.quelt_get_device_addr, self.address, ctypes.byref(out))
        return out.value

    def set_address(self, new_address: int) -> None:
        """Gives the reader a new bus address; this Reader follows it."""
        new_address = integer(new_address, "new_address")
        self._check("set the reader's address", lib.quelt_set_device_addr, self.address, new_address)
        self.address = new_address

    def serial_number(self) -> bytes:
        out = (ctypes.c_ubyte * 256)()
        self._check("read the serial number", lib.quelt_get_device_snr, self.address, out)
        return bytes(out[:8])

    def set_serial_number(self, serial: BytesLike) -> None:
        raw = byte_string(serial, "serial", (8,))
        self._check("set the serial number", lib.quelt_set_device_snr, self.address, _buffer(raw))

    def set_baud(self, selector: int) -> None:
        """Sets the reader's baud rate by its selector byte; reopen the port at the new rate to follow."""
        selector = integer(selector, "selector")
        self._check("set the reader's baud rate", lib.quelt_set_device_baud, self.address, selector)

    def rf(self, on: bool) -> None:
        """Switches the radio field on or off (off resets every card in the field)."""
        function = lib.quelt_set_rf_on if on else lib.quelt_set_rf_off
        self._check("switch the field " + ("on" if on else "off"), function, self.address)

    def led(self, p1: int, p2: int = 0) -> None:
        p1, p2 = integer(p1, "p1"), integer(p2, "p2")
        self._check("drive the LED", lib.quelt_control_led, self.address, p1, p2)

    def beep(self, p1: int = 10) -> None:
        p1 = integer(p1, "p1")
        self._check("sound the buzzer", lib.quelt_control_buzzer, self.address, p1)

    def set_wiegand_mode(self, p1: int, p2: int) -> None:
        p1, p2 = integer(p1, "p1"), integer(p2, "p2")
        self._check("set the Wiegand mode", lib.quelt_set_wiegand_mode, self.address, p1, p2)

    def reset(self) -> None:
        self._check("reset the reader", lib.quelt_device_reset, self.address)

    def raw(self, payload: BytesLike) -> bytes:
        """Sends a raw payload (command code first); returns the whole reply payload, status byte first."""
        raw = byte_string(payload, "payload")
        if not 0 < len(raw) <= 255:
            raise errors.ParamError(errors.ERR_PARAM, f"a payload is 1 to 255 bytes, not {len(raw)}")
        reply = (ctypes.c_ubyte * 256)()
        length = ctypes.c_ubyte()
        self._check("raw command", lib.quelt_general_cmd, self.address, _buffer(raw), len(raw), reply,
                    ctypes.byref(length))
        return bytes(reply[: length.value])

    # ---- card ----

    def scan(self) -> Card:
        """Wakes, identifies and selects the card in the field, every cascade level. Raises NoCardError."""
        self.card = None
        atqa = (ctypes.c_ubyte * 2)()
        uid = (ctypes.c_ubyte * 10)()
        length = ctypes.c_ubyte()
        sak = ctypes.c_ubyte()
        self._check("scan", lib.quelt_scan, self.address, atqa, uid, ctypes.byref(length), ctypes.byref(sak))
        self.card = Card(uid=bytes(uid[: length.value]), atqa=bytes(atqa), sak=sak.value)
        return self.card

    def request(self, wake_up: bool = True) -> bytes:
        """Requests a card (wake-up finds halted ones too); returns the ATQA."""
        atqa = (ctypes.c_ubyte * 2)()
        self._check("request", lib.quelt_request, self.address, 0 if wake_up else 1, atqa)
        return bytes(atqa)

    def halt(self) -> None:
        self._check("halt", lib.quelt_halt, self.address)
        self.card = None

    def load_key(self, key: BytesLike) -> None:
        raw = byte_string(key, "key", (6,))
        self._check("load key", lib.quelt_load_key, self.address, _buffer(raw))

    def authenticate(self, block: int, key: BytesLike = TRANSPORT_KEY, key_type: str = "A",
                     uid: Optional[BytesLike] = None) -> None:
        """Loads `key` and authenticates the sector of `block` with it as key A or B, for the scanned card."""
        block = integer(block, "block")
        if not isinstance(key_type, str):
            raise TypeError(f"key_type must be 'A' or 'B', not {type(key_type).__name__}")
        if key_type not in _KEY_TYPES:
            raise errors.ParamError(errors.ERR_PARAM, f"key_type is 'A' or 'B', not {key_type!r}")
        if uid is None:
            if self.card is None:
                raise ValueError("scan() first, or pass the card's uid")
            uid = self.card.auth_uid
        last_four = byte_string(uid, "uid", _UID_SIZES)[-4:]
        self.load_key(key)
        self._check(f"authenticate block {block} with key {key_type.upper()}", lib.quelt_authentication,
                    self.address, _KEY_TYPES[key_type], block, _buffer(last_four))

    def read(self, block: int, count: int = 1) -> bytes:
        """Reads `count` blocks (at most 15, in the authenticated sector) from `block`."""
        block = integer(block, "block")
        count = integer(count, "count", (0, MAX_BLOCKS_PER_FRAME))
        out = (ctypes.c_ubyte * (BLOCK_SIZE * max(count, 1)))()
        self._check(f"read block {block}", lib.quelt_read, self.address, block, count, out)
        return bytes(out[: BLOCK_SIZE * count])

    def write(self, block: int, data: BytesLike) -> None:
        """Writes whole 16-byte blocks, at most 15, from `block`."""
        block = integer(block, "block")
        raw = byte_string(data, "data")
        if len(raw) == 0 or len(raw) % BLOCK_SIZE or len(raw) > BLOCK_SIZE * MAX_BLOCKS_PER_FRAME:
            raise errors.ParamError(errors.ERR_PARAM, f"data is 1 to 15 whole 16-byte blocks, not {len(raw)} bytes")
        self._check(f"write block {block}", lib.quelt_write, self.address, block, len(raw) // BLOCK_SIZE,
                    _buffer(raw))

    def _value(self, operation: int, block: int, operand: int, what: str) -> None:
        block = integer(block, "block")
        operand = integer(operand, "amount", INT32)
        self._check(f"{what} block {block}", lib.quelt_value, self.address, operation, block,
                    _buffer(struct.pack("<i", operand)))

    def decrement(self, block: int, amount: int) -> None:
        """Value of `block` minus `amount` into the transfer buffer; transfer() stores it."""
        self._value(0, block, amount, "decrement")

    def increment(self, block: int, amount: int) -> None:
        """Value of `block` plus `amount` into the transfer buffer; transfer() stores it."""
        self._value(1, block, amount, "increment")

    @overload
    def restore(self, target: int) -> None: ...

    @overload
    def restore(self, target: "CardImage", *, dry_run: bool = ..., trailers: bool = ..., force: bool = ...,
                skip_equal: bool = ..., keys: "KeysArgument" = ..., keymap: "KeymapArgument" = ...) -> "RestorePlan":
        ...

    def restore(self, target: Any, *, dry_run: bool = False, trailers: bool = False, force: bool = False,
                skip_equal: bool = False, keys: "KeysArgument" = None, keymap: "KeymapArgument" = None) -> Any:
        """restore(block): the value of `block` unchanged into the transfer buffer; transfer() stores it.

        restore(image, dry_run=False, ...): writes a CardImage onto the card through the engine and returns its
        RestorePlan: every block of the card, to be written or skipped and why (already equal with skip_equal,
        unknown in the image, a trailer not asked for or refused by the checks, no key that may write it, block 0).
        With dry_run=True nothing is written (the sectors it writes are opened, and read with skip_equal). The
        trailers are written only with trailers=True, one the checks refuse only with force=True too. The keys that
        open the card are given as for dump() (keymap=image for the image's own keys: those of the card it was
        dumped from); with none, the transport key A. Every sector is opened and every trailer checked before the
        first write."""
        from .card import CardImage, RestorePlan, restore_flags

        if not isinstance(target, CardImage):
            self._value(2, target, 0, "restore")
            return None
        flags = restore_flags(trailers, force, skip_equal)
        with self._session("restore the image") as session:
            session.use_keymap(keymap)
            session.add_keys(keys)
            entries = session.plan(target, flags)
            written = None if dry_run else session.restore(target, flags)
        return RestorePlan(entries, written)

    # ---- the card engine ----

    @contextlib.contextmanager
    def _session(self, what: str) -> Iterator["Session"]:
        """An engine session on this Reader's link, the Reader's lock held throughout."""
        from .card import Session

        with self._lock:
            if self._link is None:
                raise errors.ReaderClosedError(what)
            with Session(self._link, self.address) as session:
                yield session

    def dump(self, keys: "KeysArgument" = None, keymap: "KeymapArgument" = None) -> "CardImage":
        """Reads the whole card into a CardImage through the engine: the card selected once, each sector opened
        once with the first key that opens it, one exchange a sector. `keymap` (a KeyMap, a CardImage's keys, or a
        key map file) is tried first on its sectors, then `keys` in order: each 6 bytes tried as key A and B, or
        ("A", key) / ("B", key); with neither, the transport key A. What no key reads stays unknown
        (image.complete is False, image.unknown marks it): that is an answer, not an error."""
        with self._session("dump the card") as session:
            session.use_keymap(keymap)
            session.add_keys(keys)
            image = session.dump()
        self.card = image.card
        return image

    def find_keys(self, dictionary: Union[None, "PathLike", Iterable[bytes]] = None,
                  progress: Optional["ProgressCallback"] = None, keymap: "KeymapArgument" = None,
                  both_keys: bool = False) -> "KeySearch":
        """Searches keys over every sector of the card: each key loaded once and tried, as A and B, on every
        sector still closed; `keymap`'s keys first on their sectors. `dictionary` is a file (one key of 12 hex
        digits a line, # comments), an iterable of 6-byte keys, or None for the built-in list of keys often found
        in the field. With both_keys, both keys of each sector are looked for, not one that opens it.

        `progress(KeyProgress)` is called before each authentication (keys, keys_tried, sectors, sectors_open,
        seconds_left, exchanges). Returning False cancels: the search stops before its next exchange and the
        KeySearch has what was found, cancelled=True. An exception raised by the callback cancels too, and is
        raised again from find_keys once the engine has stopped. The callback runs on the calling thread with the
        Reader held: it must not call this Reader."""
        with self._session("find the card's keys") as session:
            session.use_keymap(keymap)
            session.add_dictionary(dictionary)
            return session.find_keys(both_keys, progress)

    # ---- NDEF, through the engine ----

    def ndef_read_message(self, keys: "KeysArgument" = None) -> bytes:
        """The card's NDEF message as bytes: the directory read with its public key A0A1A2A3A4A5, the NDEF sectors
        with D3F7D3F7D3F7, each tried first, then `keys` (as dump() takes them). b"" for an empty message;
        CardError (QUELT_CARD_ERR_NO_NDEF) for a card with no directory or no NDEF sector in it."""
        with self._session("read the NDEF message") as session:
            session.add_keys(keys)
            return session.ndef_read()

    def ndef_read(self, keys: "KeysArgument" = None) -> "List[AnyRecord]":
        """The card's NDEF records, as quelt.ndef's record objects (see ndef_read_message)."""
        from .ndef import decode

        return decode(self.ndef_read_message(keys))

    def ndef_write(self, records: "Union[BytesLike, Iterable[AnyRecord]]", keys: "KeysArgument" = None) -> None:
        """Writes a message in place of the card's: the records given, or message bytes as they are. In the safe
        order: the TLV with length 0 first, the real length last. A message that does not fit is refused before
        anything is written (CardError QUELT_CARD_ERR_NO_ROOM, its message saying how many bytes fit)."""
        from .ndef import MAX_MESSAGE, encode

        message = bytes(records) if isinstance(records, (bytes, bytearray, memoryview)) else encode(records)
        if len(message) > MAX_MESSAGE:
            raise errors.ParamError(errors.ERR_PARAM, f"a message holds at most {MAX_MESSAGE} bytes")
        with self._session("write the NDEF message") as session:
            session.add_keys(keys)
            session.ndef_write(message)

    def ndef_format(self, *, key_b: BytesLike, sectors: Optional[Sequence[int]] = None,
                    keys: "KeysArgument" = None, take_used: bool = False) -> int:
        """Formats the card for NDEF: the directory (key A A0A1A2A3A4A5) and the NDEF sectors (key A
        D3F7D3F7D3F7), each with `key_b` as its key B (the issuer's: there is no default), and an empty message.
        `sectors` are the NDEF sectors wanted (every one but the directory's when None); a sector the directory
        gives another application is left alone unless `take_used`. The sectors are opened with `keys` (the
        transport key when None), then the public keys, then key_b. Returns the NDEF sectors formatted."""
        from ._arguments import byte_string

        key = byte_string(key_b, "key_b", (6,))
        chosen = bytes(integer(sector, "sector") for sector in sectors) if sectors is not None else b""
        with self._session("format the card for NDEF") as session:
            session.add_keys(keys)
            return session.ndef_format(key, chosen, take_used)

    def ndef_erase(self, *, keys: "KeysArgument" = None, key_b: Optional[BytesLike] = None,
                   transport: bool = False) -> None:
        """Empties the NDEF message (03 00 FE). With `transport`, the NDEF sectors go back to transport
        configuration and are freed in the directory, which takes the issuer's `key_b`."""
        with self._session("erase the NDEF message") as session:
            session.add_keys(keys)
            if key_b is not None:
                session.add_keys([("B", key_b)])
            session.ndef_erase(transport)

    def ndef_lock(self, *, key_b: BytesLike, confirm: str, keys: "KeysArgument" = None) -> None:
        """Makes the NDEF sectors and the directory read-only for good: this cannot be undone. `confirm` must be
        "read-only forever" (quelt.ndef.LOCK_CONFIRMATION), or nothing is sent (ValueError)."""
        from .ndef import LOCK_CONFIRMATION

        if not isinstance(confirm, str):
            raise TypeError("confirm must be the text \"read-only forever\"")
        if confirm != LOCK_CONFIRMATION:
            raise ValueError("making the card read-only cannot be undone: confirm must be \"read-only forever\"")
        with self._session("make the card read-only") as session:
            session.add_keys(keys)
            session.add_keys([("B", key_b)])
            session.ndef_lock(confirm)

    def transfer(self, block: int) -> None:
        block = integer(block, "block")
        self._check(f"transfer to block {block}", lib.quelt_transfer, self.address, block)

    def write_value(self, block: int, value: int) -> None:
        """Formats `block` as a value block holding `value` (its own number as the address byte)."""
        self.write(block, encode_value_block(value, integer(block, "block")))

    def read_value(self, block: int) -> int:
        return decode_value_block(self.read(block))[0]


def encode_value_block(value: int, address: int) -> bytes:
    """A value block: value, its inverse, value (int32, little-endian); address, inverse, address, inverse."""
    v = struct.pack("<i", integer(value, "value", INT32))
    inverse = bytes(b ^ 0xFF for b in v)
    a = integer(address, "address")
    return v + inverse + v + bytes([a, a ^ 0xFF, a, a ^ 0xFF])


def decode_value_block(block: BytesLike) -> "tuple[int, int]":
    """(value, address) of a value block; ValueError when the block is not in that format."""
    block = byte_string(block, "block", (BLOCK_SIZE,))
    v, inverse, again = block[0:4], block[4:8], block[8:12]
    a = block[12:16]
    if v != again or any(x ^ y != 0xFF for x, y in zip(v, inverse)) or a[0] != a[2] or a[1] != a[3] \
            or a[0] ^ a[1] != 0xFF:
        raise ValueError(f"not a value block: {block.hex(' ').upper()}")
    return struct.unpack("<i", v)[0], a[0]
