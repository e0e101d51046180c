"""Loading libquelt and declaring its functions for ctypes: the 29 MF_ functions and the quelt_ link API."""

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
_link = ctypes.c_void_p  # a quelt_link *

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

# Each quelt_ function is the MF_ function it names here, on a link object: the link first, then the same
# arguments.
_ON_A_LINK = {
    "quelt_set_recv_timeout": "MF_SetRecvTimeout",
    "quelt_general_cmd": "MF_GeneralCMD",
    "quelt_get_device_ver": "MF_GetDevice_Ver",
    "quelt_control_led": "MF_ControlLED",
    "quelt_control_buzzer": "MF_ControlBuzzer",
    "quelt_set_device_baud": "MF_SetDeviceBaud",
    "quelt_set_device_addr": "MF_SetDeviceAddr",
    "quelt_get_device_addr": "MF_GetDeviceAddr",
    "quelt_set_device_snr": "MF_SetDeviceSNR",
    "quelt_get_device_snr": "MF_GetDeviceSNR",
    "quelt_set_rf_on": "MF_SetRF_ON",
    "quelt_set_rf_off": "MF_SetRF_OFF",
    "quelt_device_reset": "MF_DeviceReset",
    "quelt_set_wiegand_mode": "MF_SetWiegandMode",
    "quelt_request": "MF_Request",
    "quelt_anticoll": "MF_Anticoll",
    "quelt_select": "MF_Select",
    "quelt_halt": "MF_Halt",
    "quelt_load_key": "MF_LoadKey",
    "quelt_load_key_from_ee": "MF_LoadKeyFromEE",
    "quelt_authentication": "MF_Authentication",
    "quelt_read": "MF_Read",
    "quelt_write": "MF_Write",
    "quelt_value": "MF_Value",
    "quelt_transfer": "MF_Transfer",
    "quelt_store_key_to_ee": "MF_StoreKeyToEE",
}
PROTOTYPES.update({name: [_link, *PROTOTYPES[same]] for name, same in _ON_A_LINK.items()})
PROTOTYPES["quelt_open"] = [_text, _u, ctypes.POINTER(_link)]
PROTOTYPES["quelt_close"] = [_link]
PROTOTYPES["quelt_scan"] = [_link, _u, _bytes, _bytes, _bytes, _bytes]
PROTOTYPES["quelt_set_trace"] = [_link, ctypes.c_void_p, ctypes.c_void_p]
PROTOTYPES["quelt_open_with_timeout"] = [_text, _u, _u, ctypes.POINTER(_link)]
PROTOTYPES["quelt_last_error"] = [_link, _text, _u]

# The trace callback: (context, milliseconds, direction, frame, length, hidden, status), the library's
# calling convention.
_CALLBACK_TYPE = ctypes.WINFUNCTYPE if sys.platform == "win32" else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
TRACE_CALLBACK = _CALLBACK_TYPE(None, ctypes.c_void_p, _u, _u, _bytes, _u, _u, ctypes.c_int)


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
            try:
                function = getattr(library, name)
            except AttributeError:
                raise ImportError(f"quelt: {path} has no {name}: a libquelt older than this package") from None
            function.argtypes = argtypes
            function.restype = ctypes.c_int
        return library
    raise ImportError("quelt: libquelt not found (set QUELT_LIBRARY to its path): " + "; ".join(errors))
