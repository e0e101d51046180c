"""The library's exports: every function with its ordinal and arguments, and the status codes.

This table is the one description of the binary interface. The C#, Pascal and Visual Basic declarations and the
module definition of the MSVC import libraries are generated from it; include/quelt.h, api/quelt.def, the Python
package's ctypes prototypes and the export table of the built quelt.dll are checked against it.

Argument kinds (every argument is one machine word; on x86 four bytes):
  link       quelt_link *      an open link
  link_out   quelt_link **     where quelt_open puts the new link
  word       unsigned int      a number (baud rate, milliseconds)
  byte       unsigned int      a byte passed as a word: only its low 8 bits count
  port       const char *      NUL-terminated port name
  text_out   char *            text out, NUL-terminated, in an array of `size` bytes
  bytes_in   const unsigned char *   `size` bytes in
  bytes_out  unsigned char *         `size` bytes out, written only when the call returns 0
  callback   quelt_trace_callback    the caller's function, by address (null: none)
  context    void *                  the caller's value, handed back to its callback
An array is either of a fixed `size`, or of `per` bytes for each unit the argument `count` names.
"""
from dataclasses import dataclass, field
from typing import Optional, Tuple

KINDS = ("link", "link_out", "word", "byte", "port", "text_out", "bytes_in", "bytes_out", "callback", "context")


@dataclass(frozen=True)
class Status:
    name: str
    value: int
    meaning: str


STATUSES = (
    Status("STATUS_OK", 0x00, "success"),
    Status("STATUS_UID_NOT_COMPLETE", 0x04, "select only: the card needs a further cascade level"),
    Status("ERR_FRAME", 0x20, "the reply was malformed"),
    Status("ERR_COMM", 0x21, "no reply from the reader"),
    Status("ERR_PORT", 0x22, "the port could not be opened, configured or closed"),
    Status("ERR_PARAM", 0x23, "a null pointer, or an argument no frame can carry"),
)


@dataclass(frozen=True)
class Arg:
    name: str
    kind: str
    size: Optional[int] = None  # bytes of a fixed-size array
    count: Optional[str] = None  # the argument that counts the array's units
    per: int = 1  # bytes per unit of `count`
    length_of: Optional[str] = None  # a one-byte output that holds how many bytes of that output were written

    def __post_init__(self):
        assert self.kind in KINDS, self.kind
        is_array = self.kind in ("text_out", "bytes_in", "bytes_out")
        assert is_array == (self.size is not None or self.count is not None), self.name

    @property
    def is_output(self) -> bool:
        return self.kind in ("text_out", "bytes_out", "link_out")


@dataclass(frozen=True)
class Function:
    name: str
    args: Tuple[Arg, ...]
    ordinal: int = 0
    also_success: Tuple[str, ...] = field(default=())  # statuses that are an answer, not a failure

    @property
    def stack_bytes(self) -> int:
        """The x86 __stdcall argument size: the @N of the decorated name."""
        return 4 * len(self.args)

    def arg(self, name: str) -> Arg:
        return next(a for a in self.args if a.name == name)


def _byte(name):
    return Arg(name, "byte")


def _in(name, size=None, **sized):
    return Arg(name, "bytes_in", size, **sized)


def _out(name, size=None, **sized):
    return Arg(name, "bytes_out", size, **sized)


_ADDRESS = _byte("address")

# Ordinals 1 to 29, in this order.
_COMMANDS = (
    ("MF_GetDLL_Ver", (Arg("text", "text_out", 32),)),
    ("MF_InitComm", (Arg("port", "port"), Arg("baud", "word"))),
    ("MF_ExitComm", ()),
    ("MF_SetRecvTimeout", (Arg("milliseconds", "word"),)),
    ("MF_GeneralCMD", (_ADDRESS, _in("payload", count="length"), _byte("length"), _out("reply", 255),
                       _out("replyLength", 1, length_of="reply"))),
    ("MF_GetDevice_Ver", (_ADDRESS, Arg("text", "text_out", 255))),
    ("MF_ControlLED", (_ADDRESS, _byte("p1"), _byte("p2"))),
    ("MF_ControlBuzzer", (_ADDRESS, _byte("p1"))),
    ("MF_SetDeviceBaud", (_ADDRESS, _byte("selector"))),
    ("MF_SetDeviceAddr", (_ADDRESS, _byte("newAddress"))),
    ("MF_GetDeviceAddr", (_ADDRESS, _out("addressOut", 1))),
    ("MF_SetDeviceSNR", (_ADDRESS, _in("serial", 8))),
    ("MF_GetDeviceSNR", (_ADDRESS, _out("serial", 254))),
    ("MF_SetRF_ON", (_ADDRESS,)),
    ("MF_SetRF_OFF", (_ADDRESS,)),
    ("MF_DeviceReset", (_ADDRESS,)),
    ("MF_SetWiegandMode", (_ADDRESS, _byte("p1"), _byte("p2"))),
    ("MF_Request", (_ADDRESS, _byte("mode"), _out("cardType", 2))),
    ("MF_Anticoll", (_ADDRESS, _out("uid", 4))),
    ("MF_Select", (_ADDRESS, _in("uid", 4))),
    ("MF_Halt", (_ADDRESS,)),
    ("MF_LoadKey", (_ADDRESS, _in("key", 6))),
    ("MF_LoadKeyFromEE", (_ADDRESS, _byte("selector1"), _byte("selector2"))),
    ("MF_Authentication", (_ADDRESS, _byte("keyChoice"), _byte("block"), _in("uid", 4))),
    ("MF_Read", (_ADDRESS, _byte("block"), _byte("count"), _out("data", count="count", per=16))),
    ("MF_Write", (_ADDRESS, _byte("block"), _byte("count"), _in("data", count="count", per=16))),
    ("MF_Value", (_ADDRESS, _byte("operation"), _byte("block"), _in("value", 4))),
    ("MF_Transfer", (_ADDRESS, _byte("block"))),
    ("MF_StoreKeyToEE", (_ADDRESS, _byte("selector1"), _byte("selector2"), _in("key", 6))),
)

_LINK = Arg("link", "link")

# Ordinals 30 on, in this order: each takes the link, then the arguments of the MF_ function it stands for.
_LINK_FUNCTIONS = (
    ("quelt_open", "MF_InitComm"),
    ("quelt_close", "MF_ExitComm"),
    ("quelt_set_recv_timeout", "MF_SetRecvTimeout"),
    ("quelt_general_cmd", "MF_GeneralCMD"),
    ("quelt_get_device_ver", "MF_GetDevice_Ver"),
    ("quelt_control_led", "MF_ControlLED"),
    ("quelt_control_buzzer", "MF_ControlBuzzer"),
    ("quelt_set_device_baud", "MF_SetDeviceBaud"),
    ("quelt_set_device_addr", "MF_SetDeviceAddr"),
    ("quelt_get_device_addr", "MF_GetDeviceAddr"),
    ("quelt_set_device_snr", "MF_SetDeviceSNR"),
    ("quelt_get_device_snr", "MF_GetDeviceSNR"),
    ("quelt_set_rf_on", "MF_SetRF_ON"),
    ("quelt_set_rf_off", "MF_SetRF_OFF"),
    ("quelt_device_reset", "MF_DeviceReset"),
    ("quelt_set_wiegand_mode", "MF_SetWiegandMode"),
    ("quelt_request", "MF_Request"),
    ("quelt_anticoll", "MF_Anticoll"),
    ("quelt_select", "MF_Select"),
    ("quelt_halt", "MF_Halt"),
    ("quelt_load_key", "MF_LoadKey"),
    ("quelt_load_key_from_ee", "MF_LoadKeyFromEE"),
    ("quelt_authentication", "MF_Authentication"),
    ("quelt_read", "MF_Read"),
    ("quelt_write", "MF_Write"),
    ("quelt_value", "MF_Value"),
    ("quelt_transfer", "MF_Transfer"),
    ("quelt_store_key_to_ee", "MF_StoreKeyToEE"),
)

# Ordinals after those: functions of the link API alone, with no MF_ counterpart.
_LINK_ONLY = (
    ("quelt_scan", (_LINK, _ADDRESS, _out("atqa", 2), _out("uid", 10), _out("uidLength", 1, length_of="uid"),
                    _out("sak", 1))),
    ("quelt_set_trace", (_LINK, Arg("callback", "callback"), Arg("context", "context"))),
    ("quelt_open_with_timeout", (Arg("port", "port"), Arg("baud", "word"), Arg("milliseconds", "word"),
                                 Arg("link", "link_out"))),
    ("quelt_last_error", (_LINK, Arg("text", "text_out", count="size"), Arg("size", "word"))),
)

_SUCCESS = {"MF_Select": ("STATUS_UID_NOT_COMPLETE",)}


def _functions():
    commands = {name: args for name, args in _COMMANDS}
    table = [Function(name, args, also_success=_SUCCESS.get(name, ())) for name, args in _COMMANDS]
    for name, command in _LINK_FUNCTIONS:
        if command == "MF_InitComm":  # the link comes last: it is the output
            args = commands[command] + (Arg("link", "link_out"),)
        else:
            args = (_LINK,) + commands[command]
        table.append(Function(name, args, also_success=_SUCCESS.get(command, ())))
    table += [Function(name, args) for name, args in _LINK_ONLY]
    return tuple(Function(f.name, f.args, ordinal, f.also_success) for ordinal, f in enumerate(table, start=1))


FUNCTIONS = _functions()
COMMAND_OF = dict(_LINK_FUNCTIONS)  # quelt_ function -> the MF_ function it does on a link
