"""bench/README.md shows the tables that `bench/compare --markdown` prints, and nothing else:
the page's marked block must be the formatter's output for the run kept in bench/results.json,
and that run's rows must follow from its own medians. No benchmark runs here.

Run: /usr/bin/python3 bench/compare_test.py (ctest: bench_page_tables)."""

import importlib.machinery
import importlib.util
import json
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "README.md")
RUN = os.path.join(HERE, "results.json")
REMAKE = ("make it again: bench/compare --from-json bench/results.json --markdown, pasted over "
          "the block between the marks of bench/README.md")


def _load_compare():
    loader = importlib.machinery.SourceFileLoader("compare", os.path.join(HERE, "compare"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("compare", loader))
    loader.exec_module(module)
    return module


compare = _load_compare()


def _load_record_peer():
    path = os.path.join(HERE, "peers", "record.py")
    found = importlib.util.spec_from_file_location("peers_record", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


record_peer = _load_record_peer()


def _marked_blocks(text):
    """Every block of text from a begin mark to its end mark, both included."""
    blocks, lines, inside = [], [], False
    for line in text.splitlines():
        if line == compare.MARK_BEGIN:
            inside, lines = True, []
        if inside:
            lines.append(line)
        if line == compare.MARK_END and inside:
            blocks.append(lines)
            inside = False
    return blocks


class PageTest(unittest.TestCase):
    def setUp(self):
        self.run = compare.read_json(RUN)

    def test_the_page_shows_the_stored_run_as_markdown(self):
        with open(PAGE, encoding="utf-8") as handle:
            blocks = _marked_blocks(handle.read())
        self.assertEqual(len(blocks), 1, "bench/README.md needs exactly one marked table")
        expected = compare.table_lines(self.run["rows"], self.run["repetitions"],
                                       self.run["machine"], self.run["date"], markdown=True)
        self.assertEqual(blocks[0], expected, REMAKE)

    def test_the_stored_rows_follow_from_the_stored_medians(self):
        # Rows of the SDK's own benchmarks come first; the peers' rows follow them.
        made = compare.build_rows(compare.Results(self.run["medians"],
                                                  self.run["two_processes_ns"]))
        self.assertEqual(self.run["rows"][:len(made)], made,
                         "bench/results.json's rows are not what its medians give; run "
                         "bench/compare --json bench/results.json again")


class FormatTest(unittest.TestCase):
    ROWS = [("plain", "1 us", "2 us", "0.50x", "<= 0.7", True),
            ("a | b", "3 us", "-", "3 us", ">= 5", False),
            ("unjudged", "n/a", "n/a", "n/a", "-", None)]

    def test_cells_verdicts_and_count(self):
        for markdown, pipe in ((False, "a | b"), (True, "a \\| b")):
            with self.subTest(markdown=markdown):
                lines = compare.table_lines(self.ROWS, 5, "machine", "date", markdown)
                body = lines[1:-1] if markdown else lines
                self.assertEqual(body[0], "Machine: machine; medians of 5 repetitions (date).")
                for line, (measure, verdict) in zip(body[4:7], (("plain", "yes"), (pipe, "NO"),
                                                                ("unjudged", "-"))):
                    self.assertTrue(line.startswith(f"| {measure} "), line)
                    self.assertTrue(line.endswith(f" {verdict.ljust(3)} |"), line)
                self.assertEqual(body[-1], "Targets met: 1 of 2.")
                self.assertEqual(len({len(line) for line in body[2:7]}), 1, "columns aligned")
                if markdown:
                    self.assertEqual((lines[0], lines[-1]), (compare.MARK_BEGIN, compare.MARK_END))

    def test_cpu_lists_as_taskset_takes_them(self):
        for cpus, text in (([10, 11, 12, 13, 14], "10-14"), ([0, 2, 3], "0,2-3"), ([5], "5"),
                           ([1, 3, 5], "1,3,5")):
            with self.subTest(cpus=cpus):
                self.assertEqual(compare._cpu_list(cpus), text)

    def test_a_run_without_rows_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "old.json")
            with open(path, "w", encoding="utf-8") as handle:
                json.dump({"medians": {}, "repetitions": 5}, handle)
            with self.assertRaises(SystemExit) as refused:
                compare.read_json(path)
        self.assertIn("holds no rows", str(refused.exception))


class RecordPeerTest(unittest.TestCase):
    """bench/peers/record.py's reading of `ostrel record --json` and its verdicts."""
    ACCOUNT = {"acquired": 10, "written": 8, "dropped": 1, "not_written": 1, "bytes": 800,
               "seconds": 2.0}

    def test_accounts_that_are_read_or_refused(self):
        cases = (("whole", {}, None),
                 ("missing field", {"seconds": None}, "gave no seconds"),
                 ("images unaccounted for", {"written": 7}, "does not add up"))
        for name, change, error in cases:
            with self.subTest(name):
                account = {k: v for k, v in {**self.ACCOUNT, **change}.items() if v is not None}
                text = json.dumps(account)
                if error is None:
                    self.assertEqual(record_peer.account_of(text), account)
                else:
                    with self.assertRaises(RuntimeError) as refused:
                        record_peer.account_of(text)
                    self.assertIn(error, str(refused.exception))

    def test_a_rate_needs_its_share_of_the_peer_and_no_image_lost(self):
        for ours, theirs, lost, ratio, met in ((9e8, 1e9, 0, "0.90x", True),
                                               (8.9e8, 1e9, 0, "0.89x", False),
                                               (2e9, 1e9, 1, "2.00x", False)):
            with self.subTest(ours=ours, lost=lost):
                row = record_peer.rate_row("m", ours, theirs, lost)
                self.assertEqual((row[3], row[5]), (ratio, met))
                self.assertEqual(row[1:3], (f"{ours / 1e6:.0f} MB/s", "1000 MB/s"))


if __name__ == "__main__":
    unittest.main()
