#!/usr/bin/python3
"""scripts/doc-examples against the small pages of fixtures/: each block's verdict, the exit
status, the time limit, and that it leaves nothing behind in its temporary folder.

Usage: doc_examples_test.py DOC_EXAMPLES BUILD_DIR HOME
HOME: the folder in which the build is installed at ostrel/ (doc-examples --install-home).
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent / "fixtures"
HARNESS, BUILD_DIR, HOME = sys.argv[1:4]
PAGES_PREFIX = "tests/docs/fixtures/"  # how the harness names the fixtures: from the repository

# (page, extra arguments, exit status, lines the output holds in this order, as regular
# expressions matched at a line's start)
RUNS = [
    ("passing.md", [], 0, [
        r"passing\.md:6 sh ok$",
        r"passing\.md:10 sh ok$",  # the build's tool, plug-ins and /usr/bin/python3
        r"passing\.md:17 python ok$",  # the build's package, in the page's folder
        r"passing\.md:23 cpp ok$",  # compiled only
        r"passing\.md:31 cpp ok$",  # an SDK program, run in the page's folder
        r"passing\.md:41 cpp ok$",  # a host program: linked against ostrel-host
        r"passing\.md:47 sh ok$",  # sees what the programs wrote
        r"passing\.md:55 example greet ok$",  # its run.sh in its folder, with its HOME
        r"passing\.md:67 sh skipped: not run: fails on purpose",
    ]),
    ("failing.md", [], 1, [
        r"failing\.md:3 sh FAILED: exit status 3$",
        r"  command: bash -euo pipefail ",
        r"  before the failure$",
        r"failing\.md:8 sh FAILED: exit status 1$",  # bash -u
        r"  .*NOT_SET_ANYWHERE: unbound variable",
        r"failing\.md:12 sh FAILED: exit status 1$",  # bash -o pipefail
        r"failing\.md:16 sh FAILED: left processes running",
        r"failing\.md:20 cpp FAILED: exit status 1$",
        r"  command: \S*(g|c|clang)\+\+(-[0-9]+)? -std=c\+\+17 .* -c ",
        r"  .*error: expected (primary-)?expression",  # g++ and clang++ say it so
        r"failing\.md:25 python FAILED: exit status 4$",
        r"failing\.md:29 sh ok$",  # a failure does not stop the page
    ]),
    ("slow.md", ["--block-timeout", "1"], 1, [
        r"slow\.md:3 sh FAILED: ran over its time limit of 1 s \(killed\)$",
    ]),
    ("no-reason.md", [], 1, [r"no-reason\.md:3 malformed: a not-run mark without a reason"]),
    ("unclosed.md", [], 1, [r"unclosed\.md:3 malformed: the fenced block is not closed$"]),
    ("lonely-mark.md", [], 1, [r"lonely-mark\.md:3 malformed: the mark is not followed by a"]),
    ("mark-without-file.md", [], 1, [
        r"mark-without-file\.md:3 malformed: an example mark is <!-- example NAME FILE -->$",
    ]),
]

LIST_OF_PASSING = """\
tests/docs/fixtures/passing.md:6 sh run
tests/docs/fixtures/passing.md:10 sh run
tests/docs/fixtures/passing.md:17 python run
tests/docs/fixtures/passing.md:23 cpp compile
tests/docs/fixtures/passing.md:31 cpp compile+run
tests/docs/fixtures/passing.md:41 cpp compile+run
tests/docs/fixtures/passing.md:47 sh run
tests/docs/fixtures/passing.md:55 cpp named example greet
tests/docs/fixtures/passing.md:60 sh named example greet
tests/docs/fixtures/passing.md:67 sh not run: fails on purpose, to show that a not-run block is left alone
tests/docs/fixtures/passing.md:71 text shown
"""


def harness(*arguments, tmpdir):
    """Runs doc-examples with its temporary folders in tmpdir: (exit status, output, seconds)."""
    started = time.monotonic()
    done = subprocess.run(["/usr/bin/python3", HARNESS, "--build", BUILD_DIR, *arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, TMPDIR=tmpdir), timeout=120)
    return done.returncode, done.stdout, time.monotonic() - started


def assert_lines_in_order(case, output, patterns):
    lines, at = output.splitlines(), 0
    for pattern in patterns:
        while at < len(lines) and not re.match(pattern, lines[at].removeprefix(PAGES_PREFIX)):
            at += 1
        case.assertLess(at, len(lines), f"no line matches {pattern!r} (in order) in:\n{output}")
        at += 1


class DocExamplesTest(unittest.TestCase):
    def test_verdicts_of_each_page(self):
        for page, arguments, status, patterns in RUNS:
            with self.subTest(page=page), tempfile.TemporaryDirectory() as tmpdir:
                code, output, seconds = harness("--home", HOME, *arguments, str(FIXTURES / page),
                                                tmpdir=tmpdir)
                self.assertEqual(code, status, output)
                assert_lines_in_order(self, output, patterns)
                self.assertEqual(list(Path(tmpdir).iterdir()), [], "left in its temporary folder")
                self.assertLess(seconds, 60, "a block over its limit was not stopped in time")

    def test_list_prints_every_block_and_runs_none(self):
        with tempfile.TemporaryDirectory() as tmpdir:
            code, output, _ = harness("--list", str(FIXTURES / "passing.md"), tmpdir=tmpdir)
            self.assertEqual((code, output), (0, LIST_OF_PASSING))

    def test_keep_leaves_the_pages_folders_and_installs_without_a_home(self):
        with tempfile.TemporaryDirectory() as tmpdir:
            code, output, _ = harness("--keep", str(FIXTURES / "passing.md"), tmpdir=tmpdir)
            self.assertEqual(code, 0, output)
            kept = re.search(r"^doc-examples: kept (\S+)$", output, re.MULTILINE)
            self.assertIsNotNone(kept, output)
            self.assertEqual(len(list(Path(kept.group(1)).glob("pages/*/greeting.txt"))), 1)
            self.assertTrue((Path(kept.group(1)) / "install/ostrel/bin/ostrel").exists())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
