"""The Python package against C++ and against the pyzmq example, in one run:

  * grab: the CPU time per image of `cam.grab()` plus access to every part's array, against the
    same grabs made in C++ by the same camera (`Camera._grab_loop`, which acquires and reads the
    first byte of each part). The camera is the benchmarks' streamcam (4 parts handed over from
    a pool, no pacing, nearly no work of its own, so that what differs shows), or, when the
    benchmarks are not built, simcam with 4-part 16 x 16 images at 1000 frames/s (its pacing
    makes that figure noisy). CPU time of the process (cam.grab() acquires on the camera's own
    thread), so that sleeping counts for neither.
  * receive: images/s of ostrel.Receiver (checks, then an array over each part) against
    examples/python/receive.py (pyzmq, copying, checking in Python), both taking 4-part 640 x 480
    Mono8 images from the same pyzmq PUSH sender, which sends as fast as it can; and the CPU time
    per image of each receiving process, with a bare pyzmq PULL socket (no copy, no check) as the
    floor. Twice: without
    CRC-32 in the parts' metadata (the receivers' own cost), and with it (both then spend most of
    their time in zlib).

bench/compare calls rows(); run as a script with the build folder as argument (from the build
tree: /usr/bin/python3 bench/peers/python.py build/release) it prints the rows.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
GRABS = 2000
RECEIVED = 300
WIDTH, HEIGHT, PARTS = 640, 480, 4


def _environment(build_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build_dir, "python")
    env["OSTREL_PLUGIN_PATH"] = os.path.join(build_dir, "plugins")
    return env


def _grab_camera(build_dir):
    """The camera of the grab measure: (plug-in name or path, camera id, settings)."""
    streamcam = os.path.join(build_dir, "bench", "libostrel-streamcam.so")
    if os.path.exists(streamcam):
        return streamcam, "stream-0", {}
    return "simcam", "sim-0", {"width": 16, "height": 16, "parts": 4, "frame_rate": 1000}


def _grab_and_touch(cam, count):
    for _ in range(count):
        image = cam.grab()
        for part in image.parts:
            part.array[0]


def _measure_grab(build_dir):
    """Nanoseconds of CPU per image: (Python, C++)."""
    import ostrel
    plugin, camera, settings = _grab_camera(build_dir)
    cam = ostrel.load(plugin).camera(camera)
    with cam:
        if settings:
            cam.set(settings)
        _grab_and_touch(cam, 100)  # warm the buffer pools
        began = time.process_time_ns()
        cam._grab_loop(GRABS)
        cpp = (time.process_time_ns() - began) / GRABS
        began = time.process_time_ns()
        _grab_and_touch(cam, GRABS)
        python = (time.process_time_ns() - began) / GRABS
    return python, cpp


def _sender(port, count, crc):
    """A process that binds a PUSH socket on port and sends count images."""
    code = f"""
import json, zlib, zmq
body = bytes(range(256)) * ({WIDTH * HEIGHT} // 256)
meta = json.dumps({{"crc32": zlib.crc32(body)}}) if {crc} else "{{}}"
context = zmq.Context()
socket = context.socket(zmq.PUSH)
socket.setsockopt(zmq.SNDHWM, 4)
socket.bind("tcp://127.0.0.1:{port}")
for seq in range(1, {count} + 1):
    details = [{{"id": "bench-0_part" + str(i) + "_t", "seq": seq, "width": {WIDTH},
                "height": {HEIGHT}, "format": "Mono8", "timestamp": "t", "metadata": meta}}
               for i in range({PARTS})]
    frames = [json.dumps({{"version": "1", "count": {PARTS}, "detail": details}}).encode()]
    socket.send_multipart(frames + [body] * {PARTS}, copy=False)
socket.close(linger=10000)
context.term()
"""
    return subprocess.Popen([PYTHON, "-c", code])


def _ours(port, count):
    return f"""
import time, numpy, ostrel  # numpy loaded before the clock starts, as receive.py's modules are
receiver = ostrel.Receiver("tcp://127.0.0.1:{port}", count={count}, timeout=20)
began, cpu = time.monotonic(), time.process_time()
for image in receiver:
    for part in image.parts:
        part.array[0, 0]
cpu, seconds = time.process_time() - cpu, time.monotonic() - began
stats = receiver.stats
assert (stats.images, stats.bad_messages, stats.missing) == ({count}, 0, 0), stats
print({count} / seconds, cpu / {count})
"""


def _theirs(port, count):
    """receive.py run in a process whose clock starts after the modules it needs are loaded."""
    script = os.path.join(SOURCE, "examples", "python", "receive.py")
    return f"""
import io, json, runpy, sys, time, zlib, zmq, contextlib, re
sys.argv = ["receive.py", "--endpoint", "tcp://127.0.0.1:{port}", "-n", "{count}"]
output = io.StringIO()
cpu = time.process_time()
with contextlib.redirect_stdout(output):
    try:
        runpy.run_path({script!r}, run_name="__main__")
    except SystemExit as end:
        assert not end.code, output.getvalue()
cpu = time.process_time() - cpu
seconds = float(re.search(r"in ([0-9.]+) s", output.getvalue()).group(1))
print({count} / seconds, cpu / {count})
"""


def _bare(port, count):
    """The floor: a pyzmq PULL socket that takes the frames without copying or checking them."""
    return f"""
import time, zmq
context = zmq.Context()
socket = context.socket(zmq.PULL)
socket.setsockopt(zmq.RCVHWM, 4)
socket.connect("tcp://127.0.0.1:{port}")
began, cpu = time.monotonic(), time.process_time()
for _ in range({count}):
    socket.recv_multipart(copy=False)
cpu, seconds = time.process_time() - cpu, time.monotonic() - began
print({count} / seconds, cpu / {count})
"""


_RECEIVERS = {"ours": _ours, "theirs": _theirs, "bare": _bare}


def _receive_rate(build_dir, receiver, crc):
    """(images/s, CPU seconds per image) of one receiver process over RECEIVED images from a
    fresh sender, timed as receive.py times itself: from connecting to the last image; CPU time
    of all the receiving process's threads (ZeroMQ's I/O thread included) over the same span.
    The sender is started first and given time to bind, so that neither receiver waits for its
    start."""
    port = _free_port()
    sender = _sender(port, RECEIVED, crc)
    time.sleep(0.5)
    try:
        code = _RECEIVERS[receiver](port, RECEIVED)
        done = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True,
                              env=_environment(build_dir), timeout=120, check=True)
        rate, cpu = done.stdout.split()[-2:]
        return float(rate), float(cpu)
    finally:
        sender.wait(timeout=60)


def _free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def measure(build_dir, repetitions):
    """Medians over the repetitions: grab ns per image (Python, C++) and receive rates."""
    grabs = []
    for _ in range(repetitions):
        done = subprocess.run([PYTHON, __file__, "--grab", build_dir], capture_output=True, text=True,
                              env=_environment(build_dir), timeout=120, check=True)
        grabs.append(json.loads(done.stdout))
    rates = {}
    for crc in (False, True):
        for receiver in _RECEIVERS:
            runs = [_receive_rate(build_dir, receiver, crc) for _ in range(repetitions)]
            rates[(receiver, crc)] = (statistics.median(r[0] for r in runs),
                                      statistics.median(r[1] for r in runs))
    return (statistics.median(g[0] for g in grabs), statistics.median(g[1] for g in grabs)), rates


def rows(build_dir, repetitions, tools):
    if not os.path.isdir(os.path.join(build_dir, "python", "ostrel")) or \
            not os.path.exists(os.path.join(build_dir, "plugins", "libostrel-simcam.so")):
        return []
    (python, cpp), rates = measure(build_dir, repetitions)
    above = python - cpp
    result = [("Python cam.grab() + 4 part arrays, CPU per image", tools.fmt_time(python),
               f"C++ {tools.fmt_time(cpp)}", f"+{tools.fmt_time(above)}", "<= +10 us",
               above <= 10_000)]
    for crc in (False, True):
        (ours, our_cpu), (theirs, their_cpu) = rates[("ours", crc)], rates[("theirs", crc)]
        images = f"4 x 640x480 Mono8{', CRC-32' if crc else ''}"
        result.append((f"ostrel.Receiver {images}, images/s vs receive.py",
                       f"{ours:.0f}/s", f"{theirs:.0f}/s", f"{tools.fmt_number(ours / theirs)}x",
                       ">= 2.00", ours / theirs >= 2.0))
        result.append((f"ostrel.Receiver {images}, process CPU per image vs receive.py",
                       tools.fmt_time(our_cpu * 1e9), tools.fmt_time(their_cpu * 1e9),
                       f"{tools.fmt_number(our_cpu / their_cpu)}x", "-", None))
    bare_cpu = rates[("bare", False)][1]
    result.append(("ostrel.Receiver 4 x 640x480 Mono8, process CPU per image vs bare pyzmq PULL",
                   tools.fmt_time(rates[("ours", False)][1] * 1e9), tools.fmt_time(bare_cpu * 1e9),
                   f"{tools.fmt_number(rates[('ours', False)][1] / bare_cpu)}x", "-", None))
    return result


class _Tools:
    @staticmethod
    def fmt_time(ns):
        if ns >= 1e6:
            return f"{ns / 1e6:.2f} ms"
        return f"{ns / 1e3:.2f} us" if ns >= 1e3 else f"{ns:.0f} ns"

    @staticmethod
    def fmt_number(value):
        return f"{value:.2f}"


if __name__ == "__main__":
    if sys.argv[1] == "--grab":
        print(json.dumps(_measure_grab(sys.argv[2])))
    else:
        for row in rows(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2
                        else 3, _Tools):
            print(" | ".join(str(cell) for cell in row))
