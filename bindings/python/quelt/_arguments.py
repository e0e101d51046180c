"""Checking arguments before they reach the library, which takes them as C integers and buffers: ctypes would cut
a Python integer to 32 bits, and the library keeps the low 8 bits of a byte, so 260 would become block 4."""

from __future__ import annotations

import operator
from typing import Sequence

from . import errors

BYTE = (0, 0xFF)
UINT32 = (0, 0xFFFFFFFF)
INT32 = (-(2**31), 2**31 - 1)


def _type_error(name: str, wanted: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {wanted}, not {type(value).__name__}")


def integer(value: object, name: str, bounds: Sequence[int] = BYTE) -> int:
    """`value` as an int within bounds (inclusive). TypeError for anything that is not an integer, bool included
    (read(True) is a mistake, not block 1); ParamError outside the bounds."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise _type_error(name, "an integer", value)
    number = operator.index(value)  # type: ignore[arg-type]
    low, high = bounds
    if not low <= number <= high:
        raise errors.ParamError(errors.ERR_PARAM, f"{name} {number} is not in {low} to {high}")
    return number


def byte_string(value: object, name: str, sizes: Sequence[int] = ()) -> bytes:
    """`value` as bytes: anything bytes() takes but a str or an int (bytes(6) would be six zero bytes). ParamError
    when `sizes` is given and the length is not one of them."""
    if isinstance(value, (str, int)):
        raise _type_error(name, "bytes", value)
    try:
        raw = bytes(value)  # type: ignore[call-overload]
    except TypeError:
        raise _type_error(name, "bytes", value) from None
    if sizes and len(raw) not in sizes:
        wanted = " or ".join(str(size) for size in sizes)
        raise errors.ParamError(errors.ERR_PARAM, f"{name} is {wanted} bytes, not {len(raw)}")
    return raw
