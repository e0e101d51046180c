"""bindings/dotnet/Quelt.cs: the P/Invoke declarations (static class Quelt) and QueltReader over the link
functions, which checks array sizes, allocates the outputs and throws QueltException for a failed call."""
from typing import Dict, List
from xml.sax.saxutils import escape

from exports import COMMAND_OF, FUNCTIONS, STATUSES, Arg, Function
from text import BANNER, camel, size_text, summary, wrap

WIDTH = 115
_TYPES = {"link": "IntPtr", "link_out": "out IntPtr", "word": "uint", "byte": "uint",
          "port": "[MarshalAs(UnmanagedType.LPStr)] string", "text_out": "[Out] byte[]", "bytes_in": "[In] byte[]",
          "bytes_out": "[Out] byte[]", "callback": "IntPtr", "context": "IntPtr"}


def _type(arg: Arg) -> str:
    if arg.kind == "bytes_out" and arg.size == 1:
        return "out byte"
    return _TYPES[arg.kind]


def _declaration(function: Function, docs: Dict[str, str]) -> List[str]:
    lines = wrap(f"<summary>{escape(summary(function, docs))}</summary>", WIDTH, "        /// ")
    for arg in function.args:
        if arg.kind in ("text_out", "bytes_in", "bytes_out") and not (arg.kind == "bytes_out" and arg.size == 1):
            direction = "in" if arg.kind == "bytes_in" else "out"
            lines.append(f'        /// <param name="{arg.name}">{size_text(arg)} {direction}</param>')
    args = ", ".join(f"{_type(a)} {a.name}" for a in function.args)
    lines.append("        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]")
    lines += _split(f"        public static extern int {function.name}({args});", "            ")
    return lines


def _split(line: str, indent: str) -> List[str]:
    """A declaration too long for one line, broken after a comma."""
    lines = []
    while len(line) > WIDTH:
        cut = line.rindex(", ", 0, WIDTH) + 1
        lines.append(line[:cut])
        line = indent + line[cut + 1:]
    return lines + [line]


def _method(function: Function, docs: Dict[str, str]) -> List[str]:
    """One QueltReader method: the arguments after the link, without the counts the arrays give and without the
    outputs, which it returns."""
    derived = {a.count for a in function.args if a.kind == "bytes_in" and a.count}
    lengths = {a.length_of: a for a in function.args if a.length_of}
    params, body, call, results = [], [], [], []
    for arg in function.args:
        if arg.kind == "link":
            call.append("link")
            continue
        if arg.name in derived:
            array = next(a for a in function.args if a.count == arg.name)
            body.append(f'uint {arg.name} = Count({array.name}, {array.per}, "{array.name}");')
            call.append(arg.name)
            continue
        if arg.kind == "bytes_in":
            params.append(f"byte[] {arg.name}")
            if arg.size is not None:
                body.insert(0, f'Size({arg.name}, {arg.size}, "{arg.name}");')
        elif arg.kind in ("word", "byte"):
            params.append(f"uint {arg.name}")
        elif arg.kind == "bytes_out" and arg.size == 1:
            body.append(f"byte {arg.name} = 0;")
            call.append(f"out {arg.name}")
            if not arg.length_of:
                results.append((arg.name, "byte", arg.name))
            continue
        elif arg.kind in ("bytes_out", "text_out"):
            size = str(arg.size) if arg.size is not None else f"{arg.per} * ({arg.count} & 0xFF)"
            body.append(f"byte[] {arg.name} = new byte[{size}];")
            if arg.name in lengths:
                results.append((f"Trim({arg.name}, {lengths[arg.name].name})", "byte[]",
                                f"the {lengths[arg.name].name} bytes of {arg.name}"))
            elif arg.kind == "text_out":
                results.append((f"Text({arg.name})", "string", f"{arg.name} up to its NUL"))
            else:
                results.append((arg.name, "byte[]", arg.name))
        call.append(arg.name)
    assert len(results) <= 1 and not (results and function.also_success), function.name
    native = f"Quelt.{function.name}({', '.join(call)})"
    if function.also_success:
        (other,) = function.also_success
        body += [f"int status = Call(link => {native});", f"if (status == Quelt.{other})", "    return false;",
                 f'Check("{function.name}", status);', "return true;"]
        returns = "bool"
    else:
        body.append(f'Check("{function.name}", Call(link => {native}));')
        returns = "void"
        if results:
            (result, returns, _), = results
            body.append(f"return {result};")
    command = COMMAND_OF[function.name]
    if results:
        answer = f", returning {results[0][2]}"
    elif function.also_success:
        answer = f", returning false for {function.also_success[0]}"
    else:
        answer = ""
    lines = wrap(f'<summary>{command} on this link{answer}: see <see cref="Quelt.{command}"/>.</summary>', WIDTH,
                 "        /// ")
    lines += _split(f"        public {returns} {camel(function.name)}({', '.join(params)})", "            ")
    lines.append("        {")
    lines += _split_body(body)
    lines.append("        }")
    return lines


def _split_body(body: List[str]) -> List[str]:
    lines = []
    for statement in body:
        lines += _split("            " + statement, "                ")
    return lines


def generate(docs: Dict[str, str]) -> str:
    out = [f"// {line}" for line in wrap(BANNER, WIDTH - 3, "")]
    out += [
        "//",
        "// quelt for .NET: the declarations of every function of quelt.dll (libquelt.so elsewhere, which Mono and",
        "// .NET find by the same name), and QueltReader, a link to one reader that closes itself. Every function",
        "// returns a status from 0 to 255: 0 is success, others are the reader's own status byte or one of the",
        "// codes below. Byte arguments are uint, of which only the low 8 bits count. Arrays are byte[] of at least",
        "// the size each parameter states, written only when the call returns 0.",
        "using System;",
        "using System.Runtime.InteropServices;",
        "",
        "namespace QueltInterop",
        "{",
        "    /// <summary>The functions of quelt.dll, one declaration each, with the status codes.</summary>",
        "    public static class Quelt",
        "    {",
        '        public const string Library = "quelt";',
        "",
    ]
    for status in STATUSES:
        out.append(f"        /// <summary>{escape(status.meaning)}</summary>")
        out.append(f"        public const int {status.name} = 0x{status.value:02X};")
    out.append("")
    out.append("        /// <summary>The name of a status code, or null for a status of the reader's own.</summary>")
    out.append("        public static string StatusName(int status)")
    out.append("        {")
    out.append("            switch (status)")
    out.append("            {")
    for status in STATUSES:
        out.append(f"            case {status.name}:")
        out.append(f'                return "{status.name}";')
    out += ["            default:", "                return null;", "            }", "        }"]
    for function in FUNCTIONS:
        out.append("")
        out += _declaration(function, docs)
    out += ["    }", ""]
    out += _reader(docs)
    out += ["}"]
    return "\n".join(out) + "\n"


def _reader(docs: Dict[str, str]) -> List[str]:
    opener = next(f for f in FUNCTIONS if COMMAND_OF.get(f.name) == "MF_InitComm")
    closer = next(f for f in FUNCTIONS if COMMAND_OF.get(f.name) == "MF_ExitComm")
    out = [
        "    /// <summary>A call that did not return 0: the function and its status.</summary>",
        "    public sealed class QueltException : Exception",
        "    {",
        "        public QueltException(string function, int status)",
        '            : base(string.Format("{0} returned 0x{1:X2} ({2})", function, status,',
        '                                 Quelt.StatusName(status) ?? "the reader\'s status"))',
        "        {",
        "            Function = function;",
        "            Status = status;",
        "        }",
        "",
        "        public string Function { get; private set; }",
        "        public int Status { get; private set; }",
        "    }",
        "",
        "    /// <summary>A link to one reader, opened by the constructor and closed by Dispose. Calls on one reader",
        "    /// from several threads run one at a time; a call after Dispose throws ObjectDisposedException.",
        "    /// A call that returns a status other than 0 throws QueltException.</summary>",
        "    public sealed partial class QueltReader : IDisposable",
        "    {",
        "        // The link is closed once, when no call is using it, even if Dispose is never called.",
        "        private sealed class LinkHandle : SafeHandle",
        "        {",
        "            public LinkHandle(IntPtr link) : base(IntPtr.Zero, true)",
        "            {",
        "                SetHandle(link);",
        "            }",
        "",
        "            public override bool IsInvalid",
        "            {",
        "                get { return handle == IntPtr.Zero; }",
        "            }",
        "",
        "            protected override bool ReleaseHandle()",
        "            {",
        f"                return Quelt.{closer.name}(handle) == Quelt.STATUS_OK;",
        "            }",
        "        }",
        "",
        "        private readonly LinkHandle handle;",
        "",
        f'        /// <summary>{escape(summary(opener, docs).split(". ")[0])}.</summary>',
        "        public QueltReader(string port, uint baud)",
        "        {",
        "            IntPtr link;",
        f'            Check("{opener.name}", Quelt.{opener.name}(port, baud, out link));',
        "            handle = new LinkHandle(link);",
        "        }",
        "",
        "        /// <summary>Closes the link, after a call in flight on another thread.</summary>",
        "        public void Dispose()",
        "        {",
        "            handle.Dispose();",
        "        }",
    ]
    for function in FUNCTIONS:
        if function.name in COMMAND_OF and function not in (opener, closer):
            out.append("")
            out += _method(function, docs)
    out += [
        "",
        "        private int Call(Func<IntPtr, int> call)",
        "        {",
        "            bool added = false;",
        "            try",
        "            {",
        "                handle.DangerousAddRef(ref added);",
        "                return call(handle.DangerousGetHandle());",
        "            }",
        "            finally",
        "            {",
        "                if (added)",
        "                    handle.DangerousRelease();",
        "            }",
        "        }",
        "",
        "        private static void Check(string function, int status)",
        "        {",
        "            if (status != Quelt.STATUS_OK)",
        "                throw new QueltException(function, status);",
        "        }",
        "",
        "        private static void Size(byte[] array, int size, string name)",
        "        {",
        "            if (array == null || array.Length != size)",
        '                throw new ArgumentException(name + " must be " + size + " bytes", name);',
        "        }",
        "",
        "        // The count an array of whole units gives, at most 255 (it travels as one byte).",
        "        private static uint Count(byte[] array, int per, string name)",
        "        {",
        "            if (array == null || array.Length % per != 0 || array.Length / per > 255)",
        '                throw new ArgumentException(name + " must be up to 255 units of " + per + " bytes", name);',
        "            return (uint)(array.Length / per);",
        "        }",
        "",
        "        private static byte[] Trim(byte[] array, byte length)",
        "        {",
        "            byte[] trimmed = new byte[length];",
        "            Array.Copy(array, trimmed, length);",
        "            return trimmed;",
        "        }",
        "",
        "        // Text up to its NUL, one character per byte.",
        "        private static string Text(byte[] array)",
        "        {",
        "            int length = Array.IndexOf(array, (byte)0);",
        "            char[] text = new char[length < 0 ? array.Length : length];",
        "            for (int i = 0; i < text.Length; i++)",
        "                text[i] = (char)array[i];",
        "            return new string(text);",
        "        }",
        "    }",
    ]
    return out
