"""The ostrel tool's help read into its parts, and written again as man pages or as Markdown.

The help is the one source: `ostrel --help` and `ostrel COMMAND --help` as HelpFormatter lays
them out (tools/ostrel/HelpFormatter.h): a description, a "Usage: " line, then sections, each a
line "Title:" followed by its lines. Entries ("Options:", "Exit status:", ...) start two blanks
in and continue further in; an example of "Examples:" is a text two blanks in followed by its
commands, each "    $ COMMAND".
"""

import dataclasses
import re
import subprocess

HEADER = re.compile(r"^([A-Z][A-Za-z ]*):$")
MAN_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                "EXAMPLES", "SEE ALSO")


@dataclasses.dataclass
class Help:
    """One command's help (command "" for the tool's own)."""
    command: str
    text: str
    description: list  # paragraphs
    usage: str
    sections: dict  # title: lines, in order

    @property
    def name(self):
        """"ostrel" or "ostrel grab"."""
        return " ".join(["ostrel"] + ([self.command] if self.command else []))

    @property
    def page(self):
        """The man page's name: "ostrel" or "ostrel-grab"."""
        return self.name.replace(" ", "-")

    def summary(self):
        """The description's first clause, for the NAME line."""
        first = self.description[0] if self.description else ""
        first = first.removeprefix("ostrel: ")
        clause = re.split(r"\. |; |: | \(", first, maxsplit=1)[0].rstrip(".")
        return clause[:1].lower() + clause[1:]

    def entries(self, title):
        """The entries of a section as (name, text) pairs."""
        return entries(self.sections.get(title, []))

    def examples(self):
        """The examples as (what, [command, ...]) pairs."""
        return examples(self.sections.get("Examples", []))


def run_help(tool, command=""):
    """The help text of \\p command ("" for the tool's)."""
    arguments = [str(tool)] + ([command] if command else []) + ["--help"]
    return subprocess.run(arguments, check=True, capture_output=True, text=True).stdout


def parse(command, text):
    """\\p text (a --help output) read into a Help."""
    lines = text.split("\n")
    usage_at = next(i for i, line in enumerate(lines) if line.startswith("Usage: "))
    usage = [lines[usage_at].removeprefix("Usage: ")]
    rest = usage_at + 1
    while rest < len(lines) and lines[rest].startswith("    "):
        usage.append(lines[rest].strip())
        rest += 1
    sections = {}
    current = None
    for line in lines[rest:]:
        header = HEADER.match(line)
        if header:
            current = sections.setdefault(header.group(1), [])
        elif current is not None:
            current.append(line)
    for title, body in sections.items():
        while body and not body[-1].strip():
            body.pop()
    return Help(command, text, paragraphs(lines[:usage_at]), " ".join(usage), sections)


def paragraphs(lines):
    """Lines joined into paragraphs: a line starts one when the line before ends a sentence."""
    result = []
    for line in (line.strip() for line in lines):
        if not line:
            continue
        if result and not result[-1].endswith("."):
            result[-1] += " " + line
        else:
            result.append(line)
    return result


def entries(lines):
    """Entries two blanks in ("name  text"), continued on the lines further in."""
    result = []
    for line in lines:
        if re.match(r"^  \S", line):
            name, _, text = line[2:].partition("  ")
            result.append([name.strip(), text.strip()])
        elif line.strip() and result:
            result[-1][1] = (result[-1][1] + " " + line.strip()).strip()
    return [tuple(entry) for entry in result]


def examples(lines):
    """Examples: a text two blanks in, then its "    $ " commands."""
    result = []
    for line in lines:
        if line.startswith("    $ "):
            result[-1][1].append(line.removeprefix("    $ "))
        elif line.strip():
            if not result or result[-1][1]:
                result.append(["", []])
            result[-1][0] = (result[-1][0] + " " + line.strip()).strip()
    return [(what, commands) for what, commands in result]


def read_all(tool):
    """The tool's help and every command's, the tool's first, in the order it lists them."""
    top = parse("", run_help(tool))
    commands = [name for name, _ in top.entries("Subcommands")]
    return [top] + [parse(command, run_help(tool, command)) for command in commands]


def version(tool):
    """The tool's version, from the first line of `ostrel --version`."""
    text = subprocess.run([str(tool), "--version"], check=True, capture_output=True,
                          text=True).stdout
    return text.split("\n")[0].split(" ")[-1]


# --- man pages ---------------------------------------------------------------------------------

def roff(text):
    """\\p text as a roff text line: backslashes escaped, no control character first."""
    text = text.replace("\\", "\\e")
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_literal(text):
    """\\p text typed as it is (options, commands): also its minus signs are minus signs."""
    return roff(text).replace("-", "\\-")


def man_entries(pairs, literal=True):
    """.TP entries: the name in bold, the text below."""
    out = []
    for name, text in pairs:
        out += [".TP", ".B " + (roff_literal(name) if literal else roff(name)), roff(text)]
    return out


def man_page(help, helps, tool_version):
    """The man page of \\p help; \\p helps are all the pages, for SEE ALSO."""
    title = help.page.upper().replace("-", "\\-")
    out = [f'.TH {title} 1 "" "ostrel {tool_version}" "User Commands"', ".nh", ".ad l",
           ".SH NAME", f"{roff_literal(help.page)} \\- {roff(help.summary())}",
           ".SH SYNOPSIS", f".B {roff_literal(help.name)}",
           roff_literal(help.usage.removeprefix(help.name).strip()),
           ".SH DESCRIPTION"]
    for i, paragraph in enumerate(help.description):
        out += ([".PP"] if i else []) + [roff(paragraph)]
    out += [".SH OPTIONS"] + man_entries(help.entries("Positionals") + help.entries("Options"))
    if "Subcommands" in help.sections:
        out += [".SH COMMANDS"] + man_entries(
            [(f"ostrel {name}", text) for name, text in help.entries("Subcommands")])
    out += [".SH EXIT STATUS"] + man_entries(help.entries("Exit status"))
    out += [".SH ENVIRONMENT"] + man_entries(help.entries("Environment"), literal=False)
    out += [".SH EXAMPLES"]
    for i, (what, commands) in enumerate(help.examples()):
        out += ([".PP"] if i else []) + [roff(what), ".PP", ".RS", ".nf"]
        out += [roff_literal(command) for command in commands] + [".fi", ".RE"]
    others = [other.page for other in helps if other.page != help.page]
    out += [".SH SEE ALSO", ",\n".join(f".BR {roff_literal(page)} (1)" for page in others)]
    return "\n".join(out) + "\n"


# --- Markdown ----------------------------------------------------------------------------------

def markdown(helps):
    """docs/reference/cli.md: each command's help as text, its examples as runnable blocks."""
    out = ["# Command-line reference", "",
           "`ostrel` tries camera plug-ins from the command line. Each section below is what "
           "`ostrel --help` or `ostrel COMMAND --help` prints, followed by that command's "
           "examples, which run as written against the simulated camera; once installed, "
           "`man ostrel` and `man ostrel-COMMAND` show the same.", "",
           "This page is generated from the tool's help by `scripts/cli-reference`; change the "
           "help in `tools/ostrel` and run `scripts/cli-reference` to update it.", "",
           "Commands: " + ", ".join(f"[{h.command}](#{h.page})" for h in helps[1:]) + ".", ""]
    for help in helps:
        out += [f"## {help.name}", "", "```text"] + help.text.rstrip("\n").split("\n")
        out += ["```", "", "Examples:", ""]
        for what, commands in help.examples():
            out += [what, "", "```sh"] + commands + ["```", ""]
    return "\n".join(out)
