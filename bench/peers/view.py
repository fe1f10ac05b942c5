"""`ostrel view` against acquisition without it, in one run:

  * acquisition: images/s that `ostrel view` acquires from simcam (sim-0, 640 x 480 Mono8, one
    part, the moving bar) while one or four pages take its pictures as fast as they can, against
    the same camera's acquisition alone (view_bench's view/acquire/<rate>: a bare loop of
    safeAcquireImage, no view). A page is a client thread that asks for the next picture of
    part 0 as soon as it has the last one, and for the statistics twice a second, as the page
    does. Twice: with the camera paced at 200 frames/s (a fast camera: the view must not make it
    miss frames), and at frame_rate 1000, which this camera cannot reach, so acquisition is bound
    by the processor the pages' pictures share.
  * JPEG: the CPU time to encode a 640 x 480 part (Mono8, Mono16 depth in false colour, RGB8),
    and to make the whole picture as the view does for each one (statistics, then JPEG), from
    view_bench.

bench/compare calls rows(); run as a script with the build folder as argument
(/usr/bin/python3 bench/peers/view.py build/bench) it prints the rows.
"""

import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

SETTINGS = {"width": 640, "height": 480, "parts": 1, "pixel_format": "Mono8",
            "test_pattern": "MovingBar"}
RATES = (200, 1000)  # the arguments of view_bench's view/acquire
SECONDS = 3


def _paths(build_dir):
    tool = os.path.join(build_dir, "bin", "ostrel")
    bench = os.path.join(build_dir, "bench", "view_bench")
    simcam = os.path.join(build_dir, "plugins", "libostrel-simcam.so")
    return tool, bench, simcam


def _benchmarks(bench, pattern, seconds=0.5):
    """{name: entry} of view_bench's benchmarks matching pattern, one run each."""
    result = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                             f"--benchmark_min_time={seconds}"],
                            capture_output=True, text=True, check=True, timeout=300)
    return {entry["name"]: entry for entry in json.loads(result.stdout)["benchmarks"]}


def _bare_rate(bench, rate):
    entry = _benchmarks(bench, f"view/acquire/{rate}/", seconds=2)
    return next(iter(entry.values()))["items_per_second"]


def _page(port, token, stop):
    """A page: the next picture as soon as the last one came (the server answers once a newer
    frame is there), the statistics twice a second."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    next_stats = 0.0
    shown = "0"
    while not stop.is_set():
        paths = [f"/api/parts/0.jpg?after={shown}"]
        if time.monotonic() >= next_stats:
            paths.append("/api/stats")
            next_stats = time.monotonic() + 0.5
        for path in paths:
            try:
                connection.request("GET", path, headers={"X-Ostrel-Token": token})
                response = connection.getresponse()
                response.read()
                shown = response.getheader("X-Frame-Number", shown)
            except (OSError, http.client.HTTPException):  # the view ended, or a keep-alive ran out
                connection.close()
                stop.wait(0.05)
    connection.close()


def _view_rate(tool, simcam, rate, pages):
    """Images/s that `ostrel view` acquired in SECONDS with pages pages open."""
    settings = []
    for name, value in {**SETTINGS, "frame_rate": rate}.items():
        settings += ["-s", f"{name}={value}"]
    process = subprocess.Popen([tool, "view", simcam, "sim-0", "--port", "0", "-d", str(SECONDS),
                                "--json", *settings],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # With --json the page's address (and its token) comes on standard error.
    port, token = re.search(r":(\d+)/\?token=(\w+)", process.stderr.readline()).groups()
    stop = threading.Event()
    threads = [threading.Thread(target=_page, args=(int(port), token, stop))
               for _ in range(pages)]
    for thread in threads:
        thread.start()
    out, _ = process.communicate(timeout=SECONDS + 60)
    stop.set()
    for thread in threads:
        thread.join()
    if process.returncode != 0:
        sys.exit(f"view.py: ostrel view failed ({process.returncode})")
    summary = json.loads(out.strip().splitlines()[-1])
    return summary["images"] / summary["seconds"], summary["shown"] / summary["seconds"]


def _acquisition_rows(tool, bench, simcam, repetitions, tools):
    rows = []
    for rate in RATES:
        bare, views = [], {1: [], 4: []}
        shown = {1: [], 4: []}
        for _ in range(repetitions):  # interleaved, so that a disturbance hits all alike
            bare.append(_bare_rate(bench, rate))
            for pages in views:
                acquired, seen = _view_rate(tool, simcam, rate, pages)
                views[pages].append(acquired)
                shown[pages].append(seen)
        reference = statistics.median(bare)
        for pages, rates in views.items():
            ours = statistics.median(rates)
            ratio = ours / reference
            judged = rate == RATES[0]
            rows.append((f"ostrel view, {pages} page{'s' if pages > 1 else ''} (pictures shown "
                         f"{tools.fmt_number(statistics.median(shown[pages]))}/s), acquired "
                         f"images/s vs without view, simcam frame_rate {rate}",
                         tools.fmt_number(ours), tools.fmt_number(reference), f"{ratio:.2f}x",
                         ">= 0.95" if judged else "-", ratio >= 0.95 if judged else None))
    return rows


def _jpeg_rows(bench, repetitions, tools):
    times = {}
    for _ in range(repetitions):
        for name, entry in _benchmarks(bench, "view/(jpeg|picture|stats)").items():
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
            times.setdefault(name, []).append(entry["cpu_time"] * scale)
    labels = {"view/jpeg/mono8": "JPEG encoding of a 640x480 Mono8 part",
              "view/jpeg/mono16": "JPEG encoding of a 640x480 Mono16 part in false colour",
              "view/jpeg/rgb8": "JPEG encoding of a 640x480 RGB8 part",
              "view/picture/mono8": "picture of a 640x480 Mono8 part (statistics + JPEG)",
              "view/picture/mono16": "picture of a 640x480 Mono16 part (statistics + JPEG)",
              "view/picture/rgb8": "picture of a 640x480 RGB8 part (statistics + JPEG)",
              "view/stats/mono8": "statistics of a 640x480 Mono8 part (min, max, mean, histogram)"}
    rows = []
    for name, label in labels.items():
        if name not in times:
            continue
        value = statistics.median(times[name])
        judged = name.startswith("view/jpeg/")
        rows.append((f"ostrel view, {label}", tools.fmt_time(value), "-", tools.fmt_time(value),
                     "< 2.00 ms" if judged else "-", value < 2e6 if judged else None))
    return rows


def rows(build_dir, repetitions, tools):
    tool, bench, simcam = _paths(build_dir)
    if not all(os.path.exists(path) for path in (tool, bench, simcam)):
        print("view.py: ostrel, view_bench or simcam is not built; skipping", file=sys.stderr)
        return []
    return (_jpeg_rows(bench, repetitions, tools) +
            _acquisition_rows(tool, bench, simcam, repetitions, tools))


if __name__ == "__main__":
    class Tools:
        @staticmethod
        def fmt_time(ns):
            return f"{ns / 1e6:.2f} ms" if ns >= 1e6 else f"{ns / 1e3:.2f} us"

        @staticmethod
        def fmt_number(value):
            return f"{value:.2f}"

    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for row in rows(sys.argv[1] if len(sys.argv) > 1 else "build/bench", repetitions, Tools):
        print(" | ".join(str(cell) for cell in row))
