"""include/quelt_card.h and the Python package's ctypes prototypes of the engine (_card_library.py) against the
card engine's export table: functions, argument types and order, constants and structure fields."""
import ctypes
import re
from typing import Dict, List, Optional, Tuple

from card_exports import CONSTANTS, FUNCTIONS, STRUCTS, Field

_COMMENT = r"/\*(?:(?!\*/).)*\*/"
_DECLARATION = re.compile(r"(?:(" + _COMMENT + r")\s*)?QUELT_CARD_EXPORT\s+(int|const\s+char\s*\*)\s*"
                          r"QUELT_CARD_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", re.S)
_DEFINE = re.compile(r"^#define\s+(QUELT_CARD_(?!H\b|EXPORT\b|CALL\b)\w+)\s+(0x[0-9A-Fa-f]+|\d+)u?\b", re.M)
_STRUCT = re.compile(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", re.S)

FIELD_TYPES = {"uint": "unsigned int", "int": "int", "double": "double", "byte": "unsigned char",
               "text": "const char *", "bytes": "unsigned char", "chars": "char"}


def _type(text: str) -> str:
    return " ".join(text.replace("*", " * ").split()).replace("* *", "**").replace(" *", " *")


def _argument(text: str) -> Tuple[str, str]:
    text = " ".join(text.split())
    match = re.fullmatch(r"(.*?[\s*])(\w+)", text)
    if not match:
        raise ValueError(f"cannot read the argument {text!r}")
    kind = match.group(1).replace(" *", "*").replace("*", " *").strip().replace("* *", "**")
    return kind, match.group(2)


def _paragraph(comment: str) -> str:
    text = " ".join(line.strip().lstrip("*").strip() for line in comment[2:-2].splitlines())
    return " ".join(text.split())


def declarations(header: str) -> List[Tuple[str, str, List[Tuple[str, str]], Optional[str]]]:
    """(name, result type, [(C type, name)], doc comment) of every exported function, in the header's order."""
    found = []
    for match in _DECLARATION.finditer(header):
        comment, result, name, args = match.groups()
        args = args.strip()
        parsed = [] if args in ("", "void") else [_argument(a) for a in args.split(",")]
        found.append((name, " ".join(result.replace("*", " *").split()), parsed,
                      _paragraph(comment) if comment else None))
    return found


def docs(header: str) -> Dict[str, str]:
    return {name: comment for name, _, _, comment in declarations(header) if comment}


def _fields(body: str) -> List[Tuple[str, str, Optional[int]]]:
    body = re.sub(_COMMENT, "", body, flags=re.S)
    fields = []
    for statement in (s.strip() for s in body.split(";")):
        if not statement:
            continue
        match = re.fullmatch(r"(.*?[\s*])(\w+)(?:\[(\d+)\])?", " ".join(statement.split()))
        if not match:
            raise ValueError(f"cannot read the field {statement!r}")
        c_type = match.group(1).replace(" *", "*").replace("*", " *").strip()
        fields.append((c_type, match.group(2), int(match.group(3)) if match.group(3) else None))
    return fields


def _expected_field(field: Field) -> Tuple[str, str, Optional[int]]:
    return FIELD_TYPES[field.kind], field.name, field.size


def check(header: str) -> List[str]:
    """What in quelt_card.h disagrees with the table, one line each; empty when they agree."""
    problems = []
    declared = declarations(header)
    names = [d[0] for d in declared]
    table = [f.name for f in FUNCTIONS]
    problems += [f"quelt_card.h does not declare {n}" for n in table if n not in names]
    problems += [f"quelt_card.h declares {n}, which the card table lacks" for n in names if n not in table]
    if [n for n in names if n in table] != [n for n in table if n in names]:
        problems.append("quelt_card.h declares the functions in another order than the card table")
    by_name = {f.name: f for f in FUNCTIONS}
    for name, result, args, _ in declared:
        function = by_name.get(name)
        if function is None:
            continue
        want = [(a.c, a.name) for a in function.args]
        if args != want or result != function.c_result:
            show = lambda r, a: f"{r} ({', '.join(f'{t} {n}' for t, n in a)})"  # noqa: E731
            problems.append(f"{name}: quelt_card.h has {show(result, args)}, the table says "
                            f"{show(function.c_result, want)}")
    defined = [(n, int(v, 0)) for n, v in _DEFINE.findall(header)]
    if defined != list(CONSTANTS):
        for name, value in CONSTANTS:
            if dict(defined).get(name) != value:
                problems.append(f"{name}: quelt_card.h defines {dict(defined).get(name)}, the table {value}")
        for name, _ in defined:
            if name not in dict(CONSTANTS):
                problems.append(f"quelt_card.h defines {name}, which the card table lacks")
        if not problems:
            problems.append("quelt_card.h defines the constants in another order than the card table")
    structs = {first: _fields(body) for first, body, last in _STRUCT.findall(header) if first == last}
    for name, fields in STRUCTS.items():
        want = [_expected_field(f) for f in fields]
        if structs.get(name) != want:
            problems.append(f"struct {name}: quelt_card.h has {structs.get(name)}, the table {want}")
    return problems


# ---- the Python package's prototypes ----

_CTYPES = {
    "link": ctypes.c_void_p, "handle": ctypes.c_void_p, "handle_out": ctypes.POINTER(ctypes.c_void_p),
    "uint": ctypes.c_uint, "int": ctypes.c_int, "int32": ctypes.c_int32, "uint32": ctypes.c_uint32,
    "uint_out": ctypes.POINTER(ctypes.c_uint), "int_out": ctypes.POINTER(ctypes.c_int),
    "int32_out": ctypes.POINTER(ctypes.c_int32), "text_in": ctypes.c_char_p, "text_out": ctypes.c_char_p,
    "bytes_in": ctypes.POINTER(ctypes.c_ubyte), "bytes_out": ctypes.POINTER(ctypes.c_ubyte),
    "context": ctypes.c_void_p,
}
_FIELD_CTYPES = {"uint": ctypes.c_uint, "int": ctypes.c_int, "double": ctypes.c_double, "byte": ctypes.c_ubyte,
                 "text": ctypes.c_char_p}


def _struct_problems(structure, name: str) -> List[str]:
    fields = getattr(structure, "_fields_", None)
    if fields is None:
        return [f"_card_library.py passes {structure.__name__} where the table has struct {name}"]
    problems = []
    want = STRUCTS[name]
    if [f[0] for f in fields] != [f.name for f in want]:
        return [f"{structure.__name__}: fields {[f[0] for f in fields]}, struct {name} has {[f.name for f in want]}"]
    for (field_name, field_type), field in zip(fields, want):
        if field.kind in ("bytes", "chars"):
            element = ctypes.c_ubyte if field.kind == "bytes" else ctypes.c_char
            ok = getattr(field_type, "_type_", None) is element and getattr(field_type, "_length_", 0) == field.size
        else:
            ok = field_type is _FIELD_CTYPES[field.kind]
        if not ok:
            problems.append(f"{structure.__name__}.{field_name}: {field_type.__name__}, struct {name} has "
                            f"{FIELD_TYPES[field.kind]}{'' if field.size is None else f'[{field.size}]'}")
    return problems


def _argument_problems(function, arg, declared) -> List[str]:
    where = f"{function.name}'s {arg.name}"
    if arg.kind in ("struct_out", "entries_out"):
        target = getattr(declared, "_type_", None)
        if target is None or not hasattr(declared, "contents"):
            return [f"{where}: _card_library.py declares {declared.__name__}, the table a pointer to {arg.struct}"]
        return _struct_problems(target, arg.struct)
    if arg.kind == "callback":
        problems = []
        if getattr(declared, "_restype_", None) is not ctypes.c_int:
            problems.append(f"{where}: the callback does not return int")
        types = getattr(declared, "_argtypes_", ())
        if len(types) != 2 or types[0] is not ctypes.c_void_p or getattr(types[1], "_type_", None) is None:
            problems.append(f"{where}: the callback does not take (void *, const quelt_card_progress *)")
        else:
            problems += _struct_problems(types[1]._type_, "quelt_card_progress")
        return problems
    if declared is not _CTYPES[arg.kind]:
        return [f"{where}: _card_library.py declares {declared.__name__}, the table {_CTYPES[arg.kind].__name__}"]
    return []


def python_check(source: str) -> List[str]:
    """What in _card_library.py's PROTOTYPES disagrees with the table; running the module loads no library."""
    namespace = {"__name__": "quelt_card_library_under_check", "__file__": "_card_library.py"}
    exec(compile(source, "_card_library.py", "exec"), namespace)
    prototypes = dict(namespace["PROTOTYPES"])
    problems = []
    for function in FUNCTIONS:
        declared = prototypes.pop(function.name, None)
        if declared is None:
            problems.append(f"_card_library.py does not declare {function.name}")
            continue
        result, args = declared
        want_result = ctypes.c_char_p if function.returns == "text" else ctypes.c_int
        if result is not want_result:
            problems.append(f"{function.name}: _card_library.py returns {result.__name__}, the table "
                            f"{want_result.__name__}")
        if len(args) != len(function.args):
            problems.append(f"{function.name}: _card_library.py declares {len(args)} arguments, the table "
                            f"{len(function.args)}")
            continue
        for arg, declared_type in zip(function.args, args):
            problems += _argument_problems(function, arg, declared_type)
    problems += [f"_card_library.py declares {name}, which the card table lacks" for name in prototypes]
    return problems
