#!/usr/bin/python3
"""The ostrel tool's help and what is made of it (tools/ostrel/helppages.py).

Usage: ostrel_help_test.py HELPPAGES-FOLDER OSTREL help
       ostrel_help_test.py HELPPAGES-FOLDER OSTREL man MAN-FOLDER
       ostrel_help_test.py HELPPAGES-FOLDER OSTREL examples
  help      every command's help fits in 80 columns and has its sections
  man       every command has a man page that renders without warnings, with every section
  examples  every example of every command runs as written in a fresh folder and ends by itself
"""

import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
import helppages  # noqa: E402

TOOL = pathlib.Path(sys.argv[2]).resolve()
WIDTH = 80
SECTIONS = ("Options", "Exit status", "Environment", "Examples")
ENVIRONMENT = {"OSTREL_PLUGIN_PATH", "OSTREL_PLUGIN_HOST", "OSTREL_LOG_LEVEL"}
failures = []


def fail(help, message):
    failures.append(f"{help.name}: {message}")


def check_help(helps):
    """Width, sections, exit codes, environment names and examples of every command's help."""
    for help in helps:
        for number, line in enumerate(help.text.split("\n"), 1):
            if len(line) > WIDTH:
                fail(help, f"line {number} has {len(line)} columns: {line!r}")
        if not help.description or not help.usage.startswith(help.name):
            fail(help, f"no description or a usage line not naming the command: {help.usage!r}")
        for title in SECTIONS:
            if title not in help.sections or not help.sections[title]:
                fail(help, f"no section '{title}:'")
        codes = [code for code, text in help.entries("Exit status") if text]
        if not {"0", "1", "2"} <= set(codes):
            fail(help, f"exit codes 0, 1 and 2 are not all explained: {codes}")
        names = {name for name, _ in help.entries("Environment")}
        if "OSTREL_LOG_LEVEL" not in names or not names <= ENVIRONMENT:
            fail(help, f"environment names the tool does not read, or lacks OSTREL_LOG_LEVEL: "
                       f"{sorted(names)}")
        for what, commands in help.examples():
            if not what or not commands or not commands[0].startswith("ostrel "):
                fail(help, f"an example without a text or an ostrel command: {what!r}")
    expected = {"plugins", "info", "set", "grab", "stream", "receive", "check"}
    missing = expected - {help.command for help in helps}
    if missing:
        failures.append(f"ostrel --help lists no command {sorted(missing)}")


def check_man(helps, folder):
    """One page per command, rendered by groff without a warning, with every section."""
    pages = sorted(path.name for path in folder.glob("*.1"))
    wanted = sorted(f"{help.page}.1" for help in helps)
    if pages != wanted:
        failures.append(f"man pages {pages}, expected {wanted}")
    for help in helps:
        page = folder / f"{help.page}.1"
        if not page.exists():
            continue
        rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)],
                                  capture_output=True, text=True)
        if rendered.returncode != 0 or rendered.stderr:
            fail(help, f"groff warns: {rendered.stderr.strip()}")
        sections = [line[4:].strip('"') for line in page.read_text().split("\n")
                    if line.startswith(".SH ")]
        if [s for s in sections if s in helppages.MAN_SECTIONS] != list(helppages.MAN_SECTIONS):
            fail(help, f"man page sections {sections}")


def check_examples(helps):
    """Each example as a bash script in a folder of its own, the tool first on PATH."""
    environment = dict(os.environ, PATH=f"{TOOL.parent}:{os.environ.get('PATH', '')}")
    for help in helps:
        for what, commands in help.examples():
            with tempfile.TemporaryDirectory(prefix="ostrel-example-") as folder:
                try:
                    run = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(commands)],
                                         cwd=folder, env=environment, capture_output=True,
                                         text=True, timeout=60)
                except subprocess.TimeoutExpired:
                    fail(help, f"example did not end within 60 s: {commands}")
                    continue
            if run.returncode != 0:
                fail(help, f"example exits with {run.returncode}: {commands}\n{run.stderr}")


def main():
    helps = helppages.read_all(TOOL)
    mode = sys.argv[3]
    if mode == "help":
        check_help(helps)
    elif mode == "man":
        check_man(helps, pathlib.Path(sys.argv[4]))
    else:
        check_examples(helps)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
