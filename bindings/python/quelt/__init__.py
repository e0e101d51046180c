"""quelt: drive a MIFARE Classic reader/writer from Python, through libquelt.

    with quelt.Reader("/dev/ttyUSB0", baud=9600) as r:
        card = r.scan()
        r.authenticate(4, b"\\xff" * 6, key_type="A")
        print(card.uid.hex(), r.read(4).hex())

Each Reader has a link of its own: several may be open at once, on different ports and threads. Every status other
than STATUS_OK raises a QueltError subclass carrying the code and its name. The library's functions stay reachable
through quelt.lib, declared for ctypes: the 29 MF_ functions (on the library's process-wide link) and the quelt_
functions (on a link such as Reader.link).

The card engine, libquelt-card, works the whole card: Reader.dump() gives a CardImage (blocks, the bytes not known,
keys, card), Reader.find_keys() searches keys with a progress callback that can cancel, Reader.restore(image) writes
an image back after planning it, and CardImage.load()/save() read and write every dump format the tool knows.
Reader.ndef_read()/ndef_write()/ndef_format()/ndef_erase()/ndef_lock() work the card's NDEF message, its records
as quelt.ndef's UriRecord, TextRecord, MimeRecord and Record.
"""

from ._lib import lib
from .errors import (AuthError, BadArgumentError, BadValueBlockError, CommError, FrameError, LinkError, NoCardError,
                     NotPermittedError, ParamError, PortError, QueltError, ReaderClosedError, ReaderError,
                     UidNotCompleteError, UnknownCommandError, describe)
from .card import (BusyError, CardArgumentError, CardError, CardFileError, CardImage, HandleError, KeyMap,
                   KeyProgress, KeySearch, NdefDataError, NoKeyError, NoNdefError, NoRoomError, NotValueError,
                   PlanEntry, ReadOnlyError, RefusedError, RestorePlan)
from . import ndef
from .reader import (BLOCK_SIZE, TRANSPORT_KEY, Card, Reader, decode_value_block, encode_value_block,
                     library_version)

__version__ = "1.0.0"

__all__ = [
    "lib", "Reader", "Card", "library_version", "encode_value_block", "decode_value_block", "describe",
    "BLOCK_SIZE", "TRANSPORT_KEY", "QueltError", "LinkError", "FrameError", "CommError", "PortError", "ParamError",
    "UidNotCompleteError", "ReaderClosedError", "ReaderError", "NoCardError", "AuthError", "NotPermittedError",
    "BadValueBlockError", "BadArgumentError", "UnknownCommandError",
    "CardImage", "KeyMap", "KeyProgress", "KeySearch", "PlanEntry", "RestorePlan", "CardError", "HandleError",
    "BusyError", "CardArgumentError", "NoKeyError", "RefusedError", "CardFileError", "NotValueError", "NoNdefError", "NdefDataError", "NoRoomError", "ReadOnlyError", "ndef",
]
