"""bindings/vb/Quelt.bas: Declare statements for VB6 and VBA. Arrays are passed ByRef as their first element
(`uid(0)`); VBA 7 (Office 2010 on, 32- and 64-bit) needs PtrSafe and holds a link in a LongPtr, so every
statement comes twice, for VBA 7 and for VB6 and older VBA."""
from typing import Dict, List

from exports import FUNCTIONS, STATUSES, Arg, Function
from text import BANNER, size_text, summary, wrap

WIDTH = 115


def parameter(arg: Arg, pointer: str) -> str:
    if arg.kind in ("link", "callback", "context"):  # a callback by AddressOf
        return f"ByVal {arg.name} As {pointer}"
    if arg.kind == "link_out":
        return f"ByRef {arg.name} As {pointer}"
    if arg.kind in ("word", "byte"):
        return f"ByVal {arg.name} As Long"
    if arg.kind == "port":
        return f"ByVal {arg.name} As String"
    return f"ByRef {arg.name} As Byte"


def _statement(function: Function, vba7: bool) -> List[str]:
    pointer = "LongPtr" if vba7 else "Long"
    head = f"Public Declare {'PtrSafe ' if vba7 else ''}Function {function.name} Lib \"quelt.dll\" ("
    parameters = [parameter(a, pointer) for a in function.args]
    line = head + ", ".join(parameters) + ") As Long"
    if len(line) <= WIDTH:
        return [line]
    lines, current = [], head
    for i, p in enumerate(parameters):
        piece = p + (", " if i < len(parameters) - 1 else ") As Long")
        if len(current) + len(piece) + 2 > WIDTH:
            lines.append(current.rstrip() + " _")
            current = "    "
        current += piece
    return lines + [current]


def _comment(function: Function, docs: Dict[str, str]) -> List[str]:
    notes = [f"{a.name}: {size_text(a)}" for a in function.args if a.kind in ("text_out", "bytes_in", "bytes_out")]
    text = summary(function, docs) + (f" ({'; '.join(notes)}.)" if notes else "")
    return wrap(text, WIDTH, "' ")


def generate(docs: Dict[str, str]) -> str:
    out = ['Attribute VB_Name = "Quelt"']
    out += [f"' {line}" for line in wrap(BANNER, WIDTH - 2, "")]
    out += [
        "'",
        "' quelt for VB6 and VBA: the declarations of every function of quelt.dll. Every function returns a status",
        "' from 0 to 255: 0 is success, others are the reader's own status byte or one of the codes below. Byte",
        "' arguments are Long, of which only the low 8 bits count. Pass an array as its first element (data(0)), of",
        "' at least the size each comment states; an output is written only when the call returns 0. Text comes",
        "' back as bytes: StrConv(text, vbUnicode) makes a String of them, to be cut at its first Chr$(0).",
        "Option Explicit",
        "",
    ]
    for status in STATUSES:
        out.append(f"Public Const {status.name} As Long = &H{status.value:X} ' {status.meaning}")
    out += ["", "#If VBA7 Then"]
    for function in FUNCTIONS:
        out.append("")
        out += _comment(function, docs)
        out += _statement(function, vba7=True)
    out += ["", "#Else"]
    for function in FUNCTIONS:
        out += _statement(function, vba7=False)
    out += ["", "#End If"]
    return "\r\n".join(out) + "\r\n"
