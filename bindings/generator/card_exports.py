"""The card engine's exports (libquelt-card, include/quelt_card.h): every quelt_card_ function with its arguments,
the engine's status codes and constants, and the structures the functions fill.

As exports.py is for libquelt, this table is the one description of the engine's binary interface: the C#,
Pascal and Visual Basic declarations are generated from it; include/quelt_card.h and the Python package's ctypes
prototypes (bindings/python/quelt/_card_library.py) are checked against it.

Argument kinds, each with the C types it may be declared as:
  link        quelt_link *                    an open link of libquelt
  handle      [const] quelt_card_X *          a session, image or key map of the engine
  handle_out  quelt_card_X **                 where a new handle is put
  uint, int, int32, uint32                    numbers by value
  uint_out, int_out, int32_out                numbers out
  text_in     const char *                    a NUL-terminated path
  text_out    char *                          text out, into an array whose size the next argument gives
  bytes_in    const unsigned char *           bytes in
  bytes_out   unsigned char *                 bytes out
  struct_out  quelt_card_X *                  a structure the call fills (STRUCTS)
  entries_out quelt_card_plan_entry *         an array of structures the call fills
  callback    quelt_card_progress_callback    the caller's function (null: none)
  context     void *                          the caller's value, handed back to its callback
"""
from dataclasses import dataclass
from typing import Optional, Tuple

KIND_TYPES = {
    "link": ("quelt_link *",),
    "handle": ("quelt_card_session *", "quelt_card_image *", "const quelt_card_image *", "quelt_card_keymap *",
               "const quelt_card_keymap *"),
    "handle_out": ("quelt_card_session **", "quelt_card_image **", "quelt_card_keymap **"),
    "uint": ("unsigned int",), "int": ("int",), "int32": ("int32_t",), "uint32": ("uint32_t",),
    "uint_out": ("unsigned int *",), "int_out": ("int *",), "int32_out": ("int32_t *",),
    "text_in": ("const char *",), "text_out": ("char *",),
    "bytes_in": ("const unsigned char *",), "bytes_out": ("unsigned char *",),
    "struct_out": ("quelt_card_info *", "quelt_card_search_report *"),
    "entries_out": ("quelt_card_plan_entry *",),
    "callback": ("quelt_card_progress_callback",), "context": ("void *",),
}


@dataclass(frozen=True)
class Arg:
    name: str
    kind: str
    c: str  # the C type, as quelt_card.h declares it
    size: Optional[int] = None  # bytes of a fixed-size array

    def __post_init__(self):
        assert self.c in KIND_TYPES[self.kind], (self.name, self.kind, self.c)

    @property
    def struct(self) -> str:
        """quelt_card_info * -> quelt_card_info"""
        return self.c.replace("const ", "").rstrip(" *")


@dataclass(frozen=True)
class Function:
    name: str
    args: Tuple[Arg, ...]
    returns: str = "int"  # or "text": a const char * the engine keeps

    @property
    def stack_bytes(self) -> int:
        """The x86 __stdcall argument size, the @N of the decorated name: every argument is a pointer or a 32-bit
        number, four bytes."""
        return 4 * len(self.args)

    @property
    def c_result(self) -> str:
        return "const char *" if self.returns == "text" else "int"


@dataclass(frozen=True)
class Field:
    name: str
    kind: str  # uint, double, int, text (const char *), bytes (a fixed array), chars (a fixed NUL-ended text)
    size: Optional[int] = None


STRUCTS = {
    "quelt_card_info": (Field("uid", "bytes", 10), Field("uid_length", "uint"), Field("atqa", "bytes", 2),
                        Field("sak", "byte"), Field("type", "text")),
    "quelt_card_progress": (Field("keys", "uint"), Field("keys_tried", "uint"), Field("sectors", "uint"),
                            Field("sectors_open", "uint"), Field("seconds_left", "double"),
                            Field("exchanges", "uint")),
    "quelt_card_search_report": (Field("keys", "uint"), Field("keys_tried", "uint"),
                                 Field("authentications", "uint"), Field("exchanges", "uint"),
                                 Field("seconds", "double"), Field("cancelled", "int")),
    "quelt_card_plan_entry": (Field("block", "uint"), Field("action", "int"), Field("reason", "chars", 160)),
}

# Name -> value of every constant quelt_card.h defines, in its order.
CONSTANTS = (
    ("QUELT_CARD_OK", 0), ("QUELT_CARD_ERR_NULL", 0x101), ("QUELT_CARD_ERR_HANDLE", 0x102),
    ("QUELT_CARD_ERR_LINK_CLOSED", 0x103), ("QUELT_CARD_ERR_BUSY", 0x104), ("QUELT_CARD_ERR_ARGUMENT", 0x105),
    ("QUELT_CARD_ERR_NO_KEY", 0x106), ("QUELT_CARD_ERR_REFUSED", 0x107), ("QUELT_CARD_ERR_FILE", 0x108),
    ("QUELT_CARD_ERR_CANCELLED", 0x109), ("QUELT_CARD_PARTIAL", 0x10A), ("QUELT_CARD_ERR_BUFFER", 0x10B),
    ("QUELT_CARD_ERR_NOT_VALUE", 0x10C), ("QUELT_CARD_ERR_INTERNAL", 0x10D),
    ("QUELT_CARD_KEY_A", 0), ("QUELT_CARD_KEY_B", 1), ("QUELT_CARD_KEY_BOTH", 2),
    ("QUELT_CARD_MINI", 0), ("QUELT_CARD_1K", 1), ("QUELT_CARD_2K", 2), ("QUELT_CARD_4K", 3),
    ("QUELT_CARD_TRAILERS", 1), ("QUELT_CARD_FORCE", 2), ("QUELT_CARD_SKIP_EQUAL", 4), ("QUELT_CARD_BLOCK0", 8),
    ("QUELT_CARD_BOTH_KEYS", 1),
    ("QUELT_CARD_PLAN_WRITE", 0), ("QUELT_CARD_PLAN_EQUAL", 1), ("QUELT_CARD_PLAN_UNKNOWN", 2),
    ("QUELT_CARD_PLAN_TRAILER", 3), ("QUELT_CARD_PLAN_NO_KEY", 4), ("QUELT_CARD_PLAN_BLOCK_ZERO", 5),
    ("QUELT_CARD_VALUE_DECREMENT", 0), ("QUELT_CARD_VALUE_INCREMENT", 1), ("QUELT_CARD_VALUE_RESTORE", 2),
)


def _session(name="session"):
    return Arg(name, "handle", "quelt_card_session *")


def _image(const=True):
    return Arg("image", "handle", ("const " if const else "") + "quelt_card_image *")


def _keymap(const=True):
    return Arg("keymap", "handle", ("const " if const else "") + "quelt_card_keymap *")


def _u(name):
    return Arg(name, "uint", "unsigned int")


def _path():
    return Arg("path", "text_in", "const char *")


_INFO = Arg("info", "struct_out", "quelt_card_info *")

FUNCTIONS = (
    Function("quelt_card_status_name", (Arg("status", "int", "int"),), "text"),
    Function("quelt_card_status_text", (Arg("status", "int", "int"),), "text"),
    Function("quelt_card_message", (Arg("text", "text_out", "char *"), _u("size"))),
    Function("quelt_card_begin", (Arg("link", "link", "quelt_link *"), _u("address"),
                                  Arg("session", "handle_out", "quelt_card_session **"))),
    Function("quelt_card_end", (_session(),)),
    Function("quelt_card_scan", (_session(), _INFO)),
    Function("quelt_card_exchanges", (_session(), Arg("count", "uint_out", "unsigned int *"))),
    Function("quelt_card_set_progress", (_session(), Arg("callback", "callback", "quelt_card_progress_callback"),
                                         Arg("context", "context", "void *"))),
    Function("quelt_card_add_key", (_session(), Arg("type", "int", "int"),
                                    Arg("key", "bytes_in", "const unsigned char *", 6))),
    Function("quelt_card_add_dictionary", (_session(), _path())),
    Function("quelt_card_add_well_known_keys", (_session(),)),
    Function("quelt_card_use_keymap", (_session(), _keymap())),
    Function("quelt_card_read", (_session(), _u("block"), _u("count"),
                                 Arg("data", "bytes_out", "unsigned char *"))),
    Function("quelt_card_write", (_session(), _u("block"), _u("count"),
                                  Arg("data", "bytes_in", "const unsigned char *"), _u("flags"))),
    Function("quelt_card_value_get", (_session(), _u("block"), Arg("value", "int32_out", "int32_t *"),
                                      Arg("address", "bytes_out", "unsigned char *", 1))),
    Function("quelt_card_value_set", (_session(), _u("block"), Arg("value", "int32", "int32_t"))),
    Function("quelt_card_value_increment", (_session(), _u("block"), Arg("amount", "uint32", "uint32_t"))),
    Function("quelt_card_value_decrement", (_session(), _u("block"), Arg("amount", "uint32", "uint32_t"))),
    Function("quelt_card_value_restore", (_session(), _u("from"), _u("to"))),
    Function("quelt_card_value_transfer", (_session(), Arg("operation", "int", "int"), _u("block"),
                                           Arg("amount", "uint32", "uint32_t"), _u("to"))),
    Function("quelt_card_find_keys", (_session(), _u("flags"), Arg("found", "handle_out", "quelt_card_keymap **"),
                                      Arg("report", "struct_out", "quelt_card_search_report *"))),
    Function("quelt_card_dump", (_session(), Arg("image", "handle_out", "quelt_card_image **"))),
    Function("quelt_card_restore_plan", (_session(), _image(), _u("flags"),
                                         Arg("entries", "entries_out", "quelt_card_plan_entry *"), _u("capacity"),
                                         Arg("count", "uint_out", "unsigned int *"))),
    Function("quelt_card_restore", (_session(), _image(), _u("flags"),
                                    Arg("written", "uint_out", "unsigned int *"))),
    Function("quelt_card_image_load", (_path(), Arg("image", "handle_out", "quelt_card_image **"))),
    Function("quelt_card_image_save", (_image(), _path())),
    Function("quelt_card_image_free", (_image(False),)),
    Function("quelt_card_image_kind", (_image(), Arg("kind", "int_out", "int *"),
                                       Arg("blocks", "uint_out", "unsigned int *"))),
    Function("quelt_card_image_card", (_image(), _INFO)),
    Function("quelt_card_image_block", (_image(), _u("block"), Arg("data", "bytes_out", "unsigned char *", 16),
                                        Arg("unknown", "uint_out", "unsigned int *"))),
    Function("quelt_card_image_keymap", (_image(), Arg("keymap", "handle_out", "quelt_card_keymap **"))),
    Function("quelt_card_keymap_load", (_path(), Arg("keymap", "handle_out", "quelt_card_keymap **"))),
    Function("quelt_card_keymap_save", (_keymap(), _path())),
    Function("quelt_card_keymap_free", (_keymap(False),)),
    Function("quelt_card_keymap_sectors", (_keymap(), Arg("sectors", "uint_out", "unsigned int *"))),
    Function("quelt_card_keymap_key", (_keymap(), _u("sector"), Arg("type", "int", "int"),
                                       Arg("key", "bytes_out", "unsigned char *", 6),
                                       Arg("known", "int_out", "int *"))),
)
