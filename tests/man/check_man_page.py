#!/usr/bin/env python3
"""Checks a manual page against what its program says of itself.

--program P --page P.1.gz: every option of `P --help` is in OPTIONS, every exit status of its "Exit status:"
table (code and meaning) in EXIT STATUS, every environment variable an option reads in ENVIRONMENT; with
--commands, every command `P __complete commands` lists has its subsection under COMMANDS, holding every option
and argument `P __complete options COMMAND` lists. man renders the page without a warning.

--page quelt.3 --header quelt.h: every function the header exports is in the page (quelt_card.3 and
quelt_card.h alike).
Exits 1 with what is missing.
"""

import argparse
import gzip
import re
import shutil
import subprocess
import sys


def plain(roff):
    """The text of a roff page as a reader sees it, near enough to search: escapes and font changes dropped."""
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", roff)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\,", "").replace("\\/", "").replace("\\e", "\\")
    return text


def sections(page):
    """{".SH title": text, ".SS title": text}: each section's and subsection's text up to the next heading."""
    parts = {}
    for match in re.finditer(r'^\.(SH|SS) +"?([^"\n]*)"?\n(.*?)(?=^\.S[HS] |\Z)', page, re.M | re.S):
        parts.setdefault(f".{match.group(1)} {plain(match.group(2)).strip()}", "")
        parts[f".{match.group(1)} {plain(match.group(2)).strip()}"] += plain(match.group(3))
    return parts


def has_word(text, word):
    return re.search(rf"(?<![\w-]){re.escape(word)}(?![\w-])", text) is not None


def run(program, *words):
    completed = subprocess.run([program, *words], capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
    if completed.returncode != 0:
        sys.exit(f"{program} {' '.join(words)}: exit {completed.returncode}\n{completed.stderr}")
    return completed.stdout


def help_blocks(text):
    """{heading: [entry lines]} of a CLI11 help: the indented lines under each "Heading:"."""
    blocks, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = blocks.setdefault(line.strip().rstrip(":"), []) if line.rstrip().endswith(":") else None
        elif current is not None and line.strip():
            current.append(line)
    return blocks


def check_program(program, page, commands, missing):
    parts = sections(page)
    options_text = parts.get(".SH OPTIONS", "")
    # The subsections help2man makes of option groups ("Card:") follow OPTIONS.
    titles = list(parts)
    if ".SH OPTIONS" in titles:
        for title in titles[titles.index(".SH OPTIONS") + 1:]:
            if title.startswith(".SH "):
                break
            options_text += parts[title]

    help_text = run(program, "--help")
    blocks = help_blocks(help_text)
    options = [name for heading, lines in blocks.items() if heading != "Exit status" for line in lines
               if line.lstrip().startswith("-") for name in line.split()[0].split(",")]
    if not options:
        missing.append(f"{program} --help lists no options: is it a CLI11 help?")
    for option in options:
        if not has_word(options_text, option):
            missing.append(f"OPTIONS lacks {option}")

    exit_text = re.sub(r"\s+", " ", parts.get(".SH EXIT STATUS", ""))
    for line in blocks.get("Exit status", []):
        code, meaning = line.split(None, 1)
        if not re.search(rf"(?<!\d){code} {re.escape(' '.join(meaning.split()))}", exit_text):
            missing.append(f"EXIT STATUS lacks {code}: {meaning.strip()}")

    for variable in set(re.findall(r"\(Env:(\w+)\)", help_text)):
        if not has_word(parts.get(".SH ENVIRONMENT", ""), variable):
            missing.append(f"ENVIRONMENT lacks {variable}")

    if not commands:
        return
    name = help_text.split("Usage: ", 1)[1].split()[0]
    listed = run(program, "__complete", "commands").splitlines()
    if not listed:
        missing.append(f"{program} __complete commands lists nothing")
    for line in run(program, "__complete", "options").splitlines():
        for option in line.split("\t")[0].split():
            if not has_word(options_text, option):
                missing.append(f"OPTIONS lacks {option}")
    for command in listed:
        title = next((t for t in parts if t == f".SS {name} {command}" or t.startswith(f".SS {name} {command} ")),
                     None)
        if title is None:
            missing.append(f"COMMANDS lacks a subsection for {name} {command}")
            continue
        for line in run(program, "__complete", "options", *command.split()).splitlines():
            for option in line.split("\t")[0].split():
                if option not in ("-h", "--help") and not has_word(parts[title], option):
                    missing.append(f"{title[4:]}: lacks {option}")


def check_header(header, page, missing):
    functions = re.findall(r"^QUELT(?:_CARD)?_EXPORT\b[^(]*?\b(\w+)\s*\(", open(header).read(), re.M)
    if not functions:
        missing.append(f"{header} exports no functions")
    text = plain(page)
    for function in functions:
        if not has_word(text, function):
            missing.append(f"the page lacks {function}")


def check_rendering(path, missing):
    """man's own check, as lintian runs it."""
    if shutil.which("man") is None:
        return
    completed = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                               capture_output=True, text=True, timeout=60,
                               env={"LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
    if completed.returncode != 0 or completed.stderr.strip():
        missing.append(f"man warns about the page:\n{completed.stderr}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--page", required=True)
    parser.add_argument("--program")
    parser.add_argument("--commands", action="store_true")
    parser.add_argument("--header")
    args = parser.parse_args()
    opener = gzip.open if args.page.endswith(".gz") else open
    with opener(args.page, "rt") as page_file:
        page = page_file.read()
    missing = []
    if args.program:
        check_program(args.program, page, args.commands, missing)
    if args.header:
        check_header(args.header, page, missing)
    check_rendering(args.page, missing)
    if missing:
        sys.exit(f"{args.page}:\n  " + "\n  ".join(dict.fromkeys(missing)))
    print(f"{args.page}: complete")


if __name__ == "__main__":
    main()
