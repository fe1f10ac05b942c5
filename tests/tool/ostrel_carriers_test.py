#!/usr/bin/python3
"""`ostrel stream` on several endpoints at once and on the shared-memory carrier (shm://), with
`ostrel receive`, `record` and `view` as its consumers, as a user runs them: every image accounted
for in the stream's summary (per endpoint, per consumer) and in each consumer's; byte-exact copies
on every carrier; consumers that are killed, stalled or late; the exit code of a stream whose
lossless consumer lost images; the consumers' end when their sender ends.

Sockets live in each test's own temporary folder, TCP endpoints on free loopback ports. The
shm:// cases are skipped while the tool says the shared-memory carrier is not built in.

Run by CTest (ostrel_carriers_*) with OSTREL_TEST_TOOL and OSTREL_PLUGIN_PATH, or by hand:

    OSTREL_TEST_TOOL=build/release/bin/ostrel OSTREL_PLUGIN_PATH=build/release/plugins \\
    /usr/bin/python3 -m pytest -q tests/tool/ostrel_carriers_test.py
"""

import grp
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

TOOL = os.environ.get("OSTREL_TEST_TOOL", "ostrel")
os.environ.setdefault("OSTREL_TOOL", TOOL)  # for viewtools
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "view"))
import viewtools  # noqa: E402

SMALL = ["-s", "width=64", "-s", "height=48", "-s", "parts=2"]


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="ostrel-carriers-test-") as path:
        yield pathlib.Path(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def shm_built_in():
    with tempfile.TemporaryDirectory(prefix="ostrel-carriers-probe-") as path:
        probe = subprocess.run([TOOL, "receive", "-e", f"shm://{path}/none.sock", "-d", "0.1"],
                               capture_output=True, text=True, timeout=30, check=False)
    return "not built in" not in probe.stderr


needs_shm = pytest.mark.skipif(not shm_built_in(),
                               reason="the tool's shared-memory carrier is not built in")


def endpoint_of(kind, folder, name):
    return f"shm://{folder}/{name}.sock" if kind == "shm" else f"tcp://127.0.0.1:{free_port()}"


def start(*arguments):
    return subprocess.Popen([TOOL, *map(str, arguments)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process, timeout=30):
    """(exit code, standard output, standard error) of a process started with start()."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError(f"{process.args} overran: {err}")
    return process.returncode, out, err


def summary_of(out):
    """The JSON summary: the last line of standard output."""
    return json.loads(out.strip().splitlines()[-1])


def await_line(process, pattern, seconds=10):
    """Reads standard error until a line matches; returns the match."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        line = process.stderr.readline()
        found = re.search(pattern, line)
        if found:
            return found
        if not line and process.poll() is not None:
            break
    process.kill()
    raise AssertionError(f"no line {pattern!r} from {process.args}")


def await_socket(path, seconds=10):
    end = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < end, f"no socket {path}"
        time.sleep(0.02)


def sender_end_lines(stderr, endpoint):
    """The lines of a consumer saying that its sender ended ("ended the stream: ..."), or went
    away when its end raced with the closing of its socket."""
    return len([line for line in stderr.splitlines()
                if line.startswith(f"ostrel: note: the sender at {endpoint} ")])


def files_of(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


@pytest.mark.parametrize("kinds", [pytest.param(("tcp", "tcp"), id="tcp-tcp"),
                                   pytest.param(("shm", "tcp"), id="shm-tcp", marks=needs_shm)])
def test_stream_to_two_endpoints_at_once(folder, kinds):
    """Each image reaches a receiver on each endpoint with the same bytes, and both summaries
    account for every image on every endpoint."""
    endpoints = [endpoint_of(kind, folder, f"e{index}") for index, kind in enumerate(kinds)]
    arguments = ["stream", "simcam", "sim-0", *SMALL, "-n", "20", "--json"]
    for endpoint in endpoints:
        arguments += ["-e", endpoint]
    stream = start(*arguments)
    for endpoint in endpoints:
        await_line(stream, " on " + re.escape(endpoint) + " ")
    receivers = [start("receive", "-e", endpoint, "-n", "20", "-t", "10", "--strict", "--json",
                       "--save", folder / f"saved{index}")
                 for index, endpoint in enumerate(endpoints)]
    results = [finish(receiver) for receiver in receivers]
    code, out, err = finish(stream)
    assert code == 0, err
    summary = summary_of(out)
    assert (summary["images"], summary["sent"], summary["dropped"], summary["undelivered"]) == \
        (20, 20, 0, 0)
    assert [entry["endpoint"] for entry in summary["endpoints"]] == endpoints
    for entry in summary["endpoints"]:
        assert (entry["sent"], entry["dropped"], entry["undelivered"]) == (20, 0, 0), entry
    for receiver_code, receiver_out, receiver_err in results:
        assert receiver_code == 0, receiver_err
        received = summary_of(receiver_out)
        assert (received["images"], received["gaps"], received["bad_messages"],
                received["skipped"], received["dropped_by_sender"]) == (20, 0, 0, 0, 0)
    first, second = files_of(folder / "saved0"), files_of(folder / "saved1")
    assert len(first) == 20 * 3  # two parts and the metadata per image
    assert first == second


@needs_shm
@pytest.mark.parametrize("group, mode", [(None, 0o600), ("own", 0o660)])
def test_socket_mode_by_group(folder, group, mode):
    """The socket is the owner's alone, or with --group (named, as a user types it) also that
    group's."""
    path = folder / "mode.sock"
    arguments = ["stream", "simcam", "sim-0", *SMALL, "-d", "20", "-e", f"shm://{path}"]
    if group:
        arguments += ["--group", grp.getgrgid(os.getgid()).gr_name]
    stream = start(*arguments)
    try:
        await_socket(path)
        status = os.stat(path)
    finally:
        stream.send_signal(signal.SIGINT)
        finish(stream)
    assert (status.st_mode & 0o777, status.st_gid) == (mode, os.getgid())


@needs_shm
@pytest.mark.parametrize("end", ["count reached", "Ctrl-C", "second Ctrl-C"])
def test_socket_is_gone_after_the_stream_ended(folder, end):
    """The socket file goes with the stream whichever way it ends: -n reached, Ctrl-C, or a
    second Ctrl-C while a stalled consumer keeps it lingering (an end at once)."""
    path = folder / "gone.sock"
    count = ["-n", "5"] if end == "count reached" else []
    stream = start("stream", "simcam", "sim-0", *SMALL, *count, "--linger", "20000",
                   "-e", f"shm://{path}")
    await_socket(path)
    consumer = start("receive", "-e", f"shm://{path}")
    try:
        await_line(consumer, "connected to")
        if end != "count reached":
            if end == "second Ctrl-C":
                consumer.send_signal(signal.SIGSTOP)
            stream.send_signal(signal.SIGINT)
            if end == "second Ctrl-C":
                await_line(stream, "stopping")
                stream.send_signal(signal.SIGINT)
        code, _, err = finish(stream)
    finally:
        consumer.send_signal(signal.SIGCONT)
        consumer.kill()
        finish(consumer)
    if end != "Ctrl-C":  # a clean stop's exit code is the stream's own verdict
        assert code == {"count reached": 0, "second Ctrl-C": 130}[end], err
    assert not path.exists()


@needs_shm
def test_three_consumers_one_killed(folder):
    """A lossless recorder, a latest receiver and a receiver killed mid-stream: the recorder
    keeps all 20 frames and ends with the sender, the killed one's images are released, and the
    stream's summary says how each consumer ended."""
    h5py = pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
    endpoint = f"shm://{folder}/three.sock"
    stream = start("stream", "simcam", "sim-0", *SMALL, "-s", "frame_rate=10", "-n", "20",
                   "-e", endpoint, "--json")
    await_socket(folder / "three.sock")
    recorder = start("record", "-e", endpoint, "-o", folder / "all.h5", "--json")
    await_line(recorder, "connected to")
    latest = start("receive", "-e", endpoint, "--policy", "latest", "--json")
    await_line(latest, "connected to")  # the consumers are numbered in this order
    doomed = start("receive", "-e", endpoint)
    await_line(doomed, "connected to")
    time.sleep(0.5)
    doomed.send_signal(signal.SIGKILL)
    finish(doomed)
    code, out, err = finish(stream)
    assert code == 0, err
    consumers = summary_of(out)["endpoints"][0]["consumers"]
    assert [c["pid"] for c in consumers] == [recorder.pid, latest.pid, doomed.pid]
    assert [c["policy"] for c in consumers] == ["lossless", "latest", "lossless"]
    assert consumers[0]["delivered"] == 20
    killed = consumers[2]
    assert not killed["connected"] and killed["ended"], killed
    assert summary_of(out)["endpoints"][0]["undelivered"] == 0

    record_code, record_out, record_err = finish(recorder)
    assert record_code == 0, record_err
    assert sender_end_lines(record_err, endpoint) == 1, record_err
    assert summary_of(record_out)["written"] == 20
    with h5py.File(folder / "all.h5", "r") as recording:
        assert int(recording.attrs["images_written"]) == 20
    latest_code, latest_out, latest_err = finish(latest)
    assert latest_code == 0, latest_err
    assert sender_end_lines(latest_err, endpoint) == 1, latest_err
    received = summary_of(latest_out)
    assert received["images"] + received["skipped"] <= 20
    assert received["skipped"] == consumers[1]["skipped"]


@needs_shm
def test_consumers_end_when_the_sender_dies(folder):
    """A sender killed mid-stream (an in-process plug-in, whose arrays are in shared memory from
    the start) is noticed by every consumer: each ends at once with one line, the recorder with
    its file closed and every image it received written."""
    h5py = pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
    endpoint = f"shm://{folder}/dying.sock"
    stream = start("--in-process", "stream", "simcam", "sim-0", *SMALL, "-s", "frame_rate=20",
                   "-d", "30", "-e", endpoint)
    await_socket(folder / "dying.sock")
    recorder = start("record", "-e", endpoint, "-o", folder / "cut.h5", "--json")
    receiver = start("receive", "-e", endpoint, "--json")
    for consumer in (recorder, receiver):
        await_line(consumer, "connected to")
    time.sleep(1)
    stream.send_signal(signal.SIGKILL)
    finish(stream)
    record_code, record_out, record_err = finish(recorder, timeout=10)
    receive_code, receive_out, receive_err = finish(receiver, timeout=10)
    for code, err in ((record_code, record_err), (receive_code, receive_err)):
        assert code == 0, err
        assert len([line for line in err.splitlines() if f"{endpoint} went away" in line]) == 1
    account = summary_of(record_out)
    assert account["written"] == account["acquired"] > 0, account
    with h5py.File(folder / "cut.h5", "r") as recording:
        assert int(recording.attrs["images_written"]) == account["written"]
    assert summary_of(receive_out)["images"] > 0


@needs_shm
def test_count_waits_for_the_first_consumer(folder):
    """With -n, a stream whose consumer comes a second late still sends it every image."""
    endpoint = f"shm://{folder}/late.sock"
    stream = start("stream", "simcam", "sim-0", *SMALL, "-n", "10", "-e", endpoint, "--json")
    await_socket(folder / "late.sock")
    time.sleep(1)
    receiver = start("receive", "-e", endpoint, "-n", "10", "-t", "10", "--strict", "--json")
    receiver_code, receiver_out, receiver_err = finish(receiver)
    code, out, err = finish(stream)
    assert (code, receiver_code) == (0, 0), err + receiver_err
    assert summary_of(receiver_out)["images"] == 10
    assert summary_of(out)["endpoints"][0]["unheard"] == 0


@needs_shm
@pytest.mark.parametrize("policy, exit_code, lost", [("lossless", 1, "dropped"),
                                                      ("latest", 0, "skipped")])
def test_stalled_consumer(folder, policy, exit_code, lost):
    """A consumer that stops taking images (SIGSTOP) loses them by its policy: dropped for a
    lossless one, a loss that makes the stream's exit code 1, skipped for a latest one, which
    is not."""
    endpoint = f"shm://{folder}/stalled.sock"
    stream = start("stream", "simcam", "sim-0", *SMALL, "-s", "frame_rate=50", "-n", "40",
                   "--drop", "--hwm", "2", "--linger", "200", "-e", endpoint, "--json")
    await_socket(folder / "stalled.sock")
    consumer = start("receive", "-e", endpoint, "--policy", policy)
    await_line(consumer, "connected to")
    consumer.send_signal(signal.SIGSTOP)
    try:
        code, out, err = finish(stream)
    finally:
        consumer.kill()
        finish(consumer)
    assert code == exit_code, err
    account = summary_of(out)["endpoints"][0]["consumers"][0]
    assert account[lost] > 0, account
    assert ("dropped for consumer 1" in err) == (policy == "lossless"), err


@needs_shm
def test_view_shows_a_shm_stream_and_ends_with_it(folder):
    """`ostrel view --endpoint shm://...` shows the stream's images (its /api/stats) and ends,
    with one line saying so, when the stream does."""
    endpoint = f"shm://{folder}/view.sock"
    stream = start("stream", "simcam", "sim-1", *SMALL, "-d", "30", "-e", endpoint)
    await_socket(folder / "view.sock")
    view = viewtools.View("--endpoint", endpoint)
    try:
        stats = view.wait_for(lambda s: s["acquired"] > 2, "frames from the stream")
        assert len(stats["parts"]) == 2
        stream.send_signal(signal.SIGINT)
        finish(stream)
        view.process.wait(timeout=20)
    finally:
        code, _, err = view.stop()
        if stream.poll() is None:
            stream.kill()
            finish(stream)
    assert code == 0, err
    assert sender_end_lines(err, endpoint) == 1, err
