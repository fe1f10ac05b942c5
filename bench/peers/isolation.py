"""A plug-in in its own process against the same plug-in loaded into the host, in one run:

  * safeAcquireImage: time per image of simcam's sim-0 (4 parts, frame_rate 1000) served by its
    helper program against simcam in process, for 4 parts of 64 KiB and of 8 MiB on average
    (isolation_bench's isolation/paired/*: an image of each in turns, so that both run under the
    same load). The overhead is the median of the differences within the pairs; it must be small
    and the same for both sizes: the parts are not copied. Also for 4 parts of 16 x 16 pixels,
    with next to nothing to draw, where the overhead stands out of the machine's noise. Beside
    each, the processor time per image, the helper's included, which waits for a processor do
    not change.
  * the round trip of a call that does no work (getStatus), which every isolated call pays.
  * `ostrel stream | ostrel receive` of the streaming benchmark's camera (bench/streamcam.cpp,
    4 x 8 MiB images) with the plug-in isolated (the tool's default) against `--in-process`:
    images/s. Reported as n/a while the tool has no `--in-process` flag.

bench/compare calls rows(); run as a script with the build folder as argument
(/usr/bin/python3 bench/peers/isolation.py build/bench [repetitions]) it prints the rows.
"""

import json
import os
import statistics
import subprocess
import sys

# (isolation_bench's name, the rows' label, whether the overhead target applies)
SIZES = (("4x16x16", "4x16x16 px", False), ("4x64KiB", "4x64 KiB", True),
         ("4x8MiB", "4x8 MiB", True))
OVERHEAD_US = 50
STREAM_IMAGES = 32


def _benchmarks(bench, repetitions):
    """{run name: median entry} of isolation_bench's pairs and round trips, the repetitions
    interleaved at random."""
    result = subprocess.run(
        [bench, "--benchmark_filter=paired|getStatus", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        capture_output=True, text=True, check=True, timeout=900)
    return {entry["run_name"]: entry for entry in json.loads(result.stdout)["benchmarks"]
            if entry.get("aggregate_name") == "median"}


def _entry(medians, mode, case):
    prefix = f"isolation/{mode}/{case}"
    return next(entry for name, entry in medians.items() if name.startswith(prefix + "/"))


def _difference(ns, tools):
    return ("-" if ns < 0 else "") + tools.fmt_time(abs(ns))


def _acquire_rows(medians, tools):
    rows = []
    for case, label, judged in SIZES:
        paired = _entry(medians, "paired", case)
        ours, theirs = paired["isolated_us"] * 1e3, paired["in_process_us"] * 1e3
        overhead = paired["overhead_us"] * 1e3
        rows.append((f"isolated safeAcquireImage overhead, {label} (simcam, vs in process)",
                     tools.fmt_time(ours), tools.fmt_time(theirs), _difference(overhead, tools),
                     f"<= {OVERHEAD_US} us" if judged else "-",
                     overhead <= OVERHEAD_US * 1e3 if judged else None))
        cpu = (paired["isolated_cpu_us"] - paired["in_process_cpu_us"]) * 1e3
        rows.append((f"isolated safeAcquireImage, processor time more per image, {label}",
                     tools.fmt_time(paired["isolated_cpu_us"] * 1e3),
                     tools.fmt_time(paired["in_process_cpu_us"] * 1e3),
                     _difference(cpu, tools), "-", None))
    ours = _entry(medians, "isolated", "getStatus")["real_time"]
    theirs = _entry(medians, "in-process", "getStatus")["real_time"]
    rows.append(("isolated call round trip (getStatus, vs in process)", tools.fmt_time(ours),
                 tools.fmt_time(theirs), _difference(ours - theirs, tools), "-", None))
    return rows


def _has_in_process_flag(tool):
    result = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=30)
    return "--in-process" in result.stdout


def _stream_ns(tool, plugin, tools, flags):
    """Time per image of `ostrel [flags] stream` into `ostrel receive` (first to last arrival)."""
    endpoint = f"tcp://127.0.0.1:{tools.free_port()}"
    receiver = subprocess.Popen(
        [tool, "receive", "--endpoint", endpoint, "-n", str(STREAM_IMAGES), "-t", "30", "--json"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sender = subprocess.run(
        [tool, *flags, "stream", plugin, "stream-0", "--endpoint", endpoint, "-n",
         str(STREAM_IMAGES), "--json"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True, timeout=120)
    received, _ = receiver.communicate(timeout=60)
    summary = json.loads(received) if receiver.returncode == 0 and received else {}
    if sender.returncode != 0 or summary.get("images") != STREAM_IMAGES \
            or summary.get("bad_messages") != 0:
        raise RuntimeError(f"the stream failed (stream {sender.returncode}: "
                           f"{sender.stderr.strip()[-300:]}; receive {receiver.returncode})")
    return summary["seconds"] * 1e9 / (STREAM_IMAGES - 1)


def _stream_row(build_dir, repetitions, tools):
    measure = "ostrel stream isolated vs in process (4x8 MiB, + ostrel receive), images/s"
    tool = os.path.join(build_dir, "bin", "ostrel")
    plugin = os.path.join(build_dir, "bench", "libostrel-streamcam.so")
    if not (os.access(tool, os.X_OK) and os.path.exists(plugin)) \
            or not _has_in_process_flag(tool):
        print("isolation: ostrel, its --in-process flag or the streamcam plug-in is missing; "
              "skipping the stream", file=sys.stderr)
        return (measure, "n/a", "n/a", "n/a", ">= 0.9x", None)
    isolated, in_process = [], []
    for _ in range(repetitions):  # interleaved, so that load changes fall on both
        isolated.append(_stream_ns(tool, plugin, tools, []))
        in_process.append(_stream_ns(tool, plugin, tools, ["--in-process"]))
    ours, theirs = statistics.median(isolated), statistics.median(in_process)
    speed = theirs / ours
    return (measure, tools.fmt_time(ours), tools.fmt_time(theirs), f"{speed:.2f}x", ">= 0.9x",
            speed >= 0.9)


def rows(build_dir, repetitions, tools):
    bench = os.path.join(build_dir, "bench", "isolation_bench")
    if not os.access(bench, os.X_OK):
        return []
    return _acquire_rows(_benchmarks(bench, repetitions), tools) + \
        [_stream_row(build_dir, repetitions, tools)]


if __name__ == "__main__":
    import _standalone

    _standalone.run(rows)
