"""bindings/pascal/quelt.pas: a unit for Delphi and Free Pascal (in Delphi mode), stdcall on Windows and cdecl
elsewhere. Outputs of a fixed size are `var` parameters of an array type of that size, so the compiler checks
the size; the other arrays are untyped `var` (out) and `const` (in) parameters, which both always pass the
variable's address."""
from typing import Dict, List

from exports import FUNCTIONS, STATUSES, Arg, Function
from text import BANNER, size_text, summary, wrap

WIDTH = 115
_CONVENTION = "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}"


def _array_type(arg: Arg) -> str:
    return f"TQueltText{arg.size}" if arg.kind == "text_out" else f"TQueltBytes{arg.size}"


def _parameter(arg: Arg) -> str:
    if arg.kind == "link":
        return f"{arg.name}: PQueltLink"
    if arg.kind in ("callback", "context"):
        return f"{arg.name}: Pointer"
    if arg.kind == "link_out":
        return f"out {arg.name}: PQueltLink"
    if arg.kind in ("word", "byte"):
        return f"{arg.name}: Cardinal"
    if arg.kind == "port":
        return f"{arg.name}: PAnsiChar"
    if arg.kind == "bytes_in":
        return f"const {arg.name}"
    if arg.size == 1:
        return f"var {arg.name}: Byte"
    if arg.size is not None:
        return f"var {arg.name}: {_array_type(arg)}"
    return f"var {arg.name}"


def _declaration(function: Function, docs: Dict[str, str]) -> List[str]:
    notes = [f"{a.name}: {size_text(a)}" for a in function.args if a.kind == "bytes_in" or
             (a.kind in ("bytes_out", "text_out") and a.size is None)]
    text = summary(function, docs) + (f" ({'; '.join(notes)}.)" if notes else "")
    lines = wrap(text, WIDTH, "// ")
    parameters = "; ".join(_parameter(a) for a in function.args)
    head = f"function {function.name}({parameters}): Integer;" if parameters else \
        f"function {function.name}: Integer;"
    tail = f" {_CONVENTION}; external QueltLibrary name '{function.name}';"
    line = head + tail
    if len(line) <= WIDTH:
        return lines + [line]
    # Break after a parameter, and put the directives on a line of their own.
    current = head
    while len(current) > WIDTH:
        cut = current.rindex("; ", 0, WIDTH) + 1
        lines.append(current[:cut])
        current = "  " + current[cut + 1:]
    return lines + [current, " " + tail]


def generate(docs: Dict[str, str]) -> str:
    sizes = sorted({(a.kind, a.size) for f in FUNCTIONS for a in f.args
                    if a.kind in ("bytes_out", "text_out") and a.size not in (None, 1)})
    out = [f"// {line}" for line in wrap(BANNER, WIDTH - 3, "")]
    out += [
        "//",
        "// quelt for Delphi and Free Pascal: the declarations of every function of quelt.dll (libquelt.so",
        "// elsewhere). Every function returns a status from 0 to 255: 0 is success, others are the reader's own",
        "// status byte or one of the codes below. Byte arguments are Cardinal, of which only the low 8 bits",
        "// count. An output is written only when the call returns 0.",
        "unit quelt;",
        "",
        "{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}",
        "",
        "interface",
        "",
        "const",
        "  QueltLibrary = {$IFDEF MSWINDOWS}'quelt.dll'{$ELSE}'quelt'{$ENDIF};",
        "",
    ]
    for status in STATUSES:
        out.append(f"  {status.name} = ${status.value:02X}; // {status.meaning}")
    out += ["", "type", "  // An open link to one reader (quelt_link *).", "  PQueltLink = Pointer;"]
    for kind, size in sizes:
        element = "AnsiChar" if kind == "text_out" else "Byte"
        name = f"TQueltText{size}" if kind == "text_out" else f"TQueltBytes{size}"
        out.append(f"  {name} = array[0..{size - 1}] of {element};")
    for function in FUNCTIONS:
        out.append("")
        out += _declaration(function, docs)
    out += ["", "implementation", "", "end."]
    return "\n".join(out) + "\n"
