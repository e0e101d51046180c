"""Loading libquelt and declaring its 29 functions for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List

_PATTERNS_BESIDE = ("libquelt.so*", "libquelt*.dylib", "quelt.dll")
_LOADER_NAMES = ("libquelt.so.1", "libquelt.so", "libquelt.dylib", "quelt.dll")

_u = ctypes.c_uint
_bytes = ctypes.POINTER(ctypes.c_ubyte)
_text = ctypes.c_char_p

# Name -> argument types, every function returning int. Byte arguments travel as 32-bit words.
PROTOTYPES = {
    "MF_GetDLL_Ver": [_text],
    "MF_InitComm": [_text, _u],
    "MF_ExitComm": [],
    "MF_SetRecvTimeout": [_u],
    "MF_GeneralCMD": [_u, _bytes, _u, _bytes, _bytes],
    "MF_GetDevice_Ver": [_u, _text],
    "MF_ControlLED": [_u, _u, _u],
    "MF_ControlBuzzer": [_u, _u],
    "MF_SetDeviceBaud": [_u, _u],
    "MF_SetDeviceAddr": [_u, _u],
    "MF_GetDeviceAddr": [_u, _bytes],
    "MF_SetDeviceSNR": [_u, _bytes],
    "MF_GetDeviceSNR": [_u, _bytes],
    "MF_SetRF_ON": [_u],
    "MF_SetRF_OFF": [_u],
    "MF_DeviceReset": [_u],
    "MF_SetWiegandMode": [_u, _u, _u],
    "MF_Request": [_u, _u, _bytes],
    "MF_Anticoll": [_u, _bytes],
    "MF_Select": [_u, _bytes],
    "MF_Halt": [_u],
    "MF_LoadKey": [_u, _bytes],
    "MF_LoadKeyFromEE": [_u, _u, _u],
    "MF_Authentication": [_u, _u, _u, _bytes],
    "MF_Read": [_u, _u, _u, _bytes],
    "MF_Write": [_u, _u, _u, _bytes],
    "MF_Value": [_u, _u, _u, _bytes],
    "MF_Transfer": [_u, _u],
    "MF_StoreKeyToEE": [_u, _u, _u, _bytes],
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: QUELT_LIBRARY, beside the package, the loader's path."""
    found: List[str] = []
    override = os.environ.get("QUELT_LIBRARY")
    if override:
        found.append(override)
    here = Path(__file__).resolve().parent
    for pattern in _PATTERNS_BESIDE:
        found += sorted(str(path) for path in here.glob(pattern))
    located = ctypes.util.find_library("quelt")
    if located:
        found.append(located)
    found += list(_LOADER_NAMES)
    return found


def load() -> ctypes.CDLL:
    """Loads libquelt from the first place that has it and declares every function; ImportError otherwise."""
    # The Windows library uses the standard call convention.
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
    errors = []
    for path in candidates():
        try:
            library = loader(path)
        except OSError as error:
            errors.append(f"{path}: {error}")
            if path == os.environ.get("QUELT_LIBRARY"):
                break  # an explicit choice that fails is not silently replaced by another library
            continue
        for name, argtypes in PROTOTYPES.items():
            function = getattr(library, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int
        return library
    raise ImportError("quelt: libquelt not found (set QUELT_LIBRARY to its path): " + "; ".join(errors))
