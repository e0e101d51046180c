"""The card engine's declarations in C#, Pascal, VB.NET and VB6, made from card_exports.py: its functions, constants,
structures and the progress callback's type. The C# classes over them (QueltReader's card methods, QueltCardImage,
QueltKeyMap) are written by hand in bindings/dotnet/QueltCardReader.cs."""
from typing import Dict, List
from xml.sax.saxutils import escape

from card_exports import CONSTANTS, FUNCTIONS, STRUCTS, Arg, Field, Function
from text import wrap

WIDTH = 115
BANNER = ("Generated from the card engine's export table (bindings/generator/card_exports.py) by "
          "bindings/generator/generate.py: change the table or the generator, then run the generator; do not edit "
          "this file.")
_CALLBACK_DOC = ("Called before each authentication of a key search, on the calling thread, with the session "
                 "held: it must not call the session. A non-zero return ends the search before its next exchange.")


_FUNCTION_NAMES = {f.name.lower() for f in FUNCTIONS}


def constant(name: str) -> str:
    """A constant's name where case does not tell names apart (Pascal, Visual Basic): one named like a function
    (QUELT_CARD_VALUE_INCREMENT, quelt_card_value_increment) ends in _OP."""
    return name + "_OP" if name.lower() in _FUNCTION_NAMES else name


def pascal_case(name: str) -> str:
    """quelt_card_plan_entry -> QueltCardPlanEntry"""
    return "".join(word.capitalize() for word in name.split("_"))


def _summary(function: Function, docs: Dict[str, str]) -> str:
    return docs.get(function.name, function.name.replace("quelt_card_", "").replace("_", " ").capitalize() + ".")


def _split(line: str, indent: str, after: str = ", ") -> List[str]:
    lines = []
    while len(line) > WIDTH:
        cut = line.rindex(after, 0, WIDTH) + len(after.rstrip())
        lines.append(line[:cut])
        line = indent + line[cut + 1:].lstrip()
    return lines + [line]


# ---- C# ----

def _cs_type(arg: Arg) -> str:
    simple = {"link": "IntPtr", "handle": "IntPtr", "context": "IntPtr", "handle_out": "out IntPtr",
              "uint": "uint", "int": "int", "int32": "int", "uint32": "uint", "uint_out": "out uint",
              "int_out": "out int", "int32_out": "out int", "text_in": "[MarshalAs(UnmanagedType.LPUTF8Str)] string",
              "text_out": "[Out] byte[]", "bytes_in": "[In] byte[]", "callback": "QueltCardProgressCallback"}
    if arg.kind == "bytes_out":
        return "out byte" if arg.size == 1 else "[Out] byte[]"
    if arg.kind == "struct_out":
        return f"out {pascal_case(arg.struct)}"
    if arg.kind == "entries_out":
        return f"[In, Out] {pascal_case(arg.struct)}[]"
    return simple[arg.kind]


def _cs_field(field: Field) -> List[str]:
    if field.kind == "bytes":
        return [f"            [MarshalAs(UnmanagedType.ByValArray, SizeConst = {field.size})]",
                f"            public byte[] {field.name};"]
    if field.kind == "chars":
        return [f"            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = {field.size})]",
                f"            public string {field.name};"]
    kind = {"uint": "uint", "int": "int", "double": "double", "byte": "byte", "text": "IntPtr"}[field.kind]
    return [f"            public {kind} {field.name};"]


def csharp(docs: Dict[str, str]) -> str:
    out = [f"// {line}" for line in wrap(BANNER, WIDTH - 3, "")]
    out += [
        "//",
        "// The card engine for .NET: the declarations of every function of quelt-card.dll (libquelt-card.so",
        "// elsewhere), with its statuses, constants and structures. Every function but the two that name a status",
        "// returns one: 0 is success, 1 to 255 the reader's and the library's statuses passed through, 0x100 and",
        "// above the engine's own. Compile it with Quelt.cs; QueltCardReader.cs puts QueltReader's card methods",
        "// over it.",
        "using System;",
        "using System.Runtime.InteropServices;",
        "",
        "namespace QueltInterop",
        "{",
    ]
    for name, fields in STRUCTS.items():
        out.append("    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]")
        out.append(f"    public struct {pascal_case(name)}")
        out.append("    {")
        for field in fields:
            out += [line[4:] for line in _cs_field(field)]
        out += ["    }", ""]
    out += wrap(f"<summary>{escape(_CALLBACK_DOC)}</summary>", WIDTH, "    /// ")
    out += [
        "    [UnmanagedFunctionPointer(CallingConvention.StdCall)]",
        "    public delegate int QueltCardProgressCallback(IntPtr context, ref QueltCardProgress progress);",
        "",
        "    /// <summary>The functions of quelt-card.dll, one declaration each, with the engine's constants.</summary>",
        "    public static class QueltCard",
        "    {",
        '        public const string Library = "quelt-card";',
        "",
    ]
    for name, value in CONSTANTS:
        out.append(f"        public const int {name} = 0x{value:03X};")
    for function in FUNCTIONS:
        out.append("")
        out += wrap(f"<summary>{escape(_summary(function, docs))}</summary>", WIDTH, "        /// ")
        out.append("        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]")
        result = "IntPtr" if function.returns == "text" else "int"
        args = ", ".join(f"{_cs_type(a)} {'@' if a.name in ('from', 'to', 'out') else ''}{a.name}"
                         for a in function.args)
        out += _split(f"        public static extern {result} {function.name}({args});", "            ")
    out += ["    }", "}"]
    return "\n".join(out) + "\n"


# ---- Pascal ----

_PASCAL_CONVENTION = "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}"
_PASCAL_RESERVED = {"type", "to", "from", "file", "set", "label"}


def _pas_name(name: str) -> str:
    return name + "_" if name in _PASCAL_RESERVED else name


def _pas_parameter(arg: Arg) -> str:
    name = _pas_name(arg.name)
    simple = {"link": f"{name}: PQueltLink", "handle": f"{name}: Pointer", "context": f"{name}: Pointer",
              "handle_out": f"out {name}: Pointer", "uint": f"{name}: Cardinal", "int": f"{name}: Integer",
              "int32": f"{name}: LongInt", "uint32": f"{name}: LongWord", "uint_out": f"out {name}: Cardinal",
              "int_out": f"out {name}: Integer", "int32_out": f"out {name}: LongInt",
              "text_in": f"{name}: PAnsiChar", "text_out": f"{name}: PAnsiChar", "bytes_in": f"const {name}",
              "callback": f"{name}: TQueltCardProgressCallback"}
    if arg.kind == "bytes_out":
        return f"out {name}: Byte" if arg.size == 1 else f"var {name}"
    if arg.kind == "struct_out":
        return f"out {name}: T{pascal_case(arg.struct)}"
    if arg.kind == "entries_out":
        return f"var {name}"  # the first of an array of TQueltCardPlanEntry
    return simple[arg.kind]


def _pas_field(field: Field) -> str:
    kind = {"uint": "Cardinal", "int": "Integer", "double": "Double", "byte": "Byte", "text": "PAnsiChar"}
    if field.kind == "bytes":
        return f"    {_pas_name(field.name)}: array[0..{field.size - 1}] of Byte;"
    if field.kind == "chars":
        return f"    {_pas_name(field.name)}: array[0..{field.size - 1}] of AnsiChar;"
    return f"    {_pas_name(field.name)}: {kind[field.kind]};"


def pascal(docs: Dict[str, str]) -> str:
    out = [f"// {line}" for line in wrap(BANNER, WIDTH - 3, "")]
    out += [
        "//",
        "// The card engine for Delphi and Free Pascal: the declarations of every function of quelt-card.dll",
        "// (libquelt-card.so elsewhere), with its statuses, constants and records. Every function but the two that",
        "// name a status returns one: 0 is success, 1 to 255 the reader's and the library's statuses passed",
        "// through, $100 and above the engine's own. A parameter named like a Pascal word ends in _, a constant",
        "// named like a function (the value operations) in _OP.",
        "unit quelt_card;",
        "",
        "{$IFDEF FPC}{$MODE DELPHI}{$PACKRECORDS C}{$ENDIF}",
        "",
        "interface",
        "",
        "uses",
        "  quelt;",
        "",
        "const",
        "  QueltCardLibrary = {$IFDEF MSWINDOWS}'quelt-card.dll'{$ELSE}'quelt-card'{$ENDIF};",
        "",
    ]
    out += [f"  {constant(name)} = ${value:03X};" for name, value in CONSTANTS]
    out += ["", "type"]
    for name, fields in STRUCTS.items():
        out.append(f"  T{pascal_case(name)} = record")
        out += [_pas_field(f) for f in fields]
        out.append("  end;")
        out.append(f"  P{pascal_case(name)} = ^T{pascal_case(name)};")
    out += wrap(_CALLBACK_DOC, WIDTH, "  // ")
    out.append("  TQueltCardProgressCallback = function(context: Pointer; progress: PQueltCardProgress): Integer;")
    out.append(f"    {_PASCAL_CONVENTION};")
    for function in FUNCTIONS:
        out.append("")
        out += wrap(_summary(function, docs), WIDTH, "// ")
        result = "PAnsiChar" if function.returns == "text" else "Integer"
        head = f"function {function.name}({'; '.join(_pas_parameter(a) for a in function.args)}): {result};"
        out += _split(head, "  ", after="; ")
        out.append(f"  {_PASCAL_CONVENTION}; external QueltCardLibrary name '{function.name}';")
    out += ["", "implementation", "", "end."]
    return "\n".join(out) + "\n"


# ---- VB.NET ----

def _vbnet_parameter(arg: Arg) -> str:
    name = f"[{arg.name}]" if arg.name in ("to", "from", "type", "count", "text") else arg.name
    simple = {"link": "ByVal {} As IntPtr", "handle": "ByVal {} As IntPtr", "context": "ByVal {} As IntPtr",
              "handle_out": "<Out> ByRef {} As IntPtr", "uint": "ByVal {} As UInteger", "int": "ByVal {} As Integer",
              "int32": "ByVal {} As Integer", "uint32": "ByVal {} As UInteger",
              "uint_out": "<Out> ByRef {} As UInteger", "int_out": "<Out> ByRef {} As Integer",
              "int32_out": "<Out> ByRef {} As Integer",
              "text_in": "<MarshalAs(UnmanagedType.LPUTF8Str)> ByVal {} As String", "text_out": "<Out> ByVal {} As Byte()",
              "bytes_in": "<[In]> ByVal {} As Byte()", "callback": "ByVal {} As QueltCardProgressCallback"}
    if arg.kind == "bytes_out":
        return (f"<Out> ByRef {name} As Byte" if arg.size == 1 else f"<Out> ByVal {name} As Byte()")
    if arg.kind == "struct_out":
        return f"<Out> ByRef {name} As {pascal_case(arg.struct)}"
    if arg.kind == "entries_out":
        return f"<[In], Out> ByVal {name} As {pascal_case(arg.struct)}()"
    return simple[arg.kind].format(name)


def _vbnet_field(field: Field) -> List[str]:
    if field.kind == "bytes":
        return [f"        <MarshalAs(UnmanagedType.ByValArray, SizeConst:={field.size})>",
                f"        Public {field.name} As Byte()"]
    if field.kind == "chars":
        return [f"        <MarshalAs(UnmanagedType.ByValTStr, SizeConst:={field.size})>",
                f"        Public {field.name} As String"]
    kind = {"uint": "UInteger", "int": "Integer", "double": "Double", "byte": "Byte", "text": "IntPtr"}[field.kind]
    return [f"        Public {field.name} As {kind}"]


def vbnet(docs: Dict[str, str]) -> str:
    out = [f"' {line}" for line in wrap(BANNER, WIDTH - 2, "")]
    out += [
        "'",
        "' The card engine for VB.NET: the declarations of every function of quelt-card.dll (libquelt-card.so",
        "' elsewhere), with its statuses, constants and structures. Every function but the two that name a status",
        "' returns one: 0 is success, 1 to 255 the reader's and the library's statuses passed through, &H100 and",
        "' above the engine's own. A constant named like a function (the value operations) ends in _OP.",
        "Imports System",
        "Imports System.Runtime.InteropServices",
        "",
        "Namespace QueltInterop",
    ]
    for name, fields in STRUCTS.items():
        out.append("    <StructLayout(LayoutKind.Sequential, CharSet:=CharSet.Ansi)>")
        out.append(f"    Public Structure {pascal_case(name)}")
        for field in fields:
            out += _vbnet_field(field)
        out += ["    End Structure", ""]
    out += wrap(f"<summary>{escape(_CALLBACK_DOC)}</summary>", WIDTH, "    ''' ")
    out += [
        "    <UnmanagedFunctionPointer(CallingConvention.StdCall)>",
        "    Public Delegate Function QueltCardProgressCallback(ByVal context As IntPtr, _",
        "        ByRef progress As QueltCardProgress) As Integer",
        "",
        "    ''' <summary>The functions of quelt-card.dll, one declaration each, with the engine's constants.</summary>",
        "    Public Module QueltCard",
        '        Public Const Library As String = "quelt-card"',
        "",
    ]
    out += [f"        Public Const {constant(name)} As Integer = &H{value:X}" for name, value in CONSTANTS]
    for function in FUNCTIONS:
        out.append("")
        out += wrap(f"<summary>{escape(_summary(function, docs))}</summary>", WIDTH, "        ''' ")
        out.append("        <DllImport(Library, CallingConvention:=CallingConvention.StdCall, ExactSpelling:=True)>")
        result = "IntPtr" if function.returns == "text" else "Integer"
        parameters = [_vbnet_parameter(a) for a in function.args]
        head = f"        Public Function {function.name}("
        line = head + ", ".join(parameters) + f") As {result}"
        if len(line) <= WIDTH:
            out.append(line)
        else:
            out.append(head + " _")
            out += [f"            {p}{',' if i < len(parameters) - 1 else ')'} _" for i, p in enumerate(parameters)]
            out[-1] = out[-1][:-2] + f" As {result}"
        out.append("        End Function")
    out += ["    End Module", "End Namespace"]
    return "\n".join(out) + "\n"


# ---- VB6 and VBA ----

_VB6_RESERVED = {"to", "type", "from"}


def _vb6_name(name: str) -> str:
    return name + "_" if name in _VB6_RESERVED else name


def _vb6_parameter(arg: Arg, pointer: str) -> str:
    arg = Arg(_vb6_name(arg.name), arg.kind, arg.c, arg.size)
    if arg.kind in ("link", "handle", "context", "callback"):  # a callback by AddressOf
        return f"ByVal {arg.name} As {pointer}"
    if arg.kind == "handle_out":
        return f"ByRef {arg.name} As {pointer}"
    if arg.kind in ("uint", "int", "int32", "uint32"):
        return f"ByVal {arg.name} As Long"
    if arg.kind in ("uint_out", "int_out", "int32_out"):
        return f"ByRef {arg.name} As Long"
    if arg.kind == "text_in":
        return f"ByVal {arg.name} As String"
    if arg.kind in ("struct_out", "entries_out"):
        return f"ByRef {arg.name} As {pascal_case(arg.struct)}"
    return f"ByRef {arg.name} As Byte"  # an array's first element


def _vb6_field(field: Field, pointer: str) -> str:
    if field.kind in ("bytes", "chars"):
        return f"    {_vb6_name(field.name)}(0 To {field.size - 1}) As Byte"
    kind = {"uint": "Long", "int": "Long", "double": "Double", "byte": "Byte", "text": pointer}[field.kind]
    return f"    {_vb6_name(field.name)} As {kind}"


def _vb6_statement(function: Function, vba7: bool) -> List[str]:
    pointer = "LongPtr" if vba7 else "Long"
    result = pointer if function.returns == "text" else "Long"
    head = f'Public Declare {"PtrSafe " if vba7 else ""}Function {function.name} Lib "quelt-card.dll" ('
    parameters = [_vb6_parameter(a, pointer) for a in function.args]
    line = head + ", ".join(parameters) + f") As {result}"
    if len(line) <= WIDTH:
        return [line]
    lines, current = [], head
    for i, p in enumerate(parameters):
        piece = p + (", " if i < len(parameters) - 1 else f") As {result}")
        if len(current) + len(piece) + 2 > WIDTH:
            lines.append(current.rstrip() + " _")
            current = "    "
        current += piece
    return lines + [current]


def vb6(docs: Dict[str, str]) -> str:
    out = ['Attribute VB_Name = "QueltCard"']
    out += [f"' {line}" for line in wrap(BANNER, WIDTH - 2, "")]
    out += [
        "'",
        "' The card engine for VB6 and VBA: the declarations of every function of quelt-card.dll, with its statuses,",
        "' constants and types. Every function but the two that name a status returns one: 0 is success, 1 to 255",
        "' the reader's and the library's statuses passed through, &H100 and above the engine's own. Pass an array",
        "' as its first element (data(0)); the progress callback by AddressOf, of a function in a .bas module. A",
        "' constant named like a function (the value operations) ends in _OP, a name VB6 reserves (To, Type, From) in _.",
        "Option Explicit",
        "",
    ]
    out += [f"Public Const {constant(name)} As Long = &H{value:X}" for name, value in CONSTANTS]
    for section, vba7 in (("#If VBA7 Then", True), ("#Else", False)):
        out += ["", section]
        pointer = "LongPtr" if vba7 else "Long"
        for name, fields in STRUCTS.items():
            out.append(f"Public Type {pascal_case(name)}")
            out += [_vb6_field(f, pointer) for f in fields]
            out.append("End Type")
        for function in FUNCTIONS:
            if vba7:
                out.append("")
                out += wrap(_summary(function, docs), WIDTH, "' ")
            out += _vb6_statement(function, vba7)
    out += ["", "#End If"]
    return "\r\n".join(out) + "\r\n"
