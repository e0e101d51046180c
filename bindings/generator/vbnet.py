"""bindings/vb/Quelt.vb: the VB.NET declarations, one DllImport function each in the module Quelt."""
from typing import Dict, List
from xml.sax.saxutils import escape

from exports import FUNCTIONS, STATUSES, Arg, Function
from text import BANNER, size_text, summary, wrap

WIDTH = 115


def parameter(arg: Arg) -> str:
    if arg.kind in ("link", "callback", "context"):  # a callback through Marshal.GetFunctionPointerForDelegate
        return f"ByVal {arg.name} As IntPtr"
    if arg.kind == "link_out":
        return f"<Out> ByRef {arg.name} As IntPtr"
    if arg.kind in ("word", "byte"):
        return f"ByVal {arg.name} As UInteger"
    if arg.kind == "port":
        return f"<MarshalAs(UnmanagedType.LPStr)> ByVal {arg.name} As String"
    if arg.kind == "bytes_in":
        return f"<[In]> ByVal {arg.name} As Byte()"
    if arg.size == 1:
        return f"<Out> ByRef {arg.name} As Byte"
    return f"<Out> ByVal {arg.name} As Byte()"


def _declaration(function: Function, docs: Dict[str, str]) -> List[str]:
    lines = wrap(f"<summary>{escape(summary(function, docs))}</summary>", WIDTH, "        ''' ")
    for arg in function.args:
        if arg.kind in ("text_out", "bytes_in", "bytes_out") and arg.size != 1:
            direction = "in" if arg.kind == "bytes_in" else "out"
            lines.append(f"        ''' <param name=\"{arg.name}\">{size_text(arg)} {direction}</param>")
    lines.append("        <DllImport(Library, CallingConvention:=CallingConvention.StdCall, ExactSpelling:=True)>")
    head = f"        Public Function {function.name}("
    parameters = [parameter(a) for a in function.args]
    line = head + ", ".join(parameters) + ") As Integer"
    if len(line) <= WIDTH:
        lines.append(line)
    else:  # one parameter a line, continued with the line continuation the language needs
        lines.append(head + " _")
        lines += [f"            {p}{',' if i < len(parameters) - 1 else ')'} _" for i, p in enumerate(parameters)]
        lines[-1] = lines[-1][:-2] + " As Integer"
    lines.append("        End Function")
    return lines


def generate(docs: Dict[str, str]) -> str:
    out = [f"' {line}" for line in wrap(BANNER, WIDTH - 2, "")]
    out += [
        "'",
        "' quelt for VB.NET: the declarations of every function of quelt.dll (libquelt.so elsewhere). Every function",
        "' returns a status from 0 to 255: 0 is success, others are the reader's own status byte or one of the codes",
        "' below. Byte arguments are UInteger, of which only the low 8 bits count. Arrays are Byte() of at least the",
        "' size each parameter states, written only when the call returns 0.",
        "Imports System",
        "Imports System.Runtime.InteropServices",
        "",
        "Namespace QueltInterop",
        "    ''' <summary>The functions of quelt.dll, one declaration each, with the status codes.</summary>",
        "    Public Module Quelt",
        '        Public Const Library As String = "quelt"',
        "",
    ]
    for status in STATUSES:
        out.append(f"        ''' <summary>{escape(status.meaning)}</summary>")
        out.append(f"        Public Const {status.name} As Integer = &H{status.value:X}")
    for function in FUNCTIONS:
        out.append("")
        out += _declaration(function, docs)
    out += ["    End Module", "End Namespace"]
    return "\n".join(out) + "\n"
