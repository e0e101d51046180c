"""The wire trace on the logger `quelt.wire`: a line per frame at DEBUG, as QUELT_TRACE writes them."""

from __future__ import annotations

import ctypes
import logging
from typing import Any

from . import errors
from ._library import TRACE_CALLBACK

logger = logging.getLogger("quelt.wire")


def line(port: str, milliseconds: int, direction: int, frame: bytes, hidden: int, status: int) -> str:
    """"12 /dev/ttyUSB0 > 02 00 ..."; key bytes (from `hidden` on) are **, and a reply ends with its status."""
    shown = " ".join(f"{b:02X}" if i < hidden else "**" for i, b in enumerate(frame))
    text = f"{milliseconds} {port} {chr(direction)}" + (f" {shown}" if shown else "")
    if chr(direction) == "<":
        text += " " + errors.describe(status)[0]
    return text


def tracer(port: str) -> Any:
    """A callback for quelt_set_trace that logs each frame of the link on `port`; keep it as long as the link."""

    def trace(_context: Any, milliseconds: int, direction: int, frame: Any, length: int, hidden: int,
              status: int) -> None:
        try:
            logger.debug(line(port, milliseconds, direction, ctypes.string_at(frame, length), hidden, status))
        except Exception:  # an exception must not cross into the library
            logging.getLogger("quelt").exception("the wire trace failed")

    return TRACE_CALLBACK(trace)
