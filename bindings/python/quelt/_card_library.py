"""Loading libquelt-card, the card engine, and declaring its quelt_card_ functions for ctypes.

The engine stands on libquelt and uses the very library the package loaded (its dependency on libquelt.so.1 /
quelt.dll is met by the one already in the process), so it is looked for beside that library first. It is
loaded at the first card call: a package whose engine is missing still drives the reader."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, List, Optional

_PATTERNS_BESIDE = ("libquelt-card.so*", "libquelt-card*.dylib", "quelt-card.dll")
_LOADER_NAMES = ("libquelt-card.so.1", "libquelt-card.so", "libquelt-card.dylib", "quelt-card.dll")

_u = ctypes.c_uint
_int = ctypes.c_int
_bytes = ctypes.POINTER(ctypes.c_ubyte)
_text = ctypes.c_char_p
_handle = ctypes.c_void_p  # a quelt_card_session *, quelt_card_image * or quelt_card_keymap *
_out = ctypes.POINTER(ctypes.c_void_p)


class CardInfo(ctypes.Structure):
    _fields_ = [("uid", ctypes.c_ubyte * 10), ("uid_length", _u), ("atqa", ctypes.c_ubyte * 2),
                ("sak", ctypes.c_ubyte), ("type", _text)]


class Progress(ctypes.Structure):
    _fields_ = [("keys", _u), ("keys_tried", _u), ("sectors", _u), ("sectors_open", _u),
                ("seconds_left", ctypes.c_double), ("exchanges", _u)]


class SearchReport(ctypes.Structure):
    _fields_ = [("keys", _u), ("keys_tried", _u), ("authentications", _u), ("exchanges", _u),
                ("seconds", ctypes.c_double), ("cancelled", _int)]


class PlanEntry(ctypes.Structure):
    _fields_ = [("block", _u), ("action", _int), ("reason", ctypes.c_char * 160)]


class NdefInfo(ctypes.Structure):
    _fields_ = [("length", _u), ("capacity", _u), ("mad_version", _u), ("read_only", _int),
                ("sector_count", _u), ("sectors", ctypes.c_ubyte * 40)]


# The engine's calling convention is the reader library's: __stdcall on Windows.
_CALLBACK_TYPE = ctypes.WINFUNCTYPE if sys.platform == "win32" else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
PROGRESS_CALLBACK = _CALLBACK_TYPE(_int, ctypes.c_void_p, ctypes.POINTER(Progress))

# Name -> (result type, argument types).
PROTOTYPES = {
    "quelt_card_status_name": (_text, [_int]),
    "quelt_card_status_text": (_text, [_int]),
    "quelt_card_message": (_int, [ctypes.c_char_p, _u]),
    "quelt_card_begin": (_int, [ctypes.c_void_p, _u, _out]),
    "quelt_card_end": (_int, [_handle]),
    "quelt_card_scan": (_int, [_handle, ctypes.POINTER(CardInfo)]),
    "quelt_card_exchanges": (_int, [_handle, ctypes.POINTER(_u)]),
    "quelt_card_set_progress": (_int, [_handle, PROGRESS_CALLBACK, ctypes.c_void_p]),
    "quelt_card_add_key": (_int, [_handle, _int, _bytes]),
    "quelt_card_add_dictionary": (_int, [_handle, _text]),
    "quelt_card_add_well_known_keys": (_int, [_handle]),
    "quelt_card_use_keymap": (_int, [_handle, _handle]),
    "quelt_card_read": (_int, [_handle, _u, _u, _bytes]),
    "quelt_card_write": (_int, [_handle, _u, _u, _bytes, _u]),
    "quelt_card_value_get": (_int, [_handle, _u, ctypes.POINTER(ctypes.c_int32), _bytes]),
    "quelt_card_value_set": (_int, [_handle, _u, ctypes.c_int32]),
    "quelt_card_value_increment": (_int, [_handle, _u, ctypes.c_uint32]),
    "quelt_card_value_decrement": (_int, [_handle, _u, ctypes.c_uint32]),
    "quelt_card_value_restore": (_int, [_handle, _u, _u]),
    "quelt_card_value_transfer": (_int, [_handle, _int, _u, ctypes.c_uint32, _u]),
    "quelt_card_find_keys": (_int, [_handle, _u, _out, ctypes.POINTER(SearchReport)]),
    "quelt_card_dump": (_int, [_handle, _out]),
    "quelt_card_restore_plan": (_int, [_handle, _handle, _u, ctypes.POINTER(PlanEntry), _u, ctypes.POINTER(_u)]),
    "quelt_card_restore": (_int, [_handle, _handle, _u, ctypes.POINTER(_u)]),
    "quelt_card_ndef_read": (_int, [_handle, _bytes, _u, ctypes.POINTER(_u), ctypes.POINTER(NdefInfo)]),
    "quelt_card_ndef_write": (_int, [_handle, _bytes, _u, ctypes.POINTER(_u)]),
    "quelt_card_ndef_format": (_int, [_handle, _bytes, _bytes, _u, _u, ctypes.POINTER(_u)]),
    "quelt_card_ndef_erase": (_int, [_handle, _u]),
    "quelt_card_ndef_lock": (_int, [_handle, _text]),
    "quelt_card_image_ndef": (_int, [_handle, _bytes, _u, ctypes.POINTER(_u), ctypes.POINTER(NdefInfo)]),
    "quelt_card_ndef_to_json": (_int, [_bytes, _u, ctypes.c_char_p, _u, ctypes.POINTER(_u)]),
    "quelt_card_ndef_from_json": (_int, [_text, _bytes, _u, ctypes.POINTER(_u)]),
    "quelt_card_image_load": (_int, [_text, _out]),
    "quelt_card_image_save": (_int, [_handle, _text]),
    "quelt_card_image_free": (_int, [_handle]),
    "quelt_card_image_kind": (_int, [_handle, ctypes.POINTER(_int), ctypes.POINTER(_u)]),
    "quelt_card_image_card": (_int, [_handle, ctypes.POINTER(CardInfo)]),
    "quelt_card_image_block": (_int, [_handle, _u, _bytes, ctypes.POINTER(_u)]),
    "quelt_card_image_keymap": (_int, [_handle, _out]),
    "quelt_card_keymap_load": (_int, [_text, _out]),
    "quelt_card_keymap_save": (_int, [_handle, _text]),
    "quelt_card_keymap_free": (_int, [_handle]),
    "quelt_card_keymap_sectors": (_int, [_handle, ctypes.POINTER(_u)]),
    "quelt_card_keymap_key": (_int, [_handle, _u, _int, _bytes, ctypes.POINTER(_int)]),
}


def candidates(reader_library: str) -> List[str]:
    """Where the engine is looked for, in order: QUELT_CARD_LIBRARY, beside the reader library loaded, beside the
    package, the loader's path."""
    found: List[str] = []
    override = os.environ.get("QUELT_CARD_LIBRARY")
    if override:
        found.append(override)
    places = [Path(reader_library).resolve().parent] if os.path.isabs(reader_library) else []
    places.append(Path(__file__).resolve().parent)
    for place in places:
        for pattern in _PATTERNS_BESIDE:
            found += sorted(str(path) for path in place.glob(pattern) if str(path) not in found)
    found += list(_LOADER_NAMES)
    return found


_loaded: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def load() -> ctypes.CDLL:
    """The engine, loaded once and declared; ImportError when it is not found or lacks a function."""
    global _loaded
    with _loading:
        if _loaded is not None:
            return _loaded
        from ._lib import lib  # the reader library first: the engine's dependency is met by it

        loader: Any = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
        errors = []
        for path in candidates(str(lib._name)):
            try:
                library = loader(path)
            except OSError as error:
                errors.append(f"{path}: {error}")
                if path == os.environ.get("QUELT_CARD_LIBRARY"):
                    break  # an explicit choice that fails is not silently replaced by another library
                continue
            for name, (restype, argtypes) in PROTOTYPES.items():
                try:
                    function = getattr(library, name)
                except AttributeError:
                    raise ImportError(f"quelt: {path} has no {name}: a libquelt-card older than this package") \
                        from None
                function.argtypes = argtypes
                function.restype = restype
            _loaded = library
            return _loaded
        raise ImportError("quelt: libquelt-card not found (set QUELT_CARD_LIBRARY to its path): " +
                          "; ".join(errors))
