#!/usr/bin/python3
"""`ostrel record` as a user runs it: the simulated camera recorded with 1 to 4 parts and several
pixel formats (read back with h5py, every part's bytes against the CRC-32 in its metadata), -d,
an existing file refused or replaced, Ctrl-C that drains the queue and a second one that
aborts, a dropping queue whose account adds up everywhere, in process and isolated, and the
stream of `ostrel stream` or of a sender that skips frames (--endpoint).

Run by CTest (ostrel_record_*) with OSTREL_TEST_TOOL and OSTREL_PLUGIN_PATH, or by hand:

    OSTREL_TEST_TOOL=build/release/bin/ostrel OSTREL_PLUGIN_PATH=build/release/plugins \\
    /usr/bin/python3 -m pytest -q tests/tool/ostrel_record_test.py
"""

import json
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import zlib

import pytest

h5py = pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
zmq = pytest.importorskip("zmq", reason="pyzmq is not installed (Debian: python3-zmq)")

TOOL = os.environ.get("OSTREL_TEST_TOOL", "ostrel")
ACCOUNT_KEYS = ("acquired", "written", "dropped", "not_written")
SMALL = ["-s", "width=64", "-s", "height=48", "-s", "frame_rate=1000"]


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="ostrel-record-test-") as path:
        yield pathlib.Path(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def record(*arguments, timeout=60):
    return subprocess.run([TOOL, "record", *map(str, arguments)], capture_output=True, text=True,
                          timeout=timeout, check=False)


def summary_line(stderr):
    lines = [line for line in stderr.splitlines() if line.startswith("ostrel record: ")
             and "acquired" in line]
    assert len(lines) == 1, stderr
    return lines[0]


def line_account(line):
    """acquired, written, dropped, not written of the summary line."""
    found = re.search(r"acquired (\d+), written (\d+), dropped (\d+), not written (\d+)", line)
    assert found, line
    return dict(zip(ACCOUNT_KEYS, map(int, found.groups())))


def file_account(path):
    with h5py.File(path, "r") as recording:
        attributes = recording.attrs
        return {key: int(attributes[f"images_{key}"]) for key in ACCOUNT_KEYS}


def frames_of(path):
    """[(frame number, metadata document, [(attributes, bytes, sequence, ptp status)...])...] of
    every frame of every segment."""
    frames = []
    with h5py.File(path, "r") as recording:
        for index in range(int(recording.attrs["segments"])):
            segment = recording[f"segment_{index}"]
            table = segment["frames"]
            texts = table["metadata"][:] if "metadata" in table else segment["metadata"][:]
            for row in range(len(table["number"])):
                offset = int(table["metadata_offset"][row])
                size = int(table["metadata_size"][row])
                document = json.loads(texts[offset:offset + size].tobytes())
                parts = []
                for part in range(int(segment.attrs["part_count"])):
                    group = segment[f"part_{part}"]
                    parts.append((dict(group.attrs), group["pixels"][row].tobytes(),
                                  int(group["sequence"][row]),
                                  group["ptp_status"][row].decode()))
                frames.append((int(table["number"][row]), document, parts))
    return frames


def check_crcs(frames):
    for number, document, parts in frames:
        for detail, (attributes, data, sequence, _) in zip(document["detail"], parts):
            assert sequence == number == detail["seq"]
            assert attributes["pixel_format"] == detail["format"]
            assert zlib.crc32(data) == json.loads(detail["metadata"])["crc32"], number


CAMERA_CASES = [  # parts, intensity format, in process
    (1, "Mono8", False),
    (2, "Mono16", True),
    (3, "RGB8", False),
    (4, "Mono12p", False),
    (4, "BayerRG8", True),
]


@pytest.mark.parametrize("parts, pixel_format, in_process", CAMERA_CASES,
                         ids=[f"{p}-{f}-{'in-process' if i else 'isolated'}"
                              for p, f, i in CAMERA_CASES])
def test_camera_images_read_back_with_h5py(folder, parts, pixel_format, in_process):
    path = folder / "run.h5"
    settings = SMALL + ["-s", f"parts={parts}", "-s", f"pixel_format={pixel_format}"]
    flags = ["--in-process"] if in_process else []
    run = record(*flags, "simcam", "sim-0", "-n", 5, "-o", path, *settings)
    assert run.returncode == 0, run.stderr
    assert line_account(summary_line(run.stdout + run.stderr)) == {
        "acquired": 5, "written": 5, "dropped": 0, "not_written": 0}
    with h5py.File(path, "r") as recording:
        attributes = recording.attrs
        assert (attributes["plugin"], attributes["camera"], attributes["endpoint"]) == (
            "simcam", "sim-0", "")
        configuration = json.loads(attributes["configuration"])
        assert (configuration["plugin"], configuration["camera"]) == ("simcam", "sim-0")
        values = {p["parameter_name"]: p["parameter_value"] for p in configuration["parameters"]}
        assert (values["parts"], values["pixel_format"]) == (parts, pixel_format)
        assert recording["gaps"].shape == (0, 2)
    frames = frames_of(path)
    assert [number for number, *_ in frames] == [1, 2, 3, 4, 5]
    assert all(len(frame[2]) == parts for frame in frames)
    check_crcs(frames)
    assert {status for *_, frame_parts in frames for *_, status in frame_parts} == {"Slave"}


def test_stored_metadata_carries_the_fields_grab_writes(folder):
    settings = SMALL + ["-s", "parts=2"]
    assert record("simcam", "sim-1", "-n", 1, "-o", folder / "run.h5", *settings).returncode == 0
    grab = subprocess.run([TOOL, "grab", "simcam", "sim-1", "-n", "1", "-o", folder / "grab",
                           *settings], capture_output=True, text=True, timeout=60, check=False)
    assert grab.returncode == 0, grab.stderr
    grabbed = json.loads(next((folder / "grab").glob("*.json")).read_text())
    (_, recorded, _), = frames_of(folder / "run.h5")
    assert recorded.keys() == grabbed.keys()
    assert [d.keys() for d in recorded["detail"]] == [d.keys() for d in grabbed["detail"]]


def test_duration_ends_the_recording(folder):
    path = folder / "timed.h5"
    start = time.monotonic()
    run = record("simcam", "sim-0", "-d", 1, "-o", path, "--json", "-s", "frame_rate=20",
                 "-s", "width=64", "-s", "height=48")
    assert run.returncode == 0, run.stderr
    assert 0.9 < time.monotonic() - start < 20
    account = json.loads(run.stdout)
    assert 5 <= account["written"] == account["acquired"] <= 40
    assert file_account(path)["written"] == account["written"]


def test_an_existing_file_is_refused_unless_force(folder):
    path = folder / "kept.h5"
    path.write_bytes(b"not a recording")
    for arguments in (["simcam", "sim-0"], ["--endpoint", f"tcp://127.0.0.1:{free_port()}"]):
        refused = record(*arguments, "-n", 1, "-o", path)
        assert refused.returncode == 1
        assert "exists already (--force replaces it)" in refused.stderr
        assert "connected to" not in refused.stderr  # refused before the stream was opened
        assert path.read_bytes() == b"not a recording"
    replaced = record("simcam", "sim-0", "-n", 2, "-o", path, "--force", *SMALL)
    assert replaced.returncode == 0, replaced.stderr
    assert file_account(path)["written"] == 2


@pytest.mark.parametrize("arguments, message", [
    ([], "PLUGIN CAMERA, or --endpoint"),
    (["simcam", "sim-0", "--endpoint", "tcp://127.0.0.1:1"], "not both"),
    (["simcam", "sim-0", "--on-full", "wait"], "--on-full"),
    (["simcam", "sim-0", "--compress", "zip"], "--compress"),
])
def test_usage_errors(folder, arguments, message):
    run = record(*arguments, "-o", folder / "x.h5")
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert not (folder / "x.h5").exists()


def started(arguments):
    """A `record` process, once its file exists and it has had time to acquire."""
    process = subprocess.Popen([TOOL, "record", *map(str, arguments), "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    path = pathlib.Path(arguments[arguments.index("-o") + 1])
    deadline = time.monotonic() + 20
    while not path.exists() and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.05)
    time.sleep(1)
    return process


def test_ctrl_c_writes_every_queued_image(folder):
    path = folder / "stopped.h5"
    process = started(["simcam", "sim-0", "-o", path, "--queue", 200, *SMALL])
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    account = json.loads(out)
    assert account["acquired"] > 0
    assert account["written"] == account["acquired"]
    assert file_account(path) == {key: account[key] for key in ACCOUNT_KEYS}
    assert len(frames_of(path)) == account["written"]


def test_a_second_ctrl_c_abandons_the_queue_and_says_so(folder):
    path = folder / "aborted.h5"
    # A sender that floods the recorder with large messages it must compress: the writer falls
    # behind and the queue fills, so the second Ctrl-C finds images still queued.
    sender = zmq.Context.instance().socket(zmq.PUSH)
    sender.setsockopt(zmq.SNDTIMEO, 200)
    port = sender.bind_to_random_port("tcp://127.0.0.1")
    body = os.urandom(2048 * 2048)
    flooding = threading.Event()
    flooding.set()

    def flood():
        sequence = 1
        while flooding.is_set():
            try:
                sender.send_multipart(message(sequence, body, 2048, 2048), copy=False)
                sequence += 1
            except zmq.Again:
                pass

    thread = threading.Thread(target=flood)
    thread.start()
    try:
        process = started(["--endpoint", f"tcp://127.0.0.1:{port}", "-o", path, "--queue", 32,
                           "--compress", "lz4"])
        process.send_signal(signal.SIGINT)
        time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        flooding.clear()
        thread.join()
        sender.close(linger=0)
    account = json.loads(out)
    assert account["not_written"] > 0, err
    assert process.returncode == 1
    assert account["acquired"] == account["written"] + account["dropped"] + account["not_written"]
    assert f"{account['not_written']} still queued when writing stopped, by the second " \
           "Ctrl-C" in err
    assert line_account(summary_line(err)) == {key: account[key] for key in ACCOUNT_KEYS}
    assert file_account(path) == {key: account[key] for key in ACCOUNT_KEYS}


@pytest.mark.parametrize("in_process", [False, True], ids=["isolated", "in-process"])
def test_a_dropping_queue_accounts_for_every_image(folder, in_process):
    path = folder / "dropped.h5"
    flags = ["--in-process"] if in_process else []
    run = record(*flags, "simcam", "sim-0", "-n", 300, "-o", path, "--on-full", "drop",
                 "--queue", 1, "--json", "-s", "width=512", "-s", "height=512",
                 "-s", "parts=4", "-s", "frame_rate=1000")
    account = json.loads(run.stdout)
    assert account["acquired"] == 300
    assert account["acquired"] == account["written"] + account["dropped"] + account["not_written"]
    assert run.returncode == (1 if account["dropped"] + account["not_written"] else 0)
    assert line_account(summary_line(run.stderr)) == {key: account[key] for key in ACCOUNT_KEYS}
    assert file_account(path) == {key: account[key] for key in ACCOUNT_KEYS}
    assert len(frames_of(path)) == account["written"]
    assert account["largest_queue_depth"] <= 1


def test_the_stream_of_ostrel_stream(folder):
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    path = folder / "streamed.h5"
    sender = subprocess.Popen([TOOL, "stream", "simcam", "sim-1", "-e", endpoint, "-n", "8",
                               *SMALL, "-s", "parts=3"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        run = record("--endpoint", endpoint, "-n", 8, "-o", path, "--json")
        assert sender.wait(timeout=30) == 0, sender.stderr.read()
    finally:
        sender.kill()
        sender.wait()
        sender.stderr.close()
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["written"] == 8
    with h5py.File(path, "r") as recording:
        assert (recording.attrs["endpoint"], recording.attrs["plugin"]) == (endpoint, "")
        labels = [recording["segment_0/part_" + str(i)].attrs["label"] for i in range(3)]
    assert labels == ["intensity", "depth", "confidence"]
    frames = frames_of(path)
    assert [number for number, *_ in frames] == list(range(1, 9))
    check_crcs(frames)


def message(sequence, body=b"\x07" * 16, width=4, height=4):
    """A Mono8 message of one part "main" of cam-1; a small one carries its CRC-32."""
    timestamp = f"2024-01-01T00:00:{sequence % 60:02}.000Z"
    metadata = {"ptpstatus": "Master", "ptptimestamp": str(sequence)}
    if len(body) <= 16:
        metadata["crc32"] = zlib.crc32(body)
    detail = {"id": f"cam-1_main_{timestamp}", "seq": sequence, "width": width,
              "height": height, "format": "Mono8", "timestamp": timestamp,
              "metadata": json.dumps(metadata)}
    document = {"version": "1", "timestamp": timestamp, "count": 1, "detail": [detail]}
    return [json.dumps(document).encode(), body]


def test_a_stream_with_gaps_and_a_bad_message(folder):
    path = folder / "gaps.h5"
    sender = zmq.Context.instance().socket(zmq.PUSH)
    sender.setsockopt(zmq.SNDTIMEO, 20000)
    port = sender.bind_to_random_port("tcp://127.0.0.1")
    process = subprocess.Popen([TOOL, "record", "--endpoint", f"tcp://127.0.0.1:{port}", "-n",
                                "4", "-o", str(path), "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for frames in (message(1), message(4), [b"not json", b"x"], message(5), message(9)):
            sender.send_multipart(frames)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
        sender.close(linger=0)
    assert process.returncode == 0, err
    account = json.loads(out)
    assert account["gaps"] == [[2, 3], [6, 8]]
    assert account["frames_missing"] == 5
    lost = [int(n) for n in re.findall(r"cam-1_main: (\d+) frames? lost", err)]
    assert sum(lost) == account["frames_missing"]  # the receiver's count agrees
    assert "bad message skipped" in err
    assert "gaps 2-3, 6-8 (5 frames missing)" in summary_line(err)
    with h5py.File(path, "r") as recording:
        assert recording["gaps"][:].tolist() == [[2, 3], [6, 8]]
        assert int(recording.attrs["frames_missing"]) == 5
        part = recording["segment_0/part_0"]
        assert [t.decode() for t in part["ptp_timestamp"][:]] == ["1", "4", "5", "9"]
        assert part["timestamp"][0].decode() == "2024-01-01T00:00:01.000Z"
        assert recording["segment_0/frames/timestamp"][3].decode() == "2024-01-01T00:00:09.000Z"
    assert [status for *_, parts in frames_of(path) for *_, status in parts] == ["Master"] * 4


def test_a_full_disk_ends_the_recording_with_one_error_line(folder):
    path = folder / "full.h5"

    def small_disk():  # files of the process end at 8 MiB: about ten frames of 768 KiB
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))

    # In process: the helper's shared memory would meet the same limit.
    run = subprocess.run([TOOL, "--in-process", "record", "simcam", "sim-0", "-n", "40", "-o",
                          str(path), "--json", "--flush", "0", "-s", "width=1024",
                          "-s", "height=768", "-s", "frame_rate=1000"],
                         capture_output=True, text=True, timeout=60, check=False,
                         preexec_fn=small_disk)
    assert run.returncode == 1, run.stderr
    errors = [line for line in run.stderr.splitlines() if line.startswith("ostrel: error:")]
    assert len(errors) == 1 and "File too large" in errors[0], run.stderr
    account = json.loads(run.stdout)
    assert account["write_failures"] == 1
    assert 0 < account["written"] < account["acquired"]
    assert account["acquired"] == account["written"] + account["dropped"] + account["not_written"]
    # Readable as a killed file is (its last flush), with every frame written.
    with h5py.File(path, "r", libver="latest", swmr=True) as recording:
        assert len(recording["segment_0/frames/number"]) == account["written"]
