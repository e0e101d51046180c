"""quelt: drive a MIFARE Classic reader/writer from Python, through libquelt.

    with quelt.Reader("/dev/ttyUSB0", baud=9600) as r:
        card = r.scan()
        r.authenticate(4, b"\\xff" * 6, key_type="A")
        print(card.uid.hex(), r.read(4).hex())

Every status other than STATUS_OK raises a QueltError subclass carrying the code and its name. The 29 library
functions stay reachable through quelt.lib, declared for ctypes.
"""

from ._lib import lib
from .errors import (AuthError, BadArgumentError, BadValueBlockError, CommError, FrameError, LinkError, NoCardError,
                     NotPermittedError, ParamError, PortError, QueltError, ReaderError, UidNotCompleteError,
                     UnknownCommandError, describe)
from .reader import (BLOCK_SIZE, TRANSPORT_KEY, Card, Reader, decode_value_block, encode_value_block,
                     library_version)

__version__ = "1.0.0"

__all__ = [
    "lib", "Reader", "Card", "library_version", "encode_value_block", "decode_value_block", "describe",
    "BLOCK_SIZE", "TRANSPORT_KEY", "QueltError", "LinkError", "FrameError", "CommError", "PortError", "ParamError",
    "UidNotCompleteError", "ReaderError", "NoCardError", "AuthError", "NotPermittedError", "BadValueBlockError",
    "BadArgumentError", "UnknownCommandError",
]
