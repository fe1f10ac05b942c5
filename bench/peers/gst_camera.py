"""The gst camera plug-in against GStreamer alone: CPU per frame and frames/s of
`ostrel stream gst test` streaming its videotestsrc, against
`gst-launch-1.0 videotestsrc is-live=true ! fakesink` at the same size, format and rate (1000
frames/s, about as fast as the pattern is drawn), and the pixel bytes the plug-in copies per frame.

The stream pushes with `--drop` and no receiver connected, so each image is dropped at once (a
PUB stream with a count would wait for its first subscriber): what is measured is the plug-in (appsink, queue, image with its metadata) and the tool's acquisition loop,
not a receiver. Each side runs twice, with a short and a long stream; the difference of the two
runs' CPU time (user + system, all threads, from wait4) divided by the difference in frames is
the CPU per frame without the start-up (loading GStreamer, the plug-in, the registry)."""

import json
import os
import shutil
import statistics
import subprocess
import tempfile

SHORT, LONG = 40, 240
CASES = [  # (size, pixel format, GStreamer format)
    ((1920, 1080), "RGB8", "RGB"),
    ((640, 480), "Mono8", "GRAY8"),
]


def _ours(tool, tools, frames, size, pixel_format):
    width, height = size
    # The test camera's live pattern at 1000 frames/s, about what it can be drawn at; the long
    # queue keeps a moment's delay of the tool from dropping frames that were drawn.
    return [tool, "-q", "stream", "gst", "test", "--drop",
            "--endpoint", f"tcp://127.0.0.1:{tools.free_port()}", "-n", str(frames),
            "-s", "queue_length=64",
            "-s", f"width={width}", "-s", f"height={height}",
            "-s", f"pixel_format={pixel_format}", "-s", "frame_rate=1000"]


def _reference(launch, frames, size, gst_format):
    width, height = size
    return [launch, "-q", "videotestsrc", "is-live=true", f"num-buffers={frames}", "!",
            f"video/x-raw,format={gst_format},width={width},height={height},framerate=1000/1",
            "!", "fakesink"]


def _per_frame(make, tools):
    """(CPU ns per frame, frames per second) from a short and a long run."""
    short_wall, short_cpu = tools.run_measured(make(SHORT))
    long_wall, long_cpu = tools.run_measured(make(LONG))
    frames = LONG - SHORT
    return (long_cpu - short_cpu) * 1e9 / frames, frames / max(long_wall - short_wall, 1e-9)


def _copied_bytes(tool, size, pixel_format):
    """Bytes the plug-in copied for one image (0 when it handed the buffer over)."""
    width, height = size
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, "-q", "grab", "gst", "test", "-n", "1", "-o", folder,
                        "-s", f"width={width}", "-s", f"height={height}",
                        "-s", f"pixel_format={pixel_format}"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "test-000001.json"), encoding="utf-8") as handle:
            detail = json.load(handle)["detail"][0]
    part = json.loads(detail["metadata"])
    bytes_per_pixel = {"RGB8": 3, "Mono8": 1}[pixel_format]
    return width * height * bytes_per_pixel if part["copied"] else 0


def rows(build_dir, repetitions, tools):
    tool = os.path.join(build_dir, "bin", "ostrel")
    plugin = os.path.join(build_dir, "plugins", "libostrel-gst.so")
    launch = shutil.which("gst-launch-1.0")
    if not (os.access(tool, os.X_OK) and os.path.exists(plugin) and launch):
        return []
    result = []
    for size, pixel_format, gst_format in CASES:
        label = f"{size[0]}x{size[1]} {pixel_format}"
        ours, theirs = [], []
        for _ in range(repetitions):  # interleaved, so that load changes fall on both
            ours.append(_per_frame(lambda n: _ours(tool, tools, n, size, pixel_format), tools))
            theirs.append(_per_frame(lambda n: _reference(launch, n, size, gst_format), tools))
        cpu_ours = statistics.median(c for c, _ in ours)
        cpu_theirs = statistics.median(c for c, _ in theirs)
        fps_ours = statistics.median(f for _, f in ours)
        fps_theirs = statistics.median(f for _, f in theirs)
        ratio = cpu_ours / cpu_theirs
        result.append((f"gst camera, CPU per frame, {label} (vs gst-launch videotestsrc ! fakesink)",
                       tools.fmt_time(cpu_ours), tools.fmt_time(cpu_theirs), f"{ratio:.2f}x",
                       "<= 1.05x", ratio <= 1.05))
        result.append((f"gst camera, frames/s, {label}", tools.fmt_number(fps_ours),
                       tools.fmt_number(fps_theirs), f"{fps_ours / fps_theirs:.2f}x", "-", None))
        copied = _copied_bytes(tool, size, pixel_format)
        result.append((f"gst camera, pixel bytes copied per frame, {label}", str(copied), "0",
                       "n/a", "0", copied == 0))
    return result
