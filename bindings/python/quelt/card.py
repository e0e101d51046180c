"""The card engine (libquelt-card) from Python: card images, key maps, key searches and restore plans.

Reader.dump(), Reader.find_keys() and Reader.restore(image) each run one engine session on the Reader's link (the
card selected once, each sector opened once with the key that opens it, the card selected again by its UID after a
failed attempt); the engine does the work, this module only hands over arguments and copies results out. Every
failure raises a QueltError carrying the engine's status (`code`, `name`) and its message (`message`, also the
exception's text): the reader's statuses passed through become the reader's classes (NoCardError, AuthError,
CommError, ...), the engine's own a CardError subclass.
"""

from __future__ import annotations

import ctypes
import os
import weakref
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Type, TypeVar, Union)

from . import _card_library as native
from . import errors

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
KeyPair = Tuple[Optional[bytes], Optional[bytes]]

# The engine's own statuses (include/quelt_card.h).
CARD_ERR_NULL = 0x101
CARD_ERR_HANDLE = 0x102
CARD_ERR_LINK_CLOSED = 0x103
CARD_ERR_BUSY = 0x104
CARD_ERR_ARGUMENT = 0x105
CARD_ERR_NO_KEY = 0x106
CARD_ERR_REFUSED = 0x107
CARD_ERR_FILE = 0x108
CARD_ERR_CANCELLED = 0x109
CARD_PARTIAL = 0x10A
CARD_ERR_BUFFER = 0x10B
CARD_ERR_NOT_VALUE = 0x10C
CARD_ERR_INTERNAL = 0x10D
CARD_ERR_NO_NDEF = 0x10E
CARD_ERR_NDEF_DATA = 0x10F
CARD_ERR_NO_ROOM = 0x110
CARD_ERR_READ_ONLY = 0x111

_KEY_A, _KEY_B, _KEY_BOTH = 0, 1, 2
_TRAILERS, _FORCE, _SKIP_EQUAL = 1, 2, 4
_BOTH_KEYS = 1
_NDEF_TAKE_USED, _NDEF_TRANSPORT = 16, 32
_KINDS = {0: "Mini", 1: "1K", 2: "2K", 3: "4K"}
_PLAN_ACTIONS = {0: "write", 1: "equal", 2: "unknown", 3: "trailer", 4: "no key", 5: "block 0"}


def _lib() -> ctypes.CDLL:
    return native.load()


# ---- errors ----

class CardError(errors.QueltError):
    """A failure of the engine's own (status 0x101 and above): `code`, `name` (QUELT_CARD_ERR_...), `meaning` (the
    status's text) and `message` (the engine's message for this failure, the exception's text)."""

    def __init__(self, code: int, message: str = ""):
        Exception.__init__(self, message or f"0x{code:03X}")
        self.code = code
        self.name = _text(_lib().quelt_card_status_name(code))
        self.meaning = _text(_lib().quelt_card_status_text(code))
        self.what = ""
        self.message = message or f"{self.name} (0x{code:03X}): {self.meaning}"
        self.args = (self.message,)


class HandleError(CardError):
    """QUELT_CARD_ERR_NULL, _HANDLE, _LINK_CLOSED: the engine refused a handle; nothing was sent."""


class BusyError(CardError):
    """QUELT_CARD_ERR_BUSY: the link has a session already (another thread's card call on this link)."""


class CardArgumentError(CardError, ValueError):
    """QUELT_CARD_ERR_ARGUMENT, _BUFFER: a block past the card's end, a key map of another card; nothing sent."""


class NoKeyError(CardError):
    """QUELT_CARD_ERR_NO_KEY: no key given opens the sector."""


class RefusedError(CardError):
    """QUELT_CARD_ERR_REFUSED: a trailer the checks refuse, a card that takes no block command."""


class CardFileError(CardError, OSError):
    """QUELT_CARD_ERR_FILE: a dump, key map or dictionary could not be read or written (its message says why)."""


class NotValueError(CardError):
    """QUELT_CARD_ERR_NOT_VALUE: the block holds no value block."""


class NoNdefError(CardError):
    """QUELT_CARD_ERR_NO_NDEF: the card holds no directory, or none that names an NDEF sector."""


class NdefDataError(CardError):
    """QUELT_CARD_ERR_NDEF_DATA: the directory or the NDEF data is malformed (a CRC, a length, a record)."""


class NoRoomError(CardError):
    """QUELT_CARD_ERR_NO_ROOM: the message does not fit the NDEF sectors; the message says how many bytes do."""


class ReadOnlyError(CardError):
    """QUELT_CARD_ERR_READ_ONLY: the NDEF sectors are read-only."""


_CARD_CLASSES: Dict[int, Type[CardError]] = {
    CARD_ERR_NULL: HandleError, CARD_ERR_HANDLE: HandleError, CARD_ERR_LINK_CLOSED: HandleError,
    CARD_ERR_BUSY: BusyError, CARD_ERR_ARGUMENT: CardArgumentError, CARD_ERR_BUFFER: CardArgumentError,
    CARD_ERR_NO_KEY: NoKeyError, CARD_ERR_REFUSED: RefusedError, CARD_ERR_FILE: CardFileError,
    CARD_ERR_NOT_VALUE: NotValueError, CARD_ERR_NO_NDEF: NoNdefError, CARD_ERR_NDEF_DATA: NdefDataError,
    CARD_ERR_NO_ROOM: NoRoomError, CARD_ERR_READ_ONLY: ReadOnlyError,
}


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def _message() -> str:
    text = ctypes.create_string_buffer(1024)
    _lib().quelt_card_message(text, len(text))
    return text.value.decode("utf-8", "replace")


def error_for(status: int) -> errors.QueltError:
    """The exception a failed engine call becomes, with the engine's message; call it on the failing thread."""
    message = _message()
    if status >= 0x100:
        return _CARD_CLASSES.get(status, CardError)(status, message)
    error = errors.error_for(status)  # a reader's or the library's status, passed through
    error.message = message or str(error)  # type: ignore[attr-defined]
    if message:
        error.args = (message,)
    return error


def check(status: int) -> None:
    if status != 0:
        raise error_for(status)


def _path(value: Any, name: str) -> bytes:
    encoded = os.fsencode(value)  # str, bytes or a path; TypeError for anything else
    if not encoded or b"\0" in encoded:
        raise errors.ParamError(errors.ERR_PARAM, f"{name} {value!r} is empty or holds a NUL")
    return encoded


def _key(value: Any, name: str) -> "ctypes.Array[ctypes.c_ubyte]":
    from ._arguments import byte_string
    raw = byte_string(value, name, (6,))
    return (ctypes.c_ubyte * 6).from_buffer_copy(raw)


# ---- owned handles ----

def _owned(owner: Any, handle: ctypes.c_void_p, free: Callable[[ctypes.c_void_p], int]) -> None:
    """The handle is the object's, given back to the engine when the object goes."""
    owner._free = weakref.finalize(owner, free, handle)


Self = TypeVar("Self", bound="KeyMap")


class KeyMap:
    """Each sector's key A and key B, or None where not known. A mapping of sector -> (key A, key B) for the sectors
    of which a key is known; `sectors` is how many sectors the card has. Made by a key search, taken from a card
    image (CardImage.keys), or loaded from a file (.bin, .key, .keys, .json)."""

    def __init__(self, handle: ctypes.c_void_p):
        self._handle = handle
        _owned(self, handle, _lib().quelt_card_keymap_free)
        count = ctypes.c_uint()
        check(_lib().quelt_card_keymap_sectors(handle, ctypes.byref(count)))
        self.sectors: int = count.value
        pairs: Dict[int, KeyPair] = {}
        key, known = (ctypes.c_ubyte * 6)(), ctypes.c_int()
        for sector in range(self.sectors):
            pair: List[Optional[bytes]] = []
            for key_type in (_KEY_A, _KEY_B):
                check(_lib().quelt_card_keymap_key(handle, sector, key_type, key, ctypes.byref(known)))
                pair.append(bytes(key) if known.value else None)
            if pair != [None, None]:
                pairs[sector] = (pair[0], pair[1])
        self._pairs = pairs

    @classmethod
    def load(cls: Type[Self], path: PathLike) -> Self:
        handle = ctypes.c_void_p()
        check(_lib().quelt_card_keymap_load(_path(path, "path"), ctypes.byref(handle)))
        return cls(handle)

    def save(self, path: PathLike) -> None:
        """Saves the key map in the format its name says (.bin, .key, .keys, .json)."""
        check(_lib().quelt_card_keymap_save(self._handle, _path(path, "path")))

    def __getitem__(self, sector: int) -> KeyPair:
        return self._pairs[sector]

    def __contains__(self, sector: object) -> bool:
        return sector in self._pairs

    def __iter__(self) -> Iterator[int]:
        return iter(self._pairs)

    def __len__(self) -> int:
        return len(self._pairs)

    def items(self) -> Iterable[Tuple[int, KeyPair]]:
        return self._pairs.items()

    def __repr__(self) -> str:
        return f"<quelt.KeyMap: keys of {len(self._pairs)} of {self.sectors} sectors>"


class CardImage:
    """A card's memory and identity, as the engine dumps, loads and saves it.

    `blocks`: every block's 16 bytes (bytes of unknown content read as 0); `unknown`: per block the mask of the
    bytes not known (bit i for byte i, 0 for a block known whole); `complete`: no byte unknown; `keys`: the keys its
    trailers hold (a KeyMap); `card`: the card it was made of (a quelt.Card: UID, ATQA, SAK); `kind`: "Mini", "1K",
    "2K" or "4K". Images are made by Reader.dump() and CardImage.load(); they do not change."""

    def __init__(self, handle: ctypes.c_void_p):
        from .reader import Card

        self._handle = handle
        _owned(self, handle, _lib().quelt_card_image_free)
        kind, count = ctypes.c_int(), ctypes.c_uint()
        check(_lib().quelt_card_image_kind(handle, ctypes.byref(kind), ctypes.byref(count)))
        self.kind: str = _KINDS.get(kind.value, str(kind.value))
        info = native.CardInfo()
        check(_lib().quelt_card_image_card(handle, ctypes.byref(info)))
        self.card: Card = Card(uid=bytes(info.uid[: info.uid_length]), atqa=bytes(info.atqa), sak=info.sak)
        data, mask = (ctypes.c_ubyte * 16)(), ctypes.c_uint()
        blocks, unknown = [], []
        block = _lib().quelt_card_image_block
        for number in range(count.value):
            check(block(handle, number, data, ctypes.byref(mask)))
            blocks.append(bytes(data))
            unknown.append(mask.value)
        self.blocks: Tuple[bytes, ...] = tuple(blocks)
        self.unknown: Tuple[int, ...] = tuple(unknown)
        self._keys: Optional[KeyMap] = None

    @property
    def complete(self) -> bool:
        return not any(self.unknown)

    @property
    def keys(self) -> KeyMap:
        if self._keys is None:
            handle = ctypes.c_void_p()
            check(_lib().quelt_card_image_keymap(self._handle, ctypes.byref(handle)))
            self._keys = KeyMap(handle)
        return self._keys

    @classmethod
    def load(cls, path: PathLike) -> "CardImage":
        """Loads a dump, whole or not at all, in the format its name says: .bin, .mfd, .eml, .json, .mct, .nfc.
        CardFileError (an OSError) with the reason otherwise."""
        handle = ctypes.c_void_p()
        check(_lib().quelt_card_image_load(_path(path, "path"), ctypes.byref(handle)))
        return cls(handle)

    def save(self, path: PathLike) -> None:
        """Saves the image in the format its name says (a new file, mode 0600, renamed over the old); an image with
        unknown bytes is refused by the formats that cannot mark them (.bin, .mfd)."""
        check(_lib().quelt_card_image_save(self._handle, _path(path, "path")))

    def __repr__(self) -> str:
        whole = "whole" if self.complete else f"{sum(1 for m in self.unknown if m)} blocks not known"
        return f"<quelt.CardImage: {self.kind}, UID {self.card.uid.hex().upper()}, {len(self.blocks)} blocks, {whole}>"


# ---- key search ----

@dataclass(frozen=True)
class KeyProgress:
    """Where a key search stands, before each authentication: distinct keys to try, keys tried on every sector
    still closed, sectors searched and opened, the estimated seconds left (-1 before there is anything to go by)
    and the exchanges with the reader so far."""

    keys: int
    keys_tried: int
    sectors: int
    sectors_open: int
    seconds_left: float
    exchanges: int


ProgressCallback = Callable[[KeyProgress], Optional[bool]]


@dataclass(frozen=True)
class KeySearch:
    """What Reader.find_keys() found: `keys` (a KeyMap), whether the progress callback `cancelled` it, and the
    search's figures: keys tried, authentications, `exchanges` with the reader in all (the scan included, as
    KeyProgress counts them) and the seconds it took."""

    keys: KeyMap
    cancelled: bool
    keys_tried: int
    authentications: int
    exchanges: int
    seconds: float


# ---- restore plans ----

@dataclass(frozen=True)
class PlanEntry:
    """What a restore does with one block: `action` is "write", or why it is skipped: "equal" (the card holds it
    already), "unknown" (the image does not know every byte), "trailer" (not asked for, or refused by the checks),
    "no key" (no key given may write it), "block 0" (the manufacturer's); `reason` in words."""

    block: int
    action: str
    reason: str


@dataclass(frozen=True)
class RestorePlan:
    """A restore's plan, block by block (block 0 to the last), and for a restore that was carried out the number of
    blocks `written` (None for a dry run)."""

    entries: Tuple[PlanEntry, ...]
    written: Optional[int]

    @property
    def writes(self) -> List[int]:
        """The blocks written (or that would be)."""
        return [e.block for e in self.entries if e.action == "write"]

    @property
    def skipped(self) -> Dict[int, PlanEntry]:
        """The blocks left out, each with its entry (action and reason)."""
        return {e.block: e for e in self.entries if e.action != "write"}


# ---- a session on a Reader's link ----

KeysArgument = Optional[Iterable[Union[bytes, bytearray, Tuple[str, bytes]]]]
KeymapArgument = Union[None, KeyMap, CardImage, PathLike]


class Session:
    """One engine session on an open link; the Reader holds its lock for as long as the session lives."""

    def __init__(self, link: ctypes.c_void_p, address: int):
        self._lib = _lib()
        self._handle = ctypes.c_void_p()
        check(self._lib.quelt_card_begin(link, address, ctypes.byref(self._handle)))

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self._lib.quelt_card_end(self._handle)

    def call(self, name: str, *args: Any) -> None:
        check(getattr(self._lib, name)(self._handle, *args))

    def add_keys(self, keys: KeysArgument) -> None:
        for entry in keys or ():
            if isinstance(entry, tuple):
                if len(entry) != 2 or entry[0] not in ("A", "a", "B", "b"):
                    raise errors.ParamError(errors.ERR_PARAM, f"a typed key is ('A' or 'B', key), not {entry!r}")
                kind = _KEY_A if entry[0] in "Aa" else _KEY_B
                self.call("quelt_card_add_key", kind, _key(entry[1], "key"))
            else:
                self.call("quelt_card_add_key", _KEY_BOTH, _key(entry, "key"))

    def use_keymap(self, keymap: KeymapArgument) -> None:
        if keymap is None:
            return
        if isinstance(keymap, CardImage):
            keymap = keymap.keys
        elif not isinstance(keymap, KeyMap):
            keymap = KeyMap.load(keymap)
        self.call("quelt_card_use_keymap", keymap._handle)

    def add_dictionary(self, dictionary: Union[None, PathLike, Iterable[bytes]]) -> None:
        if dictionary is None:
            self.call("quelt_card_add_well_known_keys")
        elif isinstance(dictionary, (str, bytes, os.PathLike)):
            self.call("quelt_card_add_dictionary", _path(dictionary, "dictionary"))
        else:
            self.add_keys(dictionary)

    def dump(self) -> CardImage:
        handle = ctypes.c_void_p()
        status = self._lib.quelt_card_dump(self._handle, ctypes.byref(handle))
        if status not in (0, CARD_PARTIAL):
            raise error_for(status)
        return CardImage(handle)

    def find_keys(self, both_keys: bool, progress: Optional[ProgressCallback]) -> KeySearch:
        raised: List[BaseException] = []

        def report(_context: Any, where: Any) -> int:
            if raised:
                return 1
            p = where.contents
            try:
                answer = progress(KeyProgress(p.keys, p.keys_tried, p.sectors, p.sectors_open, p.seconds_left,
                                              p.exchanges)) if progress else None
            except BaseException as error:  # never across the C boundary: raised again once the engine returns
                raised.append(error)
                return 1
            return 1 if answer is False else 0

        callback = native.PROGRESS_CALLBACK(report)
        self.call("quelt_card_set_progress", callback, None)
        found, figures = ctypes.c_void_p(), native.SearchReport()
        try:
            status = self._lib.quelt_card_find_keys(self._handle, _BOTH_KEYS if both_keys else 0,
                                                    ctypes.byref(found), ctypes.byref(figures))
        finally:
            self._lib.quelt_card_set_progress(self._handle, native.PROGRESS_CALLBACK(), None)
        if status not in (0, CARD_ERR_CANCELLED):
            raise error_for(status)
        keys = KeyMap(found)
        if raised:
            raise raised[0]
        return KeySearch(keys, bool(figures.cancelled), figures.keys_tried, figures.authentications,
                         self.exchanges(), figures.seconds)

    def plan(self, image: CardImage, flags: int) -> Tuple[PlanEntry, ...]:
        capacity = len(image.blocks)
        entries, count = (native.PlanEntry * capacity)(), ctypes.c_uint()
        self.call("quelt_card_restore_plan", image._handle, flags, entries, capacity, ctypes.byref(count))
        return tuple(PlanEntry(e.block, _PLAN_ACTIONS.get(e.action, str(e.action)),
                               e.reason.decode("utf-8", "replace")) for e in entries[: count.value])

    def restore(self, image: CardImage, flags: int) -> int:
        written = ctypes.c_uint()
        self.call("quelt_card_restore", image._handle, flags, ctypes.byref(written))
        return written.value

    def ndef_read(self) -> bytes:
        buffer, length = (ctypes.c_ubyte * 0xFFFE)(), ctypes.c_uint()
        self.call("quelt_card_ndef_read", buffer, len(buffer), ctypes.byref(length), None)
        return bytes(buffer[: length.value])

    def ndef_write(self, message: bytes) -> None:
        data = (ctypes.c_ubyte * max(1, len(message))).from_buffer_copy(message.ljust(1, b"\0"))
        self.call("quelt_card_ndef_write", data, len(message), None)

    def ndef_format(self, key_b: bytes, sectors: bytes, take_used: bool) -> int:
        chosen = (ctypes.c_ubyte * max(1, len(sectors))).from_buffer_copy(sectors.ljust(1, b"\0"))
        formatted = ctypes.c_uint()
        self.call("quelt_card_ndef_format", _key(key_b, "key_b"), chosen if sectors else None, len(sectors),
                  _NDEF_TAKE_USED if take_used else 0, ctypes.byref(formatted))
        return formatted.value

    def ndef_erase(self, transport: bool) -> None:
        self.call("quelt_card_ndef_erase", _NDEF_TRANSPORT if transport else 0)

    def ndef_lock(self, confirm: str) -> None:
        self.call("quelt_card_ndef_lock", confirm.encode())

    def exchanges(self) -> int:
        count = ctypes.c_uint()
        self.call("quelt_card_exchanges", ctypes.byref(count))
        return count.value


def restore_flags(trailers: bool, force: bool, skip_equal: bool) -> int:
    return (_TRAILERS if trailers else 0) | (_FORCE if force else 0) | (_SKIP_EQUAL if skip_equal else 0)


__all__: Sequence[str] = (
    "CardImage", "KeyMap", "KeyProgress", "KeySearch", "PlanEntry", "RestorePlan", "CardError", "HandleError",
    "BusyError", "CardArgumentError", "NoKeyError", "RefusedError", "CardFileError", "NotValueError",
    "NoNdefError", "NdefDataError", "NoRoomError", "ReadOnlyError",
)
