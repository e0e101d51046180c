#!/usr/bin/env python3
"""Writes a program's manual page from its own --help, so that the page says what the program takes.

help2man makes the page from `PROGRAM --help`; the files given with --include add what a help cannot say
(ENVIRONMENT, FILES, EXAMPLES, SEE ALSO). With --commands, every command's own help (`PROGRAM COMMAND --help`,
subcommands too) becomes a subsection of COMMANDS. A help that ends with an "Exit status:" table gives the
EXIT STATUS section. The page is written compressed, as Debian installs manual pages.
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile


def run_help(program, words):
    completed = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
    if completed.returncode != 0:
        sys.exit(f"man_page.py: {program} {' '.join(words)} --help failed ({completed.returncode}):\n"
                 f"{completed.stderr}")
    return completed.stdout


def parse_help(text):
    """A CLI11 help: (description lines, usage, [(heading, [(name, description)])]).

    Entries are indented by two spaces; the description starts at the column of the first entry's description,
    on the same line, or on the next when the name fills the column."""
    lines = text.splitlines()
    description, usage, blocks = [], "", []
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage: "):
        if lines[i].strip():
            description.append(lines[i].strip())
        i += 1
    if i < len(lines):
        usage = lines[i][len("Usage: "):].strip()
        i += 1
    column = None
    for line in lines[i:]:
        match = re.match(r"^  (\S.*?\S)  +(\S.*)$", line)
        if column is None and match:
            column = match.start(2)
    entries = None
    body = lines[i:]

    def continues(index):  # a line of description alone, below its name or below the line before
        return (column and index < len(body) and len(body[index]) > column and not body[index][:column].strip())

    for index, line in enumerate(body):
        if not line.strip():
            continue
        if not line.startswith(" "):
            entries = []
            blocks.append((line.strip().rstrip(":"), entries))
            continue
        if entries is None:
            continue
        if continues(index):
            if entries:
                name, before = entries[-1]
                entries[-1] = (name, before + ("\n" if before else "") + line.strip())
            continue
        padded = re.search(r"\S\s{2,}$", line[:column]) if column else None
        if (continues(index + 1) and not padded) or not column or len(line) <= column:
            entries.append((line.strip(), ""))  # a name that fills its column, or one without a description
        else:
            entries.append((line[:column].strip(), line[column:].strip()))
    return description, usage, blocks


def roff(text):
    """Text as roff shows it: backslashes and minus signs escaped, no line taken for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def entry_name(name):
    """'-o,--output TEXT' -> bold option names, the rest (type, default) as it stands."""
    words = re.match(r"^(\S+)(.*)$", name)
    names, rest = words.group(1), words.group(2)
    if not names.startswith("-"):
        return f"\\fB{roff(names)}\\fR{roff(rest)}"
    return ", ".join(f"\\fB{roff(n)}\\fR" for n in names.split(",")) + roff(rest)


def command_sections(program, name, words):
    """The subsections of COMMANDS for the command `words` and its subcommands."""
    description, usage, blocks = parse_help(run_help(program, words))
    out = [f'.SS "{roff(usage or name + " " + " ".join(words))}"']
    out += [roff(line) for line in description]
    subcommands = []
    for heading, entries in blocks:
        if heading == "Exit status":
            continue  # the tool's table, in EXIT STATUS
        if heading == "Subcommands":
            subcommands = [entry[0] for entry in entries]
        for entry, text in entries:
            if entry.split()[0] in ("-h,--help", "--help"):
                continue  # every command takes it
            out += [".TP", entry_name(entry), "\n.br\n".join(roff(part) for part in text.split("\n"))]
    for sub in subcommands:
        out += command_sections(program, name, words + [sub])
    return out


def move_exit_status(page):
    """help2man leaves the help's "Exit status:" table as a subsection of OPTIONS; it is a section of its own,
    before the included ones."""
    match = re.search(r'^\.SS "Exit status:"\n(.*?)(?=^\.S[HS] |\Z)', page, re.M | re.S)
    if not match:
        return page
    page = page[:match.start()] + page[match.end():]
    section = '.SH "EXIT STATUS"\n' + match.group(1)
    after = re.search(r"^\.SH (\"?)(COMMANDS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO)\1$", page, re.M)
    if after and after.group(2) == "COMMANDS":  # commands first, then how the tool ends
        after = re.search(r"^\.SH (\"?)(ENVIRONMENT|FILES|EXAMPLES|SEE ALSO)\1$", page, re.M)
    at = after.start() if after else len(page)
    return page[:at] + section + page[at:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True, help="the page's name, the program as users type it")
    parser.add_argument("--section", default="1")
    parser.add_argument("--summary", required=True, help="the NAME line's text after the dash")
    parser.add_argument("--version", required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--commands", action="store_true", help="add each command's help as a subsection")
    parser.add_argument("--help2man", default="help2man")
    parser.add_argument("--output", required=True, help="the page, gzip-compressed")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        includes = list(args.include)
        if args.commands:
            top = parse_help(run_help(args.program, []))[2]
            commands = [entry[0] for heading, entries in top if heading == "Subcommands" for entry in entries]
            text = ["[COMMANDS]", f"Every command takes \\fB\\-\\-help\\fR; the options above come before it."]
            for command in commands:
                text += command_sections(args.program, args.name, [command])
            path = os.path.join(work, "commands.h2m")
            with open(path, "w") as out:
                out.write("\n".join(text) + "\n")
            includes.insert(0, path)
        page_path = os.path.join(work, "page")
        command = [args.help2man, "--no-info", "--section", args.section, "--name", args.summary,
                   "--version-string", args.version, "--source", f"quelt {args.version}", "--output", page_path]
        for include in includes:
            command += ["--include", include]
        # help2man names the page after the program file; the page carries the name users type.
        link = os.path.join(work, args.name)
        os.symlink(os.path.abspath(args.program), link)
        subprocess.run(command + [link], check=True, timeout=120)
        with open(page_path) as page_file:
            page = move_exit_status(page_file.read())
    with open(args.output, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9,
                                                       mtime=0) as out:
        out.write(page.encode())


if __name__ == "__main__":
    main()
