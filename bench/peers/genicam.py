"""GenICam plug-in against Aravis's own arv-camera-test-0.8, side by side in one run against the
same simulated GigE Vision device (arv-fake-gv-camera-0.8 on 127.0.0.1) at the same size and
pixel format: frames per second and CPU time per frame of `ostrel stream genicam ...` into
`ostrel receive`, against the peer, which only counts its frames. Twice: at the device's own frame
rate, as a user runs both (each should keep up with the device), and with the device's frame rate
at its maximum, so that the host side limits. The plug-in's own count of frames handed over from
its stream buffers shows that the pixel bytes are not copied on the way.

rows(build_dir, repetitions, tools) is called by bench/compare."""

import contextlib
import fcntl
import json
import os
import re
import shutil
import statistics
import subprocess
import time

WIDTH, HEIGHT, FORMAT = 512, 512, "Mono8"
RATES = (None, 1000)  # the device's own frame rate (not set), then its highest
SECONDS = 4
LOCK_FILE = "/tmp/ostrel-genicam-gigevision-loopback.lock"  # shared with tests/plugins/genicam


def _cpu(rusage):
    return rusage.ru_utime + rusage.ru_stime


def _run(command, timeout):
    """Runs command; returns (exit code, stdout, stderr, CPU seconds)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, rusage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            pid, status, rusage = os.wait4(process.pid, 0)
            break
        time.sleep(0.05)
    out, err = process.stdout.read(), process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    return os.waitstatus_to_exitcode(status), out, err, _cpu(rusage)


def _ours(tool, plugin, device_id, rate, tools):
    endpoint = f"tcp://127.0.0.1:{tools.free_port()}"
    receiver = subprocess.Popen(
        [tool, "receive", "--endpoint", endpoint, "-t", "20", "-d", str(SECONDS + 10), "--json"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    code, out, err, cpu = _run(
        [tool, "stream", plugin, device_id, "--endpoint", endpoint, "-d", str(SECONDS), "--json",
         "-v", "-s", f"Width={WIDTH}", "-s", f"Height={HEIGHT}", "-s", f"PixelFormat={FORMAT}",
         *([] if rate is None else ["-s", f"AcquisitionFrameRate={rate}"])], SECONDS + 30)
    receiver.terminate()
    receiver.communicate(timeout=30)
    if code != 0:
        raise RuntimeError(f"ostrel stream failed ({code}): {err.strip()[-300:]}")
    summary = json.loads(out)
    handed = re.search(r"after ([0-9]+) frames handed over from ([0-9]+) stream buffers", err)
    frames = summary["images"]
    return {"fps": frames / summary["seconds"], "cpu": cpu / max(frames, 1),
            "handed": int(handed.group(1)) if handed else None,
            "buffers": int(handed.group(2)) if handed else None}


def _peer(device_id, rate):
    code, out, err, cpu = _run(
        ["arv-camera-test-0.8", "-n", device_id, "-w", str(WIDTH), "-h", str(HEIGHT),
         "--features", f"PixelFormat={FORMAT}", *([] if rate is None else ["-f", str(rate)]),
         "--no-packet-socket", "--duration", str(SECONDS)], SECONDS + 30)
    completed = re.search(r"n_completed_buffers\s*=\s*([0-9]+)", out)
    if code != 0 or not completed:
        raise RuntimeError(f"arv-camera-test-0.8 failed ({code}): {(out + err).strip()[-300:]}")
    frames = int(completed.group(1))
    return {"fps": frames / SECONDS, "cpu": cpu / max(frames, 1)}


@contextlib.contextmanager
def _device(fake, serial):
    """The simulated device, on 127.0.0.1 with serial, from its start to the end of the block."""
    device = subprocess.Popen([fake, "-i", "127.0.0.1", "-s", serial],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        yield
    finally:
        device.terminate()
        device.wait(timeout=10)


def rows(build_dir, repetitions, tools):
    tool = os.path.join(build_dir, "bin", "ostrel")
    plugin = os.path.join(build_dir, "plugins", "libostrel-genicam.so")
    fake = shutil.which("arv-fake-gv-camera-0.8")
    if not (os.access(tool, os.X_OK) and os.path.exists(plugin) and fake
            and shutil.which("arv-camera-test-0.8")):
        return []
    serial = f"OB{os.getpid()}"
    device_id = f"Aravis-Fake-{serial}"
    runs = {rate: ([], []) for rate in RATES}  # rate: (ours, peer)
    with open(LOCK_FILE, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one device on the loopback control port at a time
        for _ in range(max(1, min(repetitions, 3))):  # interleaved, so load falls on both
            for rate, (ours, peer) in runs.items():
                # A fresh device for each pair: the device keeps a frame rate once set.
                with _device(fake, serial):
                    ours.append(_ours(tool, plugin, device_id, rate, tools))
                    peer.append(_peer(device_id, rate))
    result = []
    for rate, (ours, peer) in runs.items():
        result += _rate_rows(rate, ours, peer, tools)
    last = runs[RATES[-1]][0][-1]
    result.append(("genicam frames handed over without a copy / stream buffers used",
                   str(last["handed"]), str(last["buffers"]), "0 B copied", "-", None))
    return result


def _rate_rows(rate, ours, peer, tools):
    """The frames/s and CPU rows of one device frame rate (None: the device's own)."""
    def median(runs, key):
        return statistics.median(run[key] for run in runs)

    ours_fps, peer_fps = median(ours, "fps"), median(peer, "fps")
    ours_cpu, peer_cpu = median(ours, "cpu") * 1e9, median(peer, "cpu") * 1e9
    ratio = ours_fps / peer_fps if peer_fps else 0.0
    case = f"{WIDTH}x{HEIGHT} {FORMAT}, " + \
        ("device's own rate" if rate is None else f"device at {rate} frames/s")
    # Judged where the host side limits; at the device's own rate both keep up with the device,
    # and a frame more or less at the ends of a run is all that separates them.
    judged = rate is not None
    return [
        (f"genicam stream+receive {case}, frames/s vs arv-camera-test",
         f"{ours_fps:.0f}/s", f"{peer_fps:.0f}/s", f"{ratio:.2f}x", ">= 0.95" if judged else "-",
         ratio >= 0.95 if judged else None),
        (f"genicam stream {case}, CPU per frame vs arv-camera-test",
         tools.fmt_time(ours_cpu), tools.fmt_time(peer_cpu),
         f"{ours_cpu / peer_cpu:.2f}x" if peer_cpu else "n/a", "-", None),
    ]
