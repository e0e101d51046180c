"""NDEF records as Python objects, and the card engine's codec between them and message bytes.

A record is a UriRecord, a TextRecord, a MimeRecord, or a Record for every other kind the engine names (a smart
poster, an absolute URI, an external type, the empty record, or one it keeps as its raw parts). They map to the
engine's JSON form of records and from it, and the engine alone turns that form into message bytes and back:
there is no codec of its own here.

    with quelt.Reader("/dev/ttyUSB0") as r:
        for record in r.ndef_read():
            print(record)
        r.ndef_write([quelt.ndef.UriRecord("https://example.com")])
"""

from __future__ import annotations

import base64
import ctypes
import json
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Union

from . import errors
from .card import _lib, check

# The confirmation that makes a card read-only; it cannot be undone.
LOCK_CONFIRMATION = "read-only forever"
MAX_MESSAGE = 0xFFFE  # the TLV's long length


def _id_field(record_id: bytes) -> Dict[str, str]:
    return {"id_base64": base64.b64encode(record_id).decode()} if record_id else {}


def _bytes_of(value: Any, name: str) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    return bytes(value)


@dataclass(frozen=True)
class UriRecord:
    """A URI (well-known type "U"): the engine writes it with the longest prefix of the NFC Forum's table."""

    uri: str
    id: bytes = b""

    def to_json(self) -> Dict[str, Any]:
        return {"type": "uri", "uri": self.uri, **_id_field(self.id)}


@dataclass(frozen=True)
class TextRecord:
    """A text (well-known type "T") in language `lang`, stored as UTF-8 or UTF-16 (`encoding`)."""

    text: str
    lang: str = "en"
    encoding: str = "utf-8"
    id: bytes = b""

    def to_json(self) -> Dict[str, Any]:
        return {"type": "text", "text": self.text, "lang": self.lang, "encoding": self.encoding,
                **_id_field(self.id)}


@dataclass(frozen=True)
class MimeRecord:
    """A media-type record (TNF 2): `mime` such as "text/vcard", and its bytes."""

    mime: str
    data: bytes = b""
    id: bytes = b""

    def to_json(self) -> Dict[str, Any]:
        return {"type": "mime", "mime": self.mime, "data_base64": base64.b64encode(self.data).decode(),
                **_id_field(self.id)}


@dataclass(frozen=True)
class Record:
    """Any other record, as the engine's JSON form holds it: its `type` ("smart_poster", "absolute_uri",
    "external", "empty", "raw") and its other `fields` as they are there (bytes in base64, e.g.
    {"domain_type": "android.com:pkg", "data_base64": "..."} for an external type)."""

    type: str
    fields: Mapping[str, Any] = field(default_factory=dict)

    def to_json(self) -> Dict[str, Any]:
        return {**dict(self.fields), "type": self.type}

    @classmethod
    def raw(cls, tnf: int, record_type: bytes, payload: bytes, record_id: bytes = b"") -> "Record":
        """A record given by its parts: TNF 0 to 7, its type, its payload, its ID."""
        fields = {"tnf": tnf, "record_type_base64": base64.b64encode(record_type).decode(),
                  "payload_base64": base64.b64encode(payload).decode(), **_id_field(record_id)}
        return cls("raw", fields)


AnyRecord = Union[UriRecord, TextRecord, MimeRecord, Record]


def from_json(value: Mapping[str, Any]) -> AnyRecord:
    """The object for one record of the engine's JSON form."""
    kind = value.get("type")
    record_id = base64.b64decode(value.get("id_base64", ""))
    if kind == "uri":
        return UriRecord(value["uri"], record_id)
    if kind == "text":
        return TextRecord(value["text"], value.get("lang", "en"), value.get("encoding", "utf-8"), record_id)
    if kind == "mime":
        return MimeRecord(value["mime"], base64.b64decode(value.get("data_base64", "")), record_id)
    # An empty ID is no ID, however the form spells it.
    return Record(str(kind), {name: each for name, each in value.items()
                              if name != "type" and not (name == "id_base64" and each == "")})


def to_json(records: Iterable[AnyRecord]) -> List[Dict[str, Any]]:
    """The engine's JSON form of the records."""
    form = []
    for record in records:
        if not isinstance(record, (UriRecord, TextRecord, MimeRecord, Record)):
            raise TypeError(f"an NDEF record is a UriRecord, TextRecord, MimeRecord or Record, not {record!r}")
        form.append(record.to_json())
    return form


def encode(records: Iterable[AnyRecord]) -> bytes:
    """The message bytes of the records, through the engine's codec (ValueError for a record it cannot encode,
    in its words)."""
    text = json.dumps(to_json(records)).encode()
    buffer = (ctypes.c_ubyte * MAX_MESSAGE)()
    length = ctypes.c_uint()
    status = _lib().quelt_card_ndef_from_json(text, buffer, len(buffer), ctypes.byref(length))
    check(status)
    return bytes(buffer[: length.value])


def decode(message: bytes) -> List[AnyRecord]:
    """The records of message bytes, through the engine's codec (a QueltError for bytes that are not sound)."""
    raw = _bytes_of(message, "message")
    if len(raw) > MAX_MESSAGE:
        raise errors.ParamError(errors.ERR_PARAM, f"a message holds at most {MAX_MESSAGE} bytes, not {len(raw)}")
    data = (ctypes.c_ubyte * max(1, len(raw))).from_buffer_copy(raw.ljust(1, b"\0"))
    needed = ctypes.c_uint()
    lib = _lib()
    status = lib.quelt_card_ndef_to_json(data, len(raw), None, 0, ctypes.byref(needed))
    if status not in (0, 0x10B):  # QUELT_CARD_ERR_BUFFER tells the size needed
        check(status)
    text = ctypes.create_string_buffer(needed.value + 1)
    check(lib.quelt_card_ndef_to_json(data, len(raw), text, len(text), ctypes.byref(needed)))
    return [from_json(each) for each in json.loads(text.value.decode("utf-8"))]


__all__ = ["UriRecord", "TextRecord", "MimeRecord", "Record", "AnyRecord", "encode", "decode", "from_json",
           "to_json", "LOCK_CONFIRMATION"]
