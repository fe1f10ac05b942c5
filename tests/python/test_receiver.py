"""ostrel.Receiver against `ostrel stream`, and against a hand-made sender for lost frames and bad
messages; a received image saved as `ostrel receive --save` saves it; the receiver's argument and
connection errors."""

import json
import subprocess
import zlib

import numpy as np
import pytest
import zmq

import ostrel
from conftest import TOOL, free_port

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
