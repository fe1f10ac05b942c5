"""Large parts over ZeroMQ (TCP 127.0.0.1) with and without keepFrameMemory, in one run:
large_frames_bench (see its opening comment) receives images of 2 x 64 MiB and of 4 x 8 MiB with
ImageReceiver and with a plain PULL socket (bare ZeroMQ) from a sending child process. The setting
is the whole process's, so the script runs the benchmark without it and with it
(OSTREL_BENCH_KEEP_FRAME_MEMORY=1) in turns, once per repetition each, and takes the medians.

The target: with the setting, 2 x 64 MiB parts at least 0.9 x the bytes per second of 4 x 8 MiB
parts. A camera's larger parts should cost a receiver no bandwidth, and 8 MiB parts, which the C
library already keeps off fresh pages, are the line; without the setting large parts reach about
half of it. The other rows show the price and the cause: the receiving process's processor time
per byte and its page faults per image, bare ZeroMQ as it comes (which pays the same), and the
resident memory the process keeps after the burst.

bench/compare calls rows(); run as a script with the build folder as argument
(/usr/bin/python3 bench/peers/large_frames.py build/bench [repetitions]) it prints the rows.
"""

import json
import os
import statistics
import subprocess
import sys

TARGET = 0.9  # 2 x 64 MiB parts' bytes per second over 4 x 8 MiB parts', with the setting
LARGE, SMALL = "2x64MiB", "4x8MiB"
IMAGE_BYTES = {LARGE: 128 << 20, SMALL: 32 << 20}


def _run(bench, kept):
    """{(receiver, shape): entry} of one run of the benchmark, each benchmark once."""
    env = dict(os.environ, OSTREL_BENCH_KEEP_FRAME_MEMORY="1" if kept else "0")
    done = subprocess.run([bench, "--benchmark_format=json"], env=env, capture_output=True,
                          text=True, check=True, timeout=600)
    entries = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"{entry['name']}: {entry.get('error_message')}")
        _, receiver, shape = entry["run_name"].split("/")[:3]
        if int(entry["kept"]) != int(kept):
            raise RuntimeError(f"{entry['name']}: kept is {entry['kept']}, not {int(kept)}")
        entries[(receiver, shape)] = entry
    return entries


def measure(build_dir, repetitions):
    """{(kept, receiver, shape): {figure: median}} over the repetitions, the two ways in turns.
    Figures: bytes_per_second, cpu_ns_per_byte, faults (per image), rss_kept_mib."""
    bench = os.path.join(build_dir, "bench", "large_frames_bench")
    runs = {}
    for _ in range(repetitions):
        for kept in (False, True):
            for (receiver, shape), entry in _run(bench, kept).items():
                figures = {"bytes_per_second": float(entry["bytes_per_second"]),
                           "cpu_ns_per_byte": float(entry["cpu_ns"]) / IMAGE_BYTES[shape],
                           "faults": float(entry["faults"]),
                           "rss_kept_mib": float(entry["rss_kept_mib"])}
                runs.setdefault((kept, receiver, shape), []).append(figures)
    return {key: {name: statistics.median(run[name] for run in values) for name in values[0]}
            for key, values in runs.items()}


def _rate(value):
    return f"{value / 1e9:.2f} GB/s"


def rows(build_dir, repetitions, tools):
    if not os.access(os.path.join(build_dir, "bench", "large_frames_bench"), os.X_OK):
        return []
    m = measure(build_dir, repetitions)

    def figure(kept, receiver, shape, name):
        return m[(kept, receiver, shape)][name]

    result = []
    for kept, label in ((True, "keepFrameMemory"), (False, "without keepFrameMemory")):
        ours = figure(kept, "ostrel", LARGE, "bytes_per_second")
        theirs = figure(kept, "ostrel", SMALL, "bytes_per_second")
        judged = kept
        result.append((f"TCP ImageReceiver 2x64 MiB parts, {label}: bytes/s vs 4x8 MiB parts",
                       _rate(ours), _rate(theirs), f"{ours / theirs:.2f}x",
                       f">= {TARGET}" if judged else "-",
                       ours / theirs >= TARGET if judged else None))
    for receiver, label in (("ostrel", "ImageReceiver"), ("zmq-bare", "bare ZeroMQ")):
        ours = figure(True, receiver, LARGE, "bytes_per_second")
        theirs = figure(False, receiver, LARGE, "bytes_per_second")
        result.append((f"TCP {label} 2x64 MiB parts, bytes/s with keepFrameMemory vs without",
                       _rate(ours), _rate(theirs), f"{ours / theirs:.2f}x", "-", None))
    ours = figure(True, "ostrel", LARGE, "bytes_per_second")
    theirs = figure(False, "zmq-bare", LARGE, "bytes_per_second")
    result.append(("TCP ImageReceiver + keepFrameMemory vs bare ZeroMQ as it comes, 2x64 MiB "
                   "parts: bytes/s", _rate(ours), _rate(theirs), f"{ours / theirs:.2f}x", "-",
                   None))
    for kept, label in ((True, "keepFrameMemory"), (False, "without keepFrameMemory")):
        ours = figure(kept, "ostrel", LARGE, "cpu_ns_per_byte")
        theirs = figure(kept, "ostrel", SMALL, "cpu_ns_per_byte")
        result.append((f"TCP ImageReceiver 2x64 MiB parts, {label}: receiving process CPU per "
                       "128 MiB vs 4x8 MiB parts'", tools.fmt_time(ours * IMAGE_BYTES[LARGE]),
                       tools.fmt_time(theirs * IMAGE_BYTES[LARGE]), f"{ours / theirs:.2f}x", "-",
                       None))
    ours, theirs = (figure(kept, "ostrel", LARGE, "faults") for kept in (True, False))
    result.append(("TCP ImageReceiver 2x64 MiB parts, page faults per image, keepFrameMemory vs "
                   "without", f"{ours:.0f}", f"{theirs:.0f}", "-", "-", None))
    ours, theirs = (figure(kept, "ostrel", LARGE, "rss_kept_mib") for kept in (True, False))
    result.append(("resident memory kept after a burst of 2x64 MiB images, keepFrameMemory vs "
                   "without", f"{ours:.0f} MiB", f"{theirs:.0f} MiB", "-", "-", None))
    return result


if __name__ == "__main__":
    import _standalone

    _standalone.run(rows)
