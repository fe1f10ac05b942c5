"""ostrel.Receiver against `ostrel stream`, and against a hand-made sender for lost frames and bad
messages; a received image saved as `ostrel receive --save` saves it; the receiver's argument and
connection errors; the policy "latest"; over shared memory, arrays that are views of the sender's
memory and give each image back when they go, and the sender's end."""

import gc
import json
import os
import subprocess
import time
import zlib

import numpy as np
import pytest
import zmq

import ostrel
from conftest import TOOL, free_port, mapping_of

WIDTH, HEIGHT = 64, 48


def test_receives_a_stream_with_arrays_and_checks(stream):
    endpoint = stream(12, "parts=4", f"width={WIDTH}", f"height={HEIGHT}", "frame_rate=200")
    receiver = ostrel.Receiver(endpoint, count=12, timeout=20)
    images = list(receiver)
    assert len(images) == 12
    assert [image.parts[0].sequence for image in images] == list(range(1, 13))
    for image in images:
        assert [p.label for p in image.parts] == ["intensity", "depth", "confidence", "normal"]
        assert {p.camera_id for p in image.parts} == {"sim-0"}
        assert image.parts[3].array.shape == (HEIGHT, WIDTH, 3)
        assert image.parts[1].array.dtype == np.dtype("<u2")
        assert not image.parts[1].array.flags.writeable
        for part in image.parts:
            assert zlib.crc32(part.array.tobytes()) == part.metadata["crc32"]
        assert image.custom_fields["serial_number"] == "SIM-0000"
    stats = receiver.stats
    assert (stats.images, stats.missing, stats.bad_messages) == (12, 0, 0)
    assert stats.bytes > 12 * 4 * WIDTH * HEIGHT


def message(sequence, source="cam-1_main", frames=1, body=b"\x07" * 16):
    """A valid 4 x 4 Mono8 message of `sequence`, or one with a wrong frame count."""
    detail = {"id": f"{source}_2024-01-01T00:00:00.000Z", "seq": sequence, "width": 4,
              "height": 4, "format": "Mono8", "timestamp": "2024-01-01T00:00:00.000Z",
              "metadata": json.dumps({"crc32": zlib.crc32(body)})}
    document = {"version": "1", "count": 1, "detail": [detail]}
    return [json.dumps(document).encode()] + [body] * frames


def labelled_message(sequence):
    """A valid message of camera cam-1 with a Mono8 part "left" (a PNG file) and a part
    "right" in a format the SDK does not know (its bytes exactly, a .raw file)."""
    timestamp = "2024-01-01T00:00:00.000Z"
    parts = [("left", "Mono8", 4, 4, bytes(range(16))),
             ("right", "Vendor16", 3, 2, b"\x01\x02" * 6)]
    details = [{"id": f"cam-1_{label}_{timestamp}", "seq": sequence, "width": width,
                "height": height, "format": pixel_format, "timestamp": timestamp,
                "metadata": json.dumps({"crc32": zlib.crc32(body)})}
               for label, pixel_format, width, height, body in parts]
    document = {"version": "1", "count": len(parts), "detail": details}
    return [json.dumps(document).encode()] + [body for *_, body in parts]


def sent_to(receive, frames):
    """Sends `frames` from a PUSH socket of its own to what receive(endpoint) connects; returns
    what receive returned once it is done with it."""
    sender = zmq.Context.instance().socket(zmq.PUSH)
    sender.setsockopt(zmq.SNDTIMEO, 20000)  # a receiver that never connects fails the test
    try:
        return receive(f"tcp://127.0.0.1:{sender.bind_to_random_port('tcp://127.0.0.1')}",
                       lambda: sender.send_multipart(frames))
    finally:
        sender.close(linger=0)


def test_a_received_image_is_saved_as_receive_save_saves_it(tmp_path):
    frames = labelled_message(5)

    def by_tool(endpoint, send):
        tool = subprocess.Popen([TOOL, "receive", "--endpoint", endpoint, "-n", "1", "-t", "20",
                                 "--save", str(tmp_path / "tool")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            send()
            assert tool.wait(timeout=30) == 0, tool.stderr.read()
        finally:
            tool.kill()
            tool.wait()
            tool.stderr.close()

    def by_python(endpoint, send):
        receiver = ostrel.Receiver(endpoint, count=1, timeout=20)
        send()
        image, = receiver
        return image

    sent_to(by_tool, frames)
    image = sent_to(by_python, frames)
    written = image.save(tmp_path / "python")
    assert [path.name for path in written] == [
        "cam-1-000005-0-left.png", "cam-1-000005-1-right.raw", "cam-1-000005.json"]
    saved = sorted((tmp_path / "tool").iterdir())
    assert sorted(path.name for path in written) == [path.name for path in saved]
    for path in saved:
        assert (tmp_path / "python" / path.name).read_bytes() == path.read_bytes(), path.name
    with pytest.raises(OSError, match="exists already"):
        image.save(tmp_path / "python")
    assert image.save(tmp_path / "python", force=True) == written


def test_lost_frames_and_bad_messages_are_counted():
    context = zmq.Context.instance()
    sender = context.socket(zmq.PUSH)
    port = sender.bind_to_random_port("tcp://127.0.0.1")
    try:
        receiver = ostrel.Receiver(f"tcp://127.0.0.1:{port}", count=4, timeout=10)
        for frames in (message(1), message(4), message(5, frames=2), [b"not json", b"x"],
                       message(5), message(6, body=b"\x08" * 15)):
            sender.send_multipart(frames)
        sender.send_multipart(message(9))
        images = list(receiver)
    finally:
        sender.close(linger=0)
    assert [image.parts[0].sequence for image in images] == [1, 4, 5, 9]
    assert [image.missing for image in images] == [0, 2, 0, 3]
    assert images[0].parts[0].label == "main" and images[0].parts[0].camera_id == "cam-1"
    assert images[0].parts[0].array.shape == (4, 4)
    stats = receiver.stats
    assert (stats.images, stats.missing, stats.bad_messages) == (4, 5, 3)
    assert "bytes" in receiver.last_error  # the last bad one: a part one byte short


def test_receive_times_out_with_none_and_iteration_with_an_error():
    receiver = ostrel.Receiver(f"tcp://127.0.0.1:{free_port()}", count=1, timeout=0.05)
    assert receiver.receive() is None
    assert receiver.receive(timeout=0) is None
    with pytest.raises(ostrel.ReceiveError, match="no image"):
        next(iter(receiver))


def test_bound_receiver_reports_its_port():
    with ostrel.Receiver("tcp://127.0.0.1:*", bind=True) as receiver:
        assert receiver.endpoint.startswith("tcp://127.0.0.1:")
        assert not receiver.endpoint.endswith("*")
    with pytest.raises(ostrel.ReceiveError, match="closed"):
        receiver.receive()


@pytest.mark.parametrize("arguments, error", [
    (("",), ValueError),
    (("tcp://127.0.0.1:1", -1), ValueError),
    (("tcp://127.0.0.1:1", 1.5), TypeError),
    (("tcp://127.0.0.1:1", 1, -2.0), ValueError),
    (("tcp://no port here",), ostrel.ReceiveError),
    (("bogus://x",), ostrel.ReceiveError),
])
def test_receiver_argument_errors(arguments, error):
    with pytest.raises(error):
        ostrel.Receiver(*arguments)


def test_receiver_option_errors():
    with pytest.raises(ValueError):
        ostrel.Receiver("tcp://127.0.0.1:1", hwm=0)
    with pytest.raises(ValueError):
        ostrel.Receiver("tcp://127.0.0.1:1", max_frame_bytes=-1)
    with pytest.raises(TypeError):
        ostrel.Receiver("tcp://127.0.0.1:1", hwm="four")
    with pytest.raises(ValueError, match='"lossless" or "latest", not "newest"'):
        ostrel.Receiver("tcp://127.0.0.1:1", policy="newest")


def test_latest_takes_the_newest_queued_image_and_counts_the_others():
    sender = zmq.Context.instance().socket(zmq.PUSH)
    port = sender.bind_to_random_port("tcp://127.0.0.1")
    try:
        receiver = ostrel.Receiver(f"tcp://127.0.0.1:{port}", hwm=16, policy="latest")
        for sequence in range(1, 6):
            sender.send_multipart(message(sequence))
        time.sleep(0.5)  # all five are in the receiver's queue
        image = receiver.receive(timeout=10)
        sender.send_multipart(message(6))
        later = receiver.receive(timeout=10)
    finally:
        sender.close(linger=0)
    assert (image.parts[0].sequence, later.parts[0].sequence) == (5, 6)
    stats = receiver.stats
    assert (stats.images, stats.skipped, stats.dropped) == (2, 4, 0)


# --- over shared memory ------------------------------------------------------------------------

CARRIER_SENDER = os.environ.get("OSTREL_TEST_CARRIER_SENDER")
SIMCAM = os.environ.get("OSTREL_TEST_SIMCAM")
SMALL = ("width=64", "height=48", "frame_rate=1000")


class CarrierSender:
    """ostrel_test_carrier_sender streaming `count` images of simcam's sim-0 to `endpoint` once a
    receiver is there; tells the sender's counts and ends its stream on request."""

    def __init__(self, endpoint, count, *settings):
        self.process = subprocess.Popen(
            [CARRIER_SENDER, SIMCAM, "sim-0", endpoint, str(count), *SMALL, *settings],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not self.line().startswith("listening"):
            error = self.process.communicate(timeout=20)[1]
            if "not built in" in error:
                pytest.skip("the shared-memory carrier is not built in")
            pytest.fail(f"the sender did not start: {error}")

    def line(self):
        return self.process.stdout.readline().strip()

    def stats(self):
        """in-flight, copied-parts and sent as a dict."""
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        words = self.line().split()
        return dict(zip(words[::2], map(int, words[1::2])))

    def end(self):
        """Closes the sender (its receivers see the end of the stream); its exit status."""
        self.process.stdin.write("end\n")
        self.process.stdin.flush()
        return self.process.wait(timeout=20)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


@pytest.fixture
def shm_sender(tmp_path):
    """Starts a CarrierSender on shm://<tmp_path>/cam.sock with the given count and settings;
    returns it, its endpoint as .endpoint. Killed afterwards if still running."""
    if not CARRIER_SENDER or not SIMCAM:
        pytest.skip("OSTREL_TEST_CARRIER_SENDER or OSTREL_TEST_SIMCAM is not set")
    senders = []

    def start(count, *settings):
        endpoint = f"shm://{tmp_path / 'cam.sock'}"
        senders.append(CarrierSender(endpoint, count, *settings))
        senders[-1].endpoint = endpoint
        return senders[-1]

    yield start
    for sender in senders:
        sender.kill()


def in_flight_becomes(sender, expected):
    """Whether the sender's in-flight count reaches `expected` within 10 s (a release travels
    back over its socket)."""
    deadline = time.monotonic() + 10
    while sender.stats()["in-flight"] != expected:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_shm_arrays_are_read_only_views_of_the_mapping_and_give_the_image_back(shm_sender):
    sender = shm_sender(3, "parts=2")
    receiver = ostrel.Receiver(sender.endpoint, count=3, timeout=20)
    images = list(receiver)
    assert sender.line() == "sent 3"
    assert [image.parts[0].sequence for image in images] == [1, 2, 3]
    arrays = [part.array for image in images for part in image.parts]
    crcs = [part.metadata["crc32"] for image in images for part in image.parts]
    for array, crc in zip(arrays, crcs):
        assert zlib.crc32(array.tobytes()) == crc
        # Not copied: the array's first byte is in the sender's segment, mapped here.
        assert "memfd:" in mapping_of(array)
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 1
    assert in_flight_becomes(sender, 3)
    # One array alone keeps its image from the sender; the others go back with their arrays.
    kept = arrays[0]
    del images, arrays, array
    gc.collect()
    assert in_flight_becomes(sender, 1)
    assert zlib.crc32(kept.tobytes()) == crcs[0]
    del kept
    gc.collect()
    assert in_flight_becomes(sender, 0)
    # simcam's parts were in the sender's shared memory from the start: none was copied.
    assert sender.stats()["copied-parts"] == 0
    assert sender.end() == 0


def test_shm_sender_ending_raises_stream_ended_once_its_images_are_taken(shm_sender):
    sender = shm_sender(2)
    receiver = ostrel.Receiver(sender.endpoint, timeout=20)
    first = receiver.receive()
    assert sender.line() == "sent 2"
    assert sender.end() == 0
    # What the sender had sent is still taken; then its end is an error of its own kind.
    assert receiver.receive().parts[0].sequence == first.parts[0].sequence + 1
    with pytest.raises(ostrel.StreamEndedError) as ended:
        receiver.receive()
    assert isinstance(ended.value, ostrel.ReceiveError)
    assert first.parts[0].array.sum() >= 0  # its mapping outlives the sender


def test_shm_latest_gets_the_newest_image_and_the_sender_counts_the_skipped(shm_sender):
    sender = shm_sender(5)
    receiver = ostrel.Receiver(sender.endpoint, timeout=20, policy="latest")
    assert sender.line() == "sent 5"  # all five before this receiver takes one
    assert receiver.receive().parts[0].sequence == 5
    stats = receiver.stats
    assert (stats.images, stats.skipped, stats.dropped) == (1, 4, 0)
