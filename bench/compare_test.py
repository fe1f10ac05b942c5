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


def _load_peer(name):
    found = importlib.util.spec_from_file_location(f"peers_{name}",
                                                  os.path.join(HERE, "peers", f"{name}.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


shm_peer = _load_peer("shm")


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


class ShmPeerTest(unittest.TestCase):
    """bench/peers/shm.py's reading of its consumers' summaries and its verdicts."""

    def test_summaries_that_are_read_or_refused(self):
        whole = {"images": 4, "seconds": 0.3, "bad": 0}
        cases = (("whole", json.dumps(whole), None),
                 ("no JSON", "carrier_probe: no consumer came", "printed no summary"),
                 ("images short", json.dumps({**whole, "images": 3}), "took 3 of 4"),
                 ("bad messages", json.dumps({**whole, "bad": 1}), "(1 bad)"))
        for name, text, error in cases:
            with self.subTest(name):
                if error is None:
                    self.assertEqual(shm_peer.summary_of(text, 4), whole)
                    self.assertAlmostEqual(shm_peer.ns_per_image(whole), 1e8)
                else:
                    with self.assertRaises(RuntimeError) as refused:
                        shm_peer.summary_of(text, 4)
                    self.assertIn(error, str(refused.exception))

    def test_a_rate_is_judged_by_its_share_of_the_reference(self):
        tools = compare.PeerTools
        for ours, theirs, bound, cells in ((1.25e6, 1e6, 0.8, ("0.80x", ">= 0.8", True)),
                                           (1.26e6, 1e6, 0.8, ("0.79x", ">= 0.8", False)),
                                           (2e6, 1e6, None, ("0.50x", "-", None)),
                                           (None, 1e6, 0.8, ("n/a", ">= 0.8", None))):
            with self.subTest(ours=ours, bound=bound):
                row = shm_peer.speed_row("m", ours, theirs, bound, tools)
                self.assertEqual(row[3:], cells)

    def test_hand_offs_judged_on_shm_alone(self):
        def summary(median_us, copied=0):
            return {"median_ns": median_us * 1e3, "p99_ns": 2 * median_us * 1e3,
                    "copied_bytes": copied}

        # (carrier, tiny median, large median, the tiny row's verdict, the size row's)
        cases = (("shm", 30, 33, True, True),
                 ("shm", 30.5, 33, False, True),
                 ("shm", 20, 22.2, True, False),
                 ("TCP", 300, 9000, None, None))
        for carrier, tiny, large, tiny_met, size_met in cases:
            with self.subTest(carrier=carrier, tiny=tiny, large=large):
                rows = shm_peer.handoff_rows(summary(tiny), summary(large), compare.PeerTools,
                                             carrier)
                self.assertEqual([row[5] for row in rows], [tiny_met, None, None, size_met])
                self.assertEqual(rows[-1][3], f"{large / tiny:.2f}x")

    def test_a_run_without_the_carrier_shows_n_a(self):
        runs = {name: [] for name in ("ring", "shm", "tcp", "gst", "shm4", "tcp4",
                                      "handoff-ring")}
        runs.update({f"handoff-{c}-{s}": [] for c in ("shm", "tcp") for s in ("tiny", "large")})
        runs["ring"] = [1.2e6, 1e6, 1.1e6]
        rows = shm_peer.rows_of(runs, compare.PeerTools)
        self.assertEqual(rows[0][1:], ("n/a", "1.10 ms", "n/a", ">= 0.8", None))
        self.assertTrue(all(row[5] is None for row in rows), rows)


if __name__ == "__main__":
    unittest.main()
