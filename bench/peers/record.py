"""`ostrel record` (the HDF5 recorder, with the plug-in isolated, as a user runs it) against what
a user would write the same frames with otherwise:

  * sustained rate of the benchmark camera (bench/streamcam.cpp's stream-0: 4 Mono8 parts of
    4096 x 2048, 8 MiB each, from pre-filled buffers) in block mode for SECONDS, against
    `dd if=/dev/zero bs=8M` writing as many bytes into the same folder: on tmpfs (/dev/shm, the
    row is left out without it) and on the build folder's file system. Neither syncs at the end
    (no conv=fdatasync, and the recorder closes its file without one): both hand their bytes to
    the page cache, whose write-back the kernel applies to both alike. Ours is the account's
    bytes over its seconds (`--json`: from the start of the recording to the closed file); dd's
    is its bytes over its process's wall time. A recording is also bounded by a share of the
    folder's free space (and of the free memory, on tmpfs), so that it never fills either; the
    row's name gives the bytes. The first pair is a warm-up, not counted: the first writer into a
    folder pays for reclaiming what other runs left in the page cache. The target also needs 0
    images dropped or not written.
  * small images with full metadata (streamcam's small-0: 4 parts of 16 x 16, each with its
    labels, timestamps, exposure, gain, pattern and CRC-32): images/s for SECONDS, every
    per-frame column and each frame's JSON text written (checked with h5py when it is there).
  * `gst-launch-1.0 ostrelsrc ! filesink` of stream-0's frames (part 0 only, no metadata, the
    element's default in-process plug-in) against ours recording all 4 parts and their metadata
    into one file: time per frame, the same number of frames. The peer's time per frame is the
    difference of two runs (more frames, fewer) so that GStreamer's start cancels out.
  * `--compress lz4` on simcam's Gradient and Noise patterns (1024 x 1024 Mono8, one part):
    the file's size without compression over its size with it (the ratio), and the rate.

The 30-second runs take repetitions of their own: at most RECORD_REPETITIONS of them.

bench/compare calls rows(); run as a script (/usr/bin/python3 bench/peers/record.py BUILD
[repetitions] [--seconds S]) it prints the rows; bench/smoke runs it for a second.
"""

import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

SECONDS = 30.0
RECORD_REPETITIONS = 3
MIB = 1 << 20
STREAM_IMAGE_BYTES = 4 * 8 * MIB
SMALL_TARGET = 10000
RATE_TARGET = 0.9


def _tmpfs_folder():
    """/dev/shm when it is a writable tmpfs, else None."""
    try:
        with open("/proc/mounts", encoding="utf-8") as mounts:
            found = any(line.split()[1:3] == ["/dev/shm", "tmpfs"] for line in mounts)
    except OSError:
        return None
    return "/dev/shm" if found and os.access("/dev/shm", os.W_OK) else None


def _budget_images(folder):
    """Images of stream-0 that a recording in folder may write: 40 % of its free space, and on
    tmpfs 30 % of the free memory, at least 2."""
    usage = shutil.disk_usage(folder)
    budget = usage.free * 0.4
    if folder == _tmpfs_folder():
        with open("/proc/meminfo", encoding="utf-8") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        budget = min(budget, int(fields["MemAvailable"].split()[0]) * 1024 * 0.3)
    return max(2, int(budget // STREAM_IMAGE_BYTES))


def account_of(stdout):
    """The account `ostrel record --json` printed; raises RuntimeError when a field is missing
    or when images were lost and the account does not add up."""
    account = json.loads(stdout)
    for key in ("acquired", "written", "dropped", "not_written", "bytes", "seconds"):
        if key not in account:
            raise RuntimeError(f"ostrel record --json gave no {key}: {stdout.strip()}")
    if account["acquired"] != account["written"] + account["dropped"] + account["not_written"]:
        raise RuntimeError(f"ostrel record's account does not add up: {stdout.strip()}")
    return account


def rate_row(measure, ours, theirs, lost):
    """The row of a rate in bytes/s against the peer's: met when at least RATE_TARGET of it and
    no image was lost (dropped or not written)."""
    ratio = ours / theirs
    return (measure, f"{ours / 1e6:.0f} MB/s", f"{theirs / 1e6:.0f} MB/s", f"{ratio:.2f}x",
            f">= {RATE_TARGET}, 0 lost", ratio >= RATE_TARGET and lost == 0)


class Recorder:
    """Runs `ostrel record` from this build into files of a folder that it removes."""

    def __init__(self, build_dir):
        self.tool = os.path.join(build_dir, "bin", "ostrel")
        self.streamcam = os.path.join(build_dir, "bench", "libostrel-streamcam.so")
        self.environment = dict(os.environ)
        self.environment["OSTREL_PLUGIN_PATH"] = os.path.join(build_dir, "plugins")

    def built(self):
        return os.access(self.tool, os.X_OK) and os.path.exists(self.streamcam)

    def record(self, path, camera, *flags, plugin=None):
        """The account of `ostrel record PLUGIN CAMERA -o path FLAGS --json` (streamcam by
        default); the file stays for the caller to read and remove."""
        command = [self.tool, "record", plugin or self.streamcam, camera, "-o", path, "--force",
                   "--json", *flags]
        done = subprocess.run(command, capture_output=True, text=True, env=self.environment,
                              timeout=SECONDS * 20 + 120)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed ({done.returncode}): "
                               f"{done.stderr.strip()[-400:]}")
        return account_of(done.stdout)


def _remove(path):
    if os.path.exists(path):
        os.unlink(path)


def _sustained_row(recorder, folder, label, repetitions, tools):
    """Ours against dd in folder, interleaved."""
    limit = _budget_images(folder)
    ours, theirs, lost = [], [], 0
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-record-", dir=folder) as work:
        path, plain = os.path.join(work, "stream.h5"), os.path.join(work, "dd.bin")
        # The first pair is not counted: the first writer into a folder pays for reclaiming the
        # memory that other runs' page cache holds.
        for repetition in range(repetitions + 1):
            account = recorder.record(path, "stream-0", "-d", str(SECONDS), "-n", str(limit))
            _remove(path)
            blocks = math.ceil(account["bytes"] / (8 * MIB))
            wall, _ = tools.run_measured(["dd", "if=/dev/zero", f"of={plain}", "bs=8M",
                                          f"count={blocks}"])
            _remove(plain)
            lost += account["dropped"] + account["not_written"]
            if repetition > 0:
                ours.append(account["bytes"] / account["seconds"])
                theirs.append(blocks * 8 * MIB / wall)
    measure = (f"ostrel record stream-0 (4x8 MiB, isolated, block) on {label}, {SECONDS:g} s or "
               f"{limit * STREAM_IMAGE_BYTES / 2**30:.1f} GiB: rate vs dd bs=8M, same bytes, "
               "no final sync")
    return rate_row(measure, statistics.median(ours), statistics.median(theirs), lost)


def _frames_written(path, images):
    """Whether the file holds every per-frame column and JSON text of its images (True when h5py
    is not there to look)."""
    try:
        import h5py  # noqa: PLC0415 (optional: python3-h5py)
    except ImportError:
        return True
    with h5py.File(path, "r") as recording:
        frames = [recording[name] for name in recording if name.startswith("segment_")]
        counted = sum(len(segment["frames/number"]) for segment in frames)
        columns = all(len(segment[f"part_{part}/{column}"]) == len(segment["frames/number"])
                      for segment in frames for part in range(4)
                      for column in ("sequence", "id", "timestamp", "ptp_timestamp",
                                     "ptp_status"))
        texts = all(segment["frames/metadata_size"][-1] > 0 and len(segment["metadata"])
                    == segment["frames/metadata_offset"][-1] + segment["frames/metadata_size"][-1]
                    for segment in frames)
    return counted == images and columns and texts


def _small_row(recorder, folder):
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-record-", dir=folder) as work:
        path = os.path.join(work, "small.h5")
        account = recorder.record(path, "small-0", "-d", str(SECONDS))
        whole = _frames_written(path, account["written"])
    rate = account["written"] / account["seconds"]
    lost = account["dropped"] + account["not_written"]
    return (f"ostrel record small-0 (4x16x16 px, full metadata, every column and JSON text), "
            f"{SECONDS:g} s: images/s", f"{rate:.0f}/s", "-", f"{rate:.0f}/s",
            f">= {SMALL_TARGET}/s", rate >= SMALL_TARGET and lost == 0 and whole)


def _gst_environment(build_dir):
    """gst-launch-1.0 and the environment that finds this build's ostrelsrc, or (None, None)."""
    launch = shutil.which("gst-launch-1.0")
    element = os.path.join(build_dir, "gstreamer-1.0", "libgstostrel.so")
    if launch is None or not os.path.exists(element):
        return None, None
    environment = dict(os.environ)
    environment["GST_PLUGIN_PATH"] = os.path.dirname(element)
    # A registry of the build folder's own, so that ~/.cache is left alone.
    environment["GST_REGISTRY"] = os.path.join(build_dir, "gstreamer-1.0-registry.bin")
    environment.pop("OSTREL_PLUGIN_PATH", None)
    return launch, environment


def _filesink_seconds(launch, environment, plugin, path, buffers, tools):
    wall, _ = tools.run_measured([launch, "-q", "ostrelsrc", f"num-buffers={buffers}",
                                  f"plugin={plugin}", "camera=stream-0", "!", "filesink",
                                  f"location={path}"], environment)
    _remove(path)
    return wall


def _filesink_row(recorder, build_dir, folder, repetitions, tools):
    """Time per frame of ours (4 parts and metadata) against ostrelsrc ! filesink (part 0)."""
    launch, environment = _gst_environment(build_dir)
    if launch is None:
        return []
    images = max(4, int(SECONDS * 3))
    few = max(2, images // 5)
    ours, theirs = [], []
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-record-", dir=folder) as work:
        path, plain = os.path.join(work, "frames.h5"), os.path.join(work, "part0.raw")
        for _ in range(repetitions):
            account = recorder.record(path, "stream-0", "-n", str(images))
            _remove(path)
            ours.append(account["seconds"] / account["written"])
            many = _filesink_seconds(launch, environment, recorder.streamcam, plain, few + images,
                                     tools)
            fewer = _filesink_seconds(launch, environment, recorder.streamcam, plain, few, tools)
            theirs.append((many - fewer) / images)
    ours_s, theirs_s = statistics.median(ours), statistics.median(theirs)
    ratio = ours_s / theirs_s
    return [(f"ostrel record stream-0, 4x8 MiB + metadata, time per frame vs gst-launch-1.0 "
             f"ostrelsrc ! filesink of part 0 (8 MiB), {images} frames",
             tools.fmt_time(ours_s * 1e9), tools.fmt_time(theirs_s * 1e9), f"{ratio:.2f}x",
             "<= 1.0", ratio <= 1.0)]


def _compression_rows(recorder, folder):
    """Size ratio and rate of --compress lz4 against none, per simcam pattern."""
    rows = []
    settings = ["-s", "width=1024", "-s", "height=1024", "-s", "pixel_format=Mono8", "-s",
                "parts=1", "-s", "frame_rate=1000"]
    duration = str(max(0.5, SECONDS / 6))
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-record-", dir=folder) as work:
        path = os.path.join(work, "simcam.h5")
        for pattern in ("Gradient", "Noise"):
            taken = {}
            for compression in ("none", "lz4"):
                account = recorder.record(path, "sim-0", *settings, "-s",
                                          f"test_pattern={pattern}", "-d", duration,
                                          "--compress", compression, plugin="simcam")
                _remove(path)
                taken[compression] = (account["bytes"] / account["written"],
                                      account["written"] / account["seconds"])
            (plain_bytes, plain_rate), (lz4_bytes, lz4_rate) = taken["none"], taken["lz4"]
            label = f"ostrel record --compress lz4, simcam {pattern} 1024x1024 Mono8"
            rows.append((f"{label}: file size, uncompressed over compressed",
                         f"{lz4_bytes / MIB:.2f} MiB", f"{plain_bytes / MIB:.2f} MiB",
                         f"{plain_bytes / lz4_bytes:.2f}x", "-", None))
            rows.append((f"{label}: images/s vs uncompressed", f"{lz4_rate:.0f}/s",
                         f"{plain_rate:.0f}/s", f"{lz4_rate / plain_rate:.2f}x", "-", None))
    return rows


def rows(build_dir, repetitions, tools):
    recorder = Recorder(build_dir)
    if not recorder.built():
        return []
    repetitions = max(1, min(repetitions, RECORD_REPETITIONS))
    tmpfs = _tmpfs_folder()
    disk = build_dir
    result = []
    if tmpfs is not None:
        result.append(_sustained_row(recorder, tmpfs, "tmpfs", repetitions, tools))
    result.append(_sustained_row(recorder, disk, "the work disk", repetitions, tools))
    folder = tmpfs or disk
    result.append(_small_row(recorder, folder))
    result.extend(_filesink_row(recorder, build_dir, folder, repetitions, tools))
    result.extend(_compression_rows(recorder, folder))
    return result


if __name__ == "__main__":
    import argparse

    import _standalone

    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build/bench")
    parser.add_argument("repetitions", nargs="?", type=int, default=RECORD_REPETITIONS)
    parser.add_argument("--seconds", type=float, default=SECONDS,
                        help="length of each timed recording (bench/smoke: 1)")
    arguments = parser.parse_args()
    SECONDS = arguments.seconds
    made = rows(arguments.build, arguments.repetitions, _standalone.load_compare().PeerTools)
    if not made:
        sys.exit("record: ostrel or the streamcam plug-in is not built")
    _standalone.print_rows(made)
