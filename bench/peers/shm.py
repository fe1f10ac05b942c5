"""The shared-memory carrier (`shm://PATH`) against what a user on the same machine would use
instead, on the streaming benchmarks' images (bench/streamcam.cpp's plain-0: stream-0's 4 Mono8
parts of 4096 x 2048 without their CRC-32, which the receiver would check, reading every byte a
second time), every consumer a C++ program that adds up every 64-bit word of every image:

  * one consumer: `ostrel stream --endpoint shm://...` into bench/carrier_probe.cpp, against
    bench/memfd_ring.cpp (two processes and a memfd ring of 4 slots, no SDK code: the floor),
    target 0.8 x the ring's images per second; TCP `ostrel stream` into the same consumer, and
    GStreamer's `shmsink` into `shmsrc` (bench/gst_shm_consumer.cpp), shown beside it.
  * four consumers at once: the slowest one's images per second, target 0.8 x the one-consumer
    ring's; the same over TCP (`ostrel stream --pub` into four `--sub` consumers), shown.
  * the hand-off: from send() called to receive() returned in another process, images sent one
    at a time (bench/carrier_probe.cpp's send, which stamps CLOCK_MONOTONIC into a file both
    processes map), median and 99th percentile; target median 30 us for 4 parts of 16 x 16, and
    for 4 parts of 8 MiB at most 1.1 x that (no copy). Beside it the ring's with one slot of small
    parts (a pipe's wake-up of the other process, the floor) and TCP's.

bench/compare calls rows(); run as a script with the build folder as argument
(/usr/bin/python3 bench/peers/shm.py build/bench [repetitions]) it prints the rows. Each run is
short (64 images of 32 MiB a stream, 1000 images a hand-off run), so the whole takes a few
seconds a repetition.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

IMAGES = 64          # per stream run of 4 x 8 MiB images
SLACK = 8            # more images sent to several consumers than each takes: some connect later
CONSUMERS = 4
HANDOFFS = {"tiny": 1000, "large": 1000}
TCP_LARGE_HANDOFFS = 100  # each takes milliseconds over TCP
RING_SHARE = 0.8     # of the one-consumer ring's images per second
HANDOFF_US = 30      # median hand-off of the tiny image
SIZE_SHARE = 1.1     # the large image's median hand-off over the tiny one's
TIMEOUT = 60


class Programs:
    """The programs of the build folder these rows run; missing ones are None."""

    def __init__(self, build_dir):
        def found(*path):
            full = os.path.join(build_dir, *path)
            usable = os.path.exists(full) if full.endswith(".so") else os.access(full, os.X_OK)
            return full if usable else None
        self.tool = found("bin", "ostrel")
        self.plugin = found("bench", "libostrel-streamcam.so")
        self.probe = found("bench", "carrier_probe")
        self.ring = found("bench", "memfd_ring")
        self.gst_consumer = found("bench", "gst_shm_consumer")
        self.gst_launch = shutil.which("gst-launch-1.0")
        self.shm = bool(self.tool and self.plugin and self.probe) and _tool_has_shm(self.tool)


def _tool_has_shm(tool):
    result = subprocess.run([tool, "stream", "--help"], capture_output=True, text=True,
                            timeout=30)
    return "shm://" in result.stdout


def _has_shmsink(gst_launch):
    inspect = os.path.join(os.path.dirname(gst_launch), "gst-inspect-1.0")
    return subprocess.run([inspect, "--exists", "shmsink"]).returncode == 0


def summary_of(text, images):
    """A consumer's JSON line, refused (RuntimeError) unless it took `images` valid images."""
    try:
        summary = json.loads(text)
    except ValueError:
        raise RuntimeError(f"a consumer printed no summary: {text.strip()[-300:]!r}") from None
    if summary.get("images") != images or summary.get("bad", 0) != 0:
        raise RuntimeError(f"a consumer took {summary.get('images')} of {images} images "
                           f"({summary.get('bad', 0)} bad): {text.strip()}")
    return summary


def ns_per_image(summary):
    """Time per image from a consumer's first image to its last."""
    return summary["seconds"] * 1e9 / (summary["images"] - 1)


def _start(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _finish(consumers, images):
    """The summaries of the consumer processes, each waited for."""
    summaries = []
    for consumer in consumers:
        out, err = consumer.communicate(timeout=TIMEOUT)
        if consumer.returncode != 0:
            raise RuntimeError(f"{consumer.args[0]} failed ({consumer.returncode}): "
                               f"{err.strip()[-300:]} {out.strip()}")
        summaries.append(summary_of(out, images))
    return summaries


def _stop(process):
    """Lets a sender end by itself for a while, then ends it; its status is not judged (some
    end with an error once their consumers left)."""
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def ring(programs, *options, images=IMAGES):
    """memfd_ring's summary: by default IMAGES of 4 x 8 MiB through 4 slots."""
    result = subprocess.run([programs.ring, "--images", str(images), *options],
                            capture_output=True, text=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"memfd_ring failed: {result.stderr.strip()}")
    return summary_of(result.stdout, images)


def stream_ns(programs, endpoint, consumers=1, pub=False):
    """`ostrel stream` of plain-0 to `consumers` carrier_probe consumers: each one's time per
    image. One consumer takes every image sent; several take IMAGES of IMAGES + SLACK."""
    extra = ["--sub"] if pub else []
    sent = IMAGES if consumers == 1 else IMAGES + SLACK
    probes = [_start([programs.probe, "receive", endpoint, "-n", str(IMAGES), *extra])
              for _ in range(consumers)]
    sender = subprocess.Popen(
        [programs.tool, "stream", programs.plugin, "plain-0", "--endpoint", endpoint, "-n",
         str(sent), *(["--pub"] if pub else [])], stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)
    try:
        summaries = _finish(probes, IMAGES)
    finally:
        for probe in probes:
            if probe.poll() is None:
                probe.kill()
        _stop(sender)
    if consumers == 1 and sender.returncode != 0:
        raise RuntimeError(f"ostrel stream failed ({sender.returncode}): "
                           f"{sender.stderr.read().strip()[-300:]}")
    sender.stderr.close()
    return [ns_per_image(summary) for summary in summaries]


def gst_ns(programs, folder):
    """GStreamer's shmsink (fed 8 MiB buffers by fakesrc, four an image) into shmsrc and the
    consumer that reads every word."""
    path = os.path.join(folder, "gst.sock")
    consumer = _start([programs.gst_consumer, path, "-n", str(IMAGES)])
    producer = subprocess.Popen(
        [programs.gst_launch, "-q", "fakesrc", "sizetype=fixed", f"sizemax={8 << 20}",
         "filltype=nothing", f"num-buffers={4 * IMAGES}", "!", "shmsink",
         f"socket-path={path}", f"shm-size={128 << 20}", "wait-for-connection=true",
         "sync=false"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        (summary,) = _finish([consumer], IMAGES)
    finally:
        _stop(producer)
    return ns_per_image(summary)


def handoff(programs, endpoint, size, folder, count):
    """carrier_probe's `count` hand-offs of `size` images: the consumer's summary (median_ns,
    p99_ns) and the bytes the sender copied."""
    stamps = os.path.join(folder, f"stamps-{size}")
    consumer = _start([programs.probe, "receive", endpoint, "-n", str(count), "--stamps",
                       stamps])
    sender = subprocess.run([programs.probe, "send", endpoint, "-n", str(count), "--stamps",
                             stamps, "--size", size], capture_output=True, text=True,
                            timeout=TIMEOUT)
    (summary,) = _finish([consumer], count)
    if sender.returncode != 0:
        raise RuntimeError(f"carrier_probe send failed: {sender.stderr.strip()}")
    summary["copied_bytes"] = json.loads(sender.stdout)["copied_bytes"]
    return summary


def speed_row(measure, ours, theirs, bound, tools):
    """A row of images per second as a ratio (their time per image over ours): judged against
    bound, or shown when bound is None; n/a when a side was not measured."""
    target = "-" if bound is None else f">= {bound}"
    if ours is None or theirs is None:
        return (measure, tools.fmt_time(ours), tools.fmt_time(theirs), "n/a", target, None)
    ratio = theirs / ours
    return (measure, tools.fmt_time(ours), tools.fmt_time(theirs), f"{ratio:.2f}x", target,
            None if bound is None else ratio >= bound)


def handoff_rows(tiny, large, tools, carrier, floor=None):
    """The hand-off rows of one carrier from the medians of its repetitions (ns, or None); floor,
    the ring's median hand-off (ns), is shown beside the small image's."""
    judged = carrier == "shm"
    rows = []
    median = tiny["median_ns"] if tiny else None
    rows.append((f"{carrier} hand-off, send() to receive() in another process, 4x16x16 Mono8, "
                 "median (reference: memfd ring's pipe)", tools.fmt_time(median),
                 "-" if floor is None else tools.fmt_time(floor), tools.fmt_time(median),
                 f"<= {HANDOFF_US} us" if judged else "-",
                 None if median is None or not judged else median <= HANDOFF_US * 1e3))
    for label, result in (("4x16x16 Mono8", tiny), ("4x8 MiB", large)):
        p99 = result["p99_ns"] if result else None
        rows.append((f"{carrier} hand-off, {label}, 99th percentile", tools.fmt_time(p99), "-",
                     tools.fmt_time(p99), "-", None))
    ours, theirs = (large["median_ns"] if large else None), median
    ratio = ours / theirs if ours and theirs else None
    copied = f" (no copy: {large['copied_bytes'] if large else 'n/a'} B copied)" if judged else ""
    rows.append((f"{carrier} hand-off, 4x8 MiB median vs 4x16x16{copied}",
                 tools.fmt_time(ours), tools.fmt_time(theirs),
                 "n/a" if ratio is None else f"{ratio:.2f}x",
                 f"<= {SIZE_SHARE}" if judged else "-",
                 None if ratio is None or not judged else ratio <= SIZE_SHARE))
    return rows


def _median_of(runs):
    return statistics.median(runs) if runs else None


def _median_summary(summaries):
    """Per key, the median over the repetitions' hand-off summaries."""
    if not summaries:
        return None
    return {key: statistics.median(s[key] for s in summaries)
            for key in ("median_ns", "p99_ns", "copied_bytes")}


def measure(programs, repetitions, tools, folder):
    """{name: [per repetition]} of every figure, the sides interleaved within each repetition."""
    runs = {name: [] for name in ("ring", "shm", "tcp", "gst", "shm4", "tcp4", "handoff-ring",
                                  "handoff-shm-tiny", "handoff-shm-large", "handoff-tcp-tiny",
                                  "handoff-tcp-large")}
    gst = programs.gst_consumer and programs.gst_launch and _has_shmsink(programs.gst_launch)
    for repetition in range(repetitions):
        shm = f"shm://{folder}/carrier-{repetition}.sock"
        tcp = f"tcp://127.0.0.1:{tools.free_port()}"
        runs["ring"].append(ns_per_image(ring(programs)))
        # One slot of 4 x 256 bytes: images one at a time, the floor of the hand-off.
        runs["handoff-ring"].append(ring(programs, "--slots", "1", "--part-bytes", "256",
                                         images=HANDOFFS["tiny"])["median_ns"])
        if programs.shm:
            runs["shm"].append(stream_ns(programs, shm)[0])
            runs["shm4"].append(max(stream_ns(programs, shm + "4", CONSUMERS)))
        if programs.tool and programs.plugin and programs.probe:
            runs["tcp"].append(stream_ns(programs, tcp)[0])
            tcp4 = f"tcp://127.0.0.1:{tools.free_port()}"
            runs["tcp4"].append(max(stream_ns(programs, tcp4, CONSUMERS, pub=True)))
        if gst:
            runs["gst"].append(gst_ns(programs, folder))
        for size in HANDOFFS:
            if programs.probe and programs.shm:
                runs[f"handoff-shm-{size}"].append(
                    handoff(programs, f"{shm}-{size}", size, folder, HANDOFFS[size]))
            if programs.probe:
                count = TCP_LARGE_HANDOFFS if size == "large" else HANDOFFS[size]
                runs[f"handoff-tcp-{size}"].append(
                    handoff(programs, f"tcp://127.0.0.1:{tools.free_port()}", size, folder, count))
    return runs


def rows_of(runs, tools):
    """The table's rows from measure()'s figures (a side without figures shows n/a)."""
    ring, shm, tcp, gst = (_median_of(runs[name]) for name in ("ring", "shm", "tcp", "gst"))
    shm4, tcp4 = _median_of(runs["shm4"]), _median_of(runs["tcp4"])
    whole = "4x8 MiB, every word read"
    rows = [
        speed_row(f"shm ostrel stream, 1 consumer ({whole}), images/s vs memfd ring", shm, ring,
                  RING_SHARE, tools),
        speed_row(f"TCP ostrel stream, 1 consumer ({whole}), images/s vs memfd ring", tcp, ring,
                  None, tools),
        speed_row(f"shm ostrel stream, 1 consumer ({whole}), images/s vs GStreamer shmsink",
                  shm, gst, None, tools),
        speed_row(f"shm ostrel stream, slowest of {CONSUMERS} consumers ({whole}), images/s vs "
                  "1-consumer memfd ring", shm4, ring, RING_SHARE, tools),
        speed_row(f"TCP ostrel stream --pub, slowest of {CONSUMERS} consumers ({whole}), "
                  "images/s vs 1-consumer memfd ring", tcp4, ring, None, tools),
    ]
    floor = _median_of(runs["handoff-ring"])
    for carrier in ("shm", "tcp"):
        rows += handoff_rows(_median_summary(runs[f"handoff-{carrier}-tiny"]),
                             _median_summary(runs[f"handoff-{carrier}-large"]), tools,
                             "shm" if carrier == "shm" else "TCP", floor)
    return rows


def rows(build_dir, repetitions, tools):
    programs = Programs(build_dir)
    if not programs.ring:
        return []
    if not programs.shm:
        print("shm: ostrel stream takes no shm:// endpoint, or the streamcam plug-in or "
              "carrier_probe is missing; the shared-memory figures are n/a", file=sys.stderr)
    folder = tempfile.mkdtemp(prefix="ostrel-bench-shm-")
    try:
        return rows_of(measure(programs, repetitions, tools, folder), tools)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    import _standalone

    _standalone.run(rows)
