"""The Python package's ctypes prototypes (bindings/python/quelt/_library.py) checked against the export table."""
import ctypes
from typing import List

from exports import FUNCTIONS

_CTYPES = {
    "link": ctypes.c_void_p,
    "link_out": ctypes.POINTER(ctypes.c_void_p),
    "word": ctypes.c_uint,
    "byte": ctypes.c_uint,
    "port": ctypes.c_char_p,
    "text_out": ctypes.c_char_p,
    "bytes_in": ctypes.POINTER(ctypes.c_ubyte),
    "bytes_out": ctypes.POINTER(ctypes.c_ubyte),
    "callback": ctypes.c_void_p,
    "context": ctypes.c_void_p,
}


def _names(types) -> str:
    return "(" + ", ".join(t.__name__ for t in types) + ")"


def check(source: str) -> List[str]:
    """What in _library.py's PROTOTYPES disagrees with the table, one line each; empty when they agree. The module
    only declares: running it loads no library."""
    namespace = {"__name__": "quelt_library_under_check", "__file__": "_library.py"}
    exec(compile(source, "_library.py", "exec"), namespace)
    prototypes = dict(namespace["PROTOTYPES"])
    problems = []
    for function in FUNCTIONS:
        declared = prototypes.pop(function.name, None)
        wanted = [_CTYPES[arg.kind] for arg in function.args]
        if declared is None:
            problems.append(f"_library.py does not declare {function.name}")
        elif list(declared) != wanted:
            problems.append(f"{function.name}: _library.py declares {_names(declared)}, the table {_names(wanted)}")
    for name in prototypes:
        problems.append(f"_library.py declares {name}, which the table lacks")
    return problems
