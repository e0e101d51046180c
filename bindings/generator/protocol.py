"""The wire's facts in protocol/ (the reader's statuses and their texts, block limits) and the Python
package's copies of them, checked against each other: protocol/ is their one home."""
import ast
import re
from typing import Dict, List, Tuple

_CONSTANT = re.compile(r"^constexpr std::\w+ (\w+) = (0x[0-9A-Fa-f]+|\d+);", re.M)
_STATUS_VALUE = re.compile(r"^\s*(\w+) = (0x[0-9A-Fa-f]+),", re.M)
_STATUS_TEXT = re.compile(r'\{ReaderStatus::(\w+),\s*\{"([A-Z_]+)",\s*"([^"]*)"\}\}')

# The Python package's names for the protocol's constants: file, Python name, C++ name.
PYTHON_CONSTANTS = (
    ("reader.py", "BLOCK_SIZE", "kBlockSize"),
    ("reader.py", "MAX_BLOCKS_PER_FRAME", "kMaxBlocksPerFrame"),
)


def constants(headers: Dict[str, str]) -> Dict[str, int]:
    """Every `constexpr std::... NAME = value;` of protocol/'s headers."""
    found = {}
    for text in headers.values():
        for name, value in _CONSTANT.findall(text):
            found[name] = int(value, 0)
    return found


def reader_statuses(header: str) -> List[Tuple[str, int, str]]:
    """(name, value, meaning) of each reader status in protocol/reader_status.h, in table order."""
    values = dict((name, int(value, 0)) for name, value in _STATUS_VALUE.findall(header))
    return [(name, values[member], meaning) for member, name, meaning in _STATUS_TEXT.findall(header)]


def _assignments(source: str) -> Dict[str, object]:
    """The module-level NAME = literal assignments of a Python source."""
    found = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                found[node.targets[0].id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    return found


def _statuses_of(errors_source: str) -> Dict[int, Tuple[str, str]]:
    namespace = {"__name__": "quelt_errors_under_check"}
    exec(compile(errors_source, "errors.py", "exec"), namespace)
    return namespace["STATUSES"]


def check(headers: Dict[str, str], python: Dict[str, str]) -> List[str]:
    """What in the Python package disagrees with protocol/, one line each; empty when they agree. `headers` maps
    protocol/'s header names to their text, `python` the package's file names (errors.py, reader.py) to theirs."""
    problems = []
    wire = constants(headers)
    for file, python_name, name in PYTHON_CONSTANTS:
        declared = _assignments(python[file]).get(python_name)
        if declared != wire.get(name):
            problems.append(f"{file}: {python_name} is {declared!r}, protocol/'s {name} is {wire.get(name)!r}")
    errors = python["errors.py"]
    declared_values = _assignments(errors)
    table = _statuses_of(errors)
    for name, value, meaning in reader_statuses(headers["reader_status.h"]):
        if declared_values.get(name) != value:
            problems.append(f"errors.py: {name} is {declared_values.get(name)!r}, protocol/ has 0x{value:02X}")
        if table.get(value) != (name, meaning):
            problems.append(f"errors.py: STATUSES[0x{value:02X}] is {table.get(value)!r}, protocol/ has "
                            f"{(name, meaning)!r}")
    return problems
