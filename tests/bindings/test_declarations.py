"""The export table against everything that states the interface: the committed declaration files are what the
generator makes of the table now; quelt.h, quelt.def and the Python package's ctypes prototypes agree with it;
and the Visual Basic files, which no compiler here can check, pass every function in the way the table says
(words by value, arrays by reference, the link as a pointer-sized value), in statements VB6 can read. Each
checker must report a fault put into a copy of the file it reads."""
import re

import pytest

import c_header
import card_checks
import generate
import module_definition
import protocol
import python_ctypes
from exports import FUNCTIONS

ROOT = generate.ROOT
PYTHON = generate.PYTHON_PROTOTYPES
VB6 = "bindings/vb/Quelt.bas"
VBNET = "bindings/vb/Quelt.vb"


def read(path):
    return (ROOT / path).read_bytes().decode()


def test_committed_declarations_are_what_the_table_makes():
    assert generate.stale() == [], "run bindings/generator/generate.py and commit what it writes"


def test_header_agrees_with_the_table():
    assert c_header.check(read("include/quelt.h")) == []


def test_module_definition_agrees_with_the_table():
    assert module_definition.check(read("api/quelt.def")) == []


def test_python_prototypes_agree_with_the_table():
    assert python_ctypes.check(read(PYTHON)) == []


def test_the_card_engine_s_header_and_python_prototypes_agree_with_its_table():
    assert card_checks.check(read(generate.CARD_HEADER)) == []
    assert card_checks.python_check(read(generate.CARD_PYTHON_PROTOTYPES)) == []


@pytest.mark.parametrize("path", sorted(generate.CARD_OUTPUTS))
def test_a_card_declaration_edited_by_hand_is_caught(tmp_path, path):
    """--check compares every generated file, the card engine's among them, with what the table makes."""
    for source in list(generate.OUTPUTS) + list(generate.CARD_OUTPUTS) + ["include/quelt.h",
                                                                          generate.CARD_HEADER]:
        (tmp_path / source).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / source).write_bytes((ROOT / source).read_bytes())
    assert generate.stale(tmp_path) == []
    text = (tmp_path / path).read_bytes().decode()
    edited = text.replace("quelt_card_dump", "quelt_card_dunp", 1)
    assert edited != text
    (tmp_path / path).write_bytes(edited.encode())
    assert generate.stale(tmp_path) == [path]


def test_python_copies_agree_with_protocol():
    assert protocol.check(*generate.protocol_sources()) == []


def _protocol_checker(replaced):
    """protocol.check with one file, header or Python, replaced by the text under test."""
    def check(text):
        headers, python = generate.protocol_sources()
        (headers if replaced in headers else python)[replaced] = text
        return protocol.check(headers, python)
    return check


def test_the_guide_lists_every_ordinal():
    rows = re.findall(r"^\| (\d+) \| `(\w+)` \|", read("docs/windows.md"), re.M)
    assert [(int(o), name) for o, name in rows] == [(f.ordinal, f.name) for f in FUNCTIONS]


# ---- Visual Basic: read the statements back and hold them against the table ----

def _statements(text):
    """Logical lines: VB continues a statement on the next line after ' _'."""
    return re.sub(r" _\r?\n\s*", " ", text).splitlines()


def _vb6_sections(text):
    vba7, classic = text.split("#If VBA7 Then", 1)[1].split("#Else", 1)
    return {"VBA7": (vba7, "LongPtr", "PtrSafe "), "VB6": (classic.split("#End If")[0], "Long", "")}


def vb6_problems(text):
    problems = []
    if not text.startswith('Attribute VB_Name = "Quelt"\r\n') or "\n" in text.replace("\r\n", ""):
        problems.append("a .bas module starts with its VB_Name and has CRLF line ends")
    for line in text.split("\r\n"):
        if len(line) > 1023 or line.count(" _") > 24:
            problems.append(f"a line VB6 cannot read: {line[:40]}")
    for section, (body, pointer, safe) in _vb6_sections(text).items():
        pattern = re.compile(r'^Public Declare ' + safe + r'Function (\w+) Lib "quelt\.dll" \((.*)\) As Long$')
        declared = [pattern.match(s) for s in _statements(body) if s.startswith("Public Declare")]
        if None in declared:
            problems.append(f"{section}: a Declare statement of another form")
            continue
        if [m.group(1) for m in declared] != [f.name for f in FUNCTIONS]:
            problems.append(f"{section}: the declared functions are not the table's, in its order")
            continue
        for function, match in zip(FUNCTIONS, declared):
            params = [p.strip() for p in match.group(2).split(",")] if match.group(2).strip() else []
            for arg, param in zip(function.args, params):
                by, name, _, kind = param.split(" ")
                if arg.kind in ("word", "byte"):
                    want = ("ByVal", "Long")
                elif arg.kind in ("link", "callback", "context"):
                    want = ("ByVal", pointer)
                elif arg.kind == "link_out":
                    want = ("ByRef", pointer)
                elif arg.kind == "port":
                    want = ("ByVal", "String")
                else:
                    want = ("ByRef", "Byte")  # the array's first element, by reference
                if (by, kind, name) != want + (arg.name,):
                    problems.append(f"{section} {function.name}: {param} should be {want[0]} {arg.name} As "
                                    f"{want[1]}")
            if len(params) != len(function.args):
                problems.append(f"{section} {function.name}: {len(params)} parameters, the table has "
                                f"{len(function.args)}")
    return problems


_VBNET = re.compile(r"<DllImport\(Library, CallingConvention:=CallingConvention\.StdCall, ExactSpelling:=True\)>\n"
                    r"\s*Public Function (\w+)\((.*)\) As Integer\n\s*End Function\n")


def vbnet_problems(text):
    problems = []
    joined = "\n".join(_statements(text)) + "\n"
    declared = _VBNET.findall(joined)
    if [name for name, _ in declared] != [f.name for f in FUNCTIONS] or \
            joined.count("<DllImport(") != len(FUNCTIONS):
        return ["the stdcall DllImport functions are not the table's, in its order"]
    for function, (_, params) in zip(FUNCTIONS, declared):
        params = [p.strip() for p in params.split(",")] if params.strip() else []
        if len(params) != len(function.args):
            problems.append(f"{function.name}: {len(params)} parameters, the table has {len(function.args)}")
            continue
        for arg, param in zip(function.args, params):
            match = re.fullmatch(r"(<[^>]+> )?(ByVal|ByRef) (\w+) As (\w+(?:\(\))?)", param)
            if not match or match.group(3) != arg.name:
                problems.append(f"{function.name}: cannot read {param!r} as {arg.name}")
                continue
            attribute, by, _, kind = match.groups()
            if arg.kind in ("word", "byte"):
                want = (None, "ByVal", "UInteger")
            elif arg.kind in ("link", "callback", "context"):
                want = (None, "ByVal", "IntPtr")
            elif arg.kind == "link_out":
                want = ("<Out> ", "ByRef", "IntPtr")
            elif arg.kind == "port":
                want = ("<MarshalAs(UnmanagedType.LPStr)> ", "ByVal", "String")
            elif arg.kind == "bytes_in":
                want = ("<[In]> ", "ByVal", "Byte()")
            elif arg.size == 1:
                want = ("<Out> ", "ByRef", "Byte")
            else:
                want = ("<Out> ", "ByVal", "Byte()")
            if (attribute, by, kind) != want:
                problems.append(f"{function.name}: {param} should be {(want[0] or '')}{want[1]} {arg.name} As "
                                f"{want[2]}")
    return problems


def test_visual_basic_declarations_pass_each_argument_as_the_table_says():
    assert vb6_problems(read(VB6)) == []
    assert vbnet_problems(read(VBNET)) == []


def _swap_declarations(header, first, second):
    def find(name):
        return re.search(r"QUELT_EXPORT int QUELT_CALL " + name + r"\([^;]*;", header).group(0)
    a, b = find(first), find(second)
    return header.replace(a, "\0").replace(b, a).replace("\0", b)


FAULTS = [
    ("a count passed as a signed int", "include/quelt.h", c_header.check,
     lambda t: t.replace("unsigned int block, unsigned int count,\n                                    unsigned",
                         "unsigned int block, int count,\n                                    unsigned", 1),
     "MF_Read"),
    ("a key passed as writable", "include/quelt.h", c_header.check,
     lambda t: t.replace("MF_LoadKey(unsigned int address, const unsigned char *key)",
                         "MF_LoadKey(unsigned int address, unsigned char *key)"), "MF_LoadKey"),
    ("a function no longer declared", "include/quelt.h", c_header.check,
     lambda t: re.sub(r"QUELT_EXPORT int QUELT_CALL quelt_halt\([^;]*;", "", t), "quelt_halt"),
    ("two functions in each other's place", "include/quelt.h", c_header.check,
     lambda t: _swap_declarations(t, "MF_Halt", "MF_Select"), "order"),
    ("a status with another value", "include/quelt.h", c_header.check,
     lambda t: t.replace("#define ERR_PARAM 0x23", "#define ERR_PARAM 0x24"), "ERR_PARAM"),
    ("two ordinals exchanged", "api/quelt.def", module_definition.check,
     lambda t: t.replace("MF_Read@16 @25", "MF_Read@16 @26").replace("MF_Write@16 @26", "MF_Write@16 @25"),
     "MF_Read"),
    ("an argument size that does not match", "api/quelt.def", module_definition.check,
     lambda t: t.replace("MF_Value@16", "MF_Value@12"), "MF_Value"),
    ("an export left out", "api/quelt.def", module_definition.check,
     lambda t: t.replace("    MF_Halt@4 @21\n", ""), "MF_Halt"),
    ("a word declared as an array", PYTHON, python_ctypes.check,
     lambda t: t.replace('"MF_SetRecvTimeout": [_u]', '"MF_SetRecvTimeout": [_bytes]'), "MF_SetRecvTimeout"),
    ("a link function left out", PYTHON, python_ctypes.check,
     lambda t: t.replace('    "quelt_halt": "MF_Halt",\n', ""), "quelt_halt"),
    ("a reader status worded otherwise in Python", f"{generate.PYTHON_PACKAGE}/errors.py",
     _protocol_checker("errors.py"), lambda t: t.replace('"the reader does not have this command"', '"unknown"'),
     "0x07"),
    ("a reader status whose value moved", "protocol/reader_status.h", _protocol_checker("reader_status.h"),
     lambda t: t.replace("NoCard = 0x01", "NoCard = 0x08"), "NO_CARD"),
    ("a block limit copied wrong", f"{generate.PYTHON_PACKAGE}/reader.py", _protocol_checker("reader.py"),
     lambda t: t.replace("MAX_BLOCKS_PER_FRAME = 15", "MAX_BLOCKS_PER_FRAME = 16"), "MAX_BLOCKS_PER_FRAME"),
    ("an engine count passed as a signed int", generate.CARD_HEADER, card_checks.check,
     lambda t: t.replace("quelt_card_read(quelt_card_session *session, unsigned int block,\n"
                         "                                                      unsigned int count",
                         "quelt_card_read(quelt_card_session *session, unsigned int block,\n"
                         "                                                      int count", 1), "quelt_card_read"),
    ("an engine function no longer declared", generate.CARD_HEADER, card_checks.check,
     lambda t: re.sub(r"QUELT_CARD_EXPORT int QUELT_CARD_CALL quelt_card_image_kind\([^;]*;", "", t),
     "quelt_card_image_kind"),
    ("an engine status with another value", generate.CARD_HEADER, card_checks.check,
     lambda t: t.replace("#define QUELT_CARD_ERR_CANCELLED 0x109", "#define QUELT_CARD_ERR_CANCELLED 0x10F"),
     "QUELT_CARD_ERR_CANCELLED"),
    ("a field of the progress moved", generate.CARD_HEADER, card_checks.check,
     lambda t: t.replace("    double seconds_left;       /* estimated; -1 before there is anything to go by */\n"
                         "    unsigned int exchanges;",
                         "    unsigned int exchanges;\n    double seconds_left;", 1), "quelt_card_progress"),
    ("an engine handle passed as an int in Python", generate.CARD_PYTHON_PROTOTYPES, card_checks.python_check,
     lambda t: t.replace('"quelt_card_end": (_int, [_handle])', '"quelt_card_end": (_int, [_int])'),
     "quelt_card_end"),
    ("a plan entry's reason too short in Python", generate.CARD_PYTHON_PROTOTYPES, card_checks.python_check,
     lambda t: t.replace('("reason", ctypes.c_char * 160)', '("reason", ctypes.c_char * 16)'), "reason"),
    ("a progress callback returning nothing in Python", generate.CARD_PYTHON_PROTOTYPES, card_checks.python_check,
     lambda t: t.replace("_CALLBACK_TYPE(_int, ctypes.c_void_p", "_CALLBACK_TYPE(None, ctypes.c_void_p"),
     "callback"),
    ("an array passed by value", VB6, vb6_problems,
     lambda t: t.replace("ByRef data As Byte", "ByVal data As Byte", 1), "MF_Read"),
    ("a VBA 7 statement without PtrSafe", VB6, vb6_problems,
     lambda t: t.replace("Public Declare PtrSafe Function MF_Halt", "Public Declare Function MF_Halt"), "VBA7"),
    ("a link held in a 32-bit Long under VBA 7", VB6, vb6_problems,
     lambda t: t.replace("ByVal link As LongPtr", "ByVal link As Long", 1), "quelt_close"),
    ("LF line ends", VB6, vb6_problems, lambda t: t.replace("\r\n", "\n"), "CRLF"),
    ("a 16-bit word", VBNET, vbnet_problems,
     lambda t: t.replace("ByVal milliseconds As UInteger", "ByVal milliseconds As UShort", 1),
     "MF_SetRecvTimeout"),
    ("an output that the marshaller would not copy back", VBNET, vbnet_problems,
     lambda t: t.replace("<Out> ByVal uid As Byte()", "<[In]> ByVal uid As Byte()", 1), "MF_Anticoll"),
    ("the platform's default convention", VBNET, vbnet_problems,
     lambda t: t.replace("CallingConvention:=CallingConvention.StdCall, ExactSpelling:=True)>\n        Public "
                         "Function MF_Halt", "ExactSpelling:=True)>\n        Public Function MF_Halt"), "stdcall"),
]


@pytest.mark.parametrize("path, checker, fault, mention", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_each_checker_reports_a_fault(path, checker, fault, mention):
    original = read(path)
    mutated = fault(original)
    assert mutated != original, "the fault was not put in: the file changed under the test"
    new = set(checker(mutated)) - set(checker(original))
    assert any(mention in problem for problem in new), f"no new problem about {mention}: {sorted(new)}"
