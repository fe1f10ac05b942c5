"""The GStreamer source element ostrelsrc against GStreamer's own videotestsrc: frames per second
and CPU time per frame of `ostrelsrc ! fakesink` and of `videotestsrc ! fakesink` with the same
caps, run by gst-launch-1.0 in turns, in one run.

Two cameras. streamcam (this build's benchmark camera) hands over buffers of a pool that already
hold its pattern, as a driver hands over its DMA buffers: what ostrelsrc costs per frame is then
the element's own work (acquire, wrap, metadata) and GStreamer's. It runs at 4096 x 2048 GRAY8
(8 MiB frames): a copy of the pixels would cost at least one memcpy of 8 MiB per frame (the memcpy
row), and fakesrc handing out buffers of that size that nobody writes is GStreamer's own floor
for a frame (the fakesrc row: what the element adds). simcam draws every frame in software (and
computes its CRC-32), so its rows say what a user trying the simulated camera sees, not what the
element costs.

Each figure is the difference of two runs of each pipeline, one with more buffers than the other,
so that starting gst-launch-1.0 (loading GStreamer's registry and plug-ins) cancels out; CPU time
is the child's user + system time (os.wait4). Medians of the repetitions.
"""

import os
import shutil
import statistics
import time

STREAMCAM = ("4096", "2048")
SIMCAM = ("640", "480")


def _pipelines(build_dir):
    """{name: (source elements, frame bytes, (few, many))} of what is built: the buffers of the
    two runs of each pipeline are chosen so that the frames between them take a few tenths of a
    second, far more than the start of gst-launch-1.0 varies by."""
    width, height = STREAMCAM
    caps = f"video/x-raw,format=GRAY8,width={width},height={height},framerate=0/1"
    found = {}
    streamcam = os.path.join(build_dir, "bench", "libostrel-streamcam.so")
    if os.path.exists(streamcam):
        found["streamcam"] = (["ostrelsrc", f"plugin={streamcam}", "camera=stream-0"],
                              int(width) * int(height), (100, 20100))
        found["videotestsrc-8MiB"] = (["videotestsrc", "pattern=gradient", "!", caps],
                                      int(width) * int(height), (20, 320))
        # GStreamer's floor for the same caps: buffers that nobody writes (malloc reuses them).
        found["fakesrc-8MiB"] = (["fakesrc", "sizetype=fixed", f"sizemax={int(width) * int(height)}",
                                  "filltype=nothing", "!", caps],
                                 int(width) * int(height), (100, 20100))
    width, height = SIMCAM
    caps = f"video/x-raw,format=GRAY8,width={width},height={height},framerate=0/1"
    found["simcam"] = (["ostrelsrc", "plugin=simcam", "camera=sim-0",
                        f"settings=width={width},height={height},pixel_format=Mono8,"
                        "frame_rate=1000"], int(width) * int(height), (20, 220))
    found["videotestsrc-300KiB"] = (["videotestsrc", "pattern=gradient", "!", caps],
                                    int(width) * int(height), (100, 20100))
    return found


def _measure(launch, source, counts, environment, tools):
    """(seconds per frame, CPU seconds per frame) of the frames between the two runs."""
    runs = []
    for buffers in counts:
        # num-buffers is a property of the source, the first element.
        command = [launch, "-q", source[0], f"num-buffers={buffers}"] + source[1:] + [
            "!", "fakesink", "sync=false"]
        runs.append(tools.run_measured(command, environment))
    frames = counts[1] - counts[0]
    return (runs[1][0] - runs[0][0]) / frames, (runs[1][1] - runs[0][1]) / frames


def _memcpy_seconds(size, repetitions=20):
    """The time of one copy of `size` bytes in this process (bytes(bytearray) is one memcpy)."""
    source = bytearray(os.urandom(1 << 16)) * (size >> 16)
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        copy = bytes(source)
        times.append(time.perf_counter() - start)
        del copy
    return statistics.median(times)


def rows(build_dir, repetitions, tools):
    launch = shutil.which("gst-launch-1.0")
    element = os.path.join(build_dir, "gstreamer-1.0", "libgstostrel.so")
    if launch is None or not os.path.exists(element):
        return []
    environment = dict(os.environ)
    environment["GST_PLUGIN_PATH"] = os.path.dirname(element)
    # A registry of the build folder's own, so that ~/.cache is left alone.
    environment["GST_REGISTRY"] = os.path.join(build_dir, "gstreamer-1.0-registry.bin")
    environment.pop("OSTREL_PLUGIN_PATH", None)

    pipelines = _pipelines(build_dir)
    # Interleaved: the repetitions of each pipeline alternate with the others', so that a change
    # of the machine's load falls on all of them.
    samples = {name: ([], []) for name in pipelines}
    for _ in range(repetitions):
        for name, (source, _, counts) in pipelines.items():
            wall, cpu = _measure(launch, source, counts, environment, tools)
            samples[name][0].append(wall)
            samples[name][1].append(cpu)
    medians = {name: (statistics.median(w), statistics.median(c))
               for name, (w, c) in samples.items()}

    result = []
    ns = 1e9

    def pair(label, ours, theirs, cpu_bound):
        (our_wall, our_cpu), (their_wall, their_cpu) = medians[ours], medians[theirs]
        result.append((f"{label}: frames/s vs videotestsrc ! fakesink",
                       f"{1 / our_wall:.0f}/s", f"{1 / their_wall:.0f}/s",
                       f"{their_wall / our_wall:.2f}x", "-", None))
        ratio = our_cpu / their_cpu
        result.append((f"{label}: CPU per frame vs videotestsrc ! fakesink",
                       tools.fmt_time(our_cpu * ns), tools.fmt_time(their_cpu * ns),
                       f"{ratio:.2f}x", "-" if cpu_bound is None else f"<= {cpu_bound}",
                       None if cpu_bound is None else ratio <= cpu_bound))

    if "streamcam" in medians:
        pair("ostrelsrc (streamcam, 4096x2048 GRAY8) ! fakesink", "streamcam",
             "videotestsrc-8MiB", 1.05)
        (_, our_cpu), (_, floor_cpu) = medians["streamcam"], medians["fakesrc-8MiB"]
        result.append(("ostrelsrc (streamcam) ! fakesink, CPU per frame vs fakesrc ! fakesink "
                       "(unwritten buffers, same caps)", tools.fmt_time(our_cpu * ns),
                       tools.fmt_time(floor_cpu * ns), f"{our_cpu / floor_cpu:.2f}x", "-", None))
        copy = _memcpy_seconds(pipelines["streamcam"][1])
        our_cpu = medians["streamcam"][1]
        result.append(("ostrelsrc (streamcam) ! fakesink, CPU per 8 MiB frame vs one memcpy of it",
                       tools.fmt_time(our_cpu * ns), tools.fmt_time(copy * ns),
                       f"{our_cpu / copy:.2f}x", "< 1 (no copy)", our_cpu < copy))
    pair("ostrelsrc (simcam draws each frame, 640x480 Mono8) ! fakesink", "simcam",
         "videotestsrc-300KiB", None)
    return result
