"""simcam's drawing of its intensity part against the per-pixel drawing it replaced, in one run:
the time of one 4096 x 2048 image per pattern and format (simcam_bench's simcam/fill/*: both ways
compiled into the benchmark, the per-pixel one from the tests' reference of its pixels, each
benchmark first checking that both draw the same bytes), the thread's processor time. The rows are
the speed of simcam's rows over the per-pixel drawing; the default pattern (Gradient) in Mono8
carries the target.

bench/compare calls rows(); run as a script with the build folder as argument
(/usr/bin/python3 bench/peers/simcam.py build/bench [repetitions]) it prints the rows.
"""

import json
import os
import subprocess
import sys

PATTERNS = ("Gradient", "Checkerboard", "MovingBar", "Noise")
FORMATS = ("Mono8", "Mono16", "Mono12p")
TARGET = 10.0  # the default pattern's speed over the per-pixel drawing


def _medians(bench, repetitions):
    """{run name: median entry} of simcam_bench, the repetitions interleaved at random."""
    result = subprocess.run(
        [bench, f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        capture_output=True, text=True, check=True, timeout=900)
    benchmarks = json.loads(result.stdout)["benchmarks"]
    failed = [entry for entry in benchmarks if entry.get("error_occurred")]
    if failed:
        raise RuntimeError(f"{failed[0]['name']}: {failed[0].get('error_message')}")
    return {entry["run_name"]: entry for entry in benchmarks
            if entry.get("aggregate_name") == "median"}


def _cpu_ns(entry):
    units = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    return entry["cpu_time"] * units[entry.get("time_unit", "ns")]


def rows(build_dir, repetitions, tools):
    bench = os.path.join(build_dir, "bench", "simcam_bench")
    if not os.access(bench, os.X_OK):
        return []
    medians = _medians(bench, repetitions)
    result = []
    for pattern in PATTERNS:
        for pixel_format in FORMATS:
            prefix = f"simcam/fill/{pattern}/{pixel_format}"
            ours = _cpu_ns(medians[f"{prefix}/rows"])
            theirs = _cpu_ns(medians[f"{prefix}/per-pixel"])
            judged = pattern == "Gradient" and pixel_format == "Mono8"
            speed = theirs / ours
            result.append((f"simcam fill 4096x2048 {pixel_format} {pattern}, speed vs the "
                           "per-pixel drawing", tools.fmt_time(ours), tools.fmt_time(theirs),
                           f"{speed:.2f}x", f">= {TARGET:g}x" if judged else "-",
                           speed >= TARGET if judged else None))
    return result


if __name__ == "__main__":
    import _standalone

    _standalone.run(rows)
