"""Statuses and the exceptions they become."""

from __future__ import annotations

from typing import Dict, Tuple, Type

STATUS_OK = 0x00
STATUS_UID_NOT_COMPLETE = 0x04
ERR_FRAME = 0x20
ERR_COMM = 0x21
ERR_PORT = 0x22
ERR_PARAM = 0x23

# The emulated reader's own status bytes.
NO_CARD = 0x01
AUTH_FAILED = 0x02
NOT_PERMITTED = 0x03
BAD_VALUE_BLOCK = 0x05
BAD_ARGUMENT = 0x06
UNKNOWN_COMMAND = 0x07

STATUSES: Dict[int, Tuple[str, str]] = {
    STATUS_OK: ("STATUS_OK", "success"),
    NO_CARD: ("NO_CARD", "no card answered: none in the field, the field is off, or the card is not in that state"),
    AUTH_FAILED: ("AUTH_FAILED", "authentication refused: wrong key, no key loaded, or a UID that is not the card's"),
    NOT_PERMITTED: ("NOT_PERMITTED", "the access bits, the authenticated sector or block 0 forbid the operation"),
    STATUS_UID_NOT_COMPLETE: ("STATUS_UID_NOT_COMPLETE", "the card's UID needs a further cascade level"),
    BAD_VALUE_BLOCK: ("BAD_VALUE_BLOCK", "the block is not in value-block format, or the result would pass int32"),
    BAD_ARGUMENT: ("BAD_ARGUMENT", "the reader refused the payload: wrong length or a code the command does not take"),
    UNKNOWN_COMMAND: ("UNKNOWN_COMMAND", "the reader does not have this command"),
    ERR_FRAME: ("ERR_FRAME", "the reply was malformed: bad check byte, bad start, too short"),
    ERR_COMM: ("ERR_COMM", "no reply from the reader: write or read failed, time-out, hang-up"),
    ERR_PORT: ("ERR_PORT", "the port could not be opened, configured or closed"),
    ERR_PARAM: ("ERR_PARAM", "an argument out of range, or one no frame can carry: nothing was sent"),
}


def describe(status: int) -> Tuple[str, str]:
    """(name, meaning) of a status; a byte the table does not know is READER_0xNN."""
    return STATUSES.get(status, (f"READER_0x{status:02X}", "a status byte of the reader's own"))


class QueltError(Exception):
    """A call that did not return STATUS_OK. `code` is the status, `name` and `meaning` say what it is; `cause`, for
    the library's ERR_PORT, ERR_COMM and ERR_FRAME, what happened as the library words it ("connect to reader.lab
    port 4001: Connection refused", "closed by the server", "no reply within 3000 ms"), or "" when it has no words.
    The message gives the cause, where there is one, in place of the meaning."""

    def __init__(self, code: int, what: str = "", meaning: str = "", cause: str = ""):
        self.code = code
        self.name, self.meaning = describe(code)
        self.meaning = meaning or self.meaning
        self.what = what
        self.cause = cause
        prefix = f"{what}: " if what else ""
        super().__init__(f"{prefix}{self.name} (0x{code:02X}): {cause or self.meaning}")


class LinkError(QueltError):
    """The library's own codes: the link to the reader failed."""


class FrameError(LinkError):
    """ERR_FRAME: the reader's reply was malformed."""


class CommError(LinkError):
    """ERR_COMM: no reply from the reader."""


class PortError(LinkError):
    """ERR_PORT: the port could not be opened, configured or closed."""


class ReaderClosedError(CommError):
    """A call on a Reader that is not open (never opened, or closed): nothing was sent.

    A CommError, with ERR_COMM as its code, because that is what a call on a link without a port returns."""

    def __init__(self, what: str = ""):
        super().__init__(ERR_COMM, what, "the Reader is not open (open() it, or use it in a with block)")


class ParamError(QueltError, ValueError):
    """ERR_PARAM: an argument out of range, or one no frame can carry; nothing was sent.

    The package raises it for every argument out of range before anything is sent, the library for the arguments
    no frame can carry: either way a ValueError."""


class UidNotCompleteError(QueltError):
    """STATUS_UID_NOT_COMPLETE: the card needs a further cascade level (7-byte UID)."""


class ReaderError(QueltError):
    """A status byte of the reader's own: it or the card refused the command."""


class NoCardError(ReaderError):
    """No card answered."""


class AuthError(ReaderError):
    """Authentication refused: wrong key, no key loaded, or another card's UID."""


class NotPermittedError(ReaderError):
    """The access bits, the authenticated sector or block 0 forbid the operation."""


class BadValueBlockError(ReaderError):
    """Not a value block, or the result would pass int32."""


class BadArgumentError(ReaderError):
    """The reader refused the payload."""


class UnknownCommandError(ReaderError):
    """The reader does not have the command."""


_CLASSES: Dict[int, Type[QueltError]] = {
    ERR_FRAME: FrameError,
    ERR_COMM: CommError,
    ERR_PORT: PortError,
    ERR_PARAM: ParamError,
    STATUS_UID_NOT_COMPLETE: UidNotCompleteError,
    NO_CARD: NoCardError,
    AUTH_FAILED: AuthError,
    NOT_PERMITTED: NotPermittedError,
    BAD_VALUE_BLOCK: BadValueBlockError,
    BAD_ARGUMENT: BadArgumentError,
    UNKNOWN_COMMAND: UnknownCommandError,
}


def error_for(status: int, what: str = "", cause: str = "") -> QueltError:
    """The exception a non-zero status becomes."""
    return _CLASSES.get(status, ReaderError)(status, what, cause=cause)


def check(status: int, what: str = "", cause: str = "") -> None:
    """Raises the status's exception unless it is STATUS_OK."""
    if status != STATUS_OK:
        raise error_for(status, what, cause)
