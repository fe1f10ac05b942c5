"""ostrel.Recorder: grabbed and received images recorded without a copy and read back with
h5py, the account, an existing file refused or replaced, errors after close, bad arguments."""

import json
import zlib

import pytest

import ostrel
from conftest import free_port  # noqa: F401 (the stream fixture's port)

h5py = pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
pytestmark = pytest.mark.skipif(not hasattr(ostrel, "Recorder"),
                                reason="the package is built without the recorder")


def read_back(path):
    """[(frame number, [part 0's bytes, ...], [label, ...])...] and the root attributes."""
    with h5py.File(path, "r") as recording:
        segment = recording["segment_0"]
        count = int(segment.attrs["part_count"])
        parts = [segment[f"part_{index}"] for index in range(count)]
        frames = [(int(number), [part["pixels"][row].tobytes() for part in parts],
                   [part.attrs["label"] for part in parts])
                  for row, number in enumerate(segment["frames/number"][:])]
        return frames, dict(recording.attrs)


def test_grabbed_images_are_recorded_with_their_bytes(camera, tmp_path):
    assert camera.set(parts=3, width=64, height=48)["parts"].ok
    images = [camera.grab() for _ in range(4)]
    path = tmp_path / "grabbed.h5"
    with ostrel.Recorder(path, plugin="simcam", camera="sim-0", configuration="{}") as recorder:
        assert all(recorder.write(image) for image in images)
        assert recorder.account["acquired"] == 4
    account = recorder.close()  # closed by the with block; the same account again
    assert {key: account[key] for key in ("acquired", "written", "dropped", "not_written")} == {
        "acquired": 4, "written": 4, "dropped": 0, "not_written": 0}
    assert (account["gaps"], account["frames_missing"], account["error"]) == ([], 0, "")
    frames, attributes = read_back(path)
    assert (attributes["plugin"], attributes["camera"], attributes["configuration"]) == (
        "simcam", "sim-0", "{}")
    assert [number for number, *_ in frames] == [image.parts[0].sequence for image in images]
    for (_, stored, labels), image in zip(frames, images):
        assert labels == [part.label for part in image.parts]
        assert stored == [part.array.tobytes() for part in image.parts]
        assert [zlib.crc32(data) for data in stored] == [p.metadata["crc32"] for p in image.parts]


def test_received_images_are_recorded(stream, tmp_path):
    endpoint = stream(5, "parts=2", "width=64", "height=48", "frame_rate=200")
    path = tmp_path / "received.h5"
    recorder = ostrel.Recorder(path, compress="lz4")
    images = list(ostrel.Receiver(endpoint, count=5, timeout=20))
    for image in images:
        assert recorder.write(image)
    assert recorder.close()["written"] == 5
    frames, _ = read_back(path)
    assert [stored for _, stored, _ in frames] == [
        [part.array.tobytes() for part in image.parts] for image in images]
    with h5py.File(path, "r") as recording:
        texts = recording["segment_0/metadata"][:].tobytes()
        assert json.loads(texts[:int(recording["segment_0/frames/metadata_size"][0])]) == \
            images[0].metadata


def test_an_existing_file_is_refused_unless_force(tmp_path):
    path = tmp_path / "kept.h5"
    path.write_bytes(b"keep")
    with pytest.raises(ostrel.RecordError, match="kept.h5"):
        ostrel.Recorder(path)
    assert path.read_bytes() == b"keep"
    ostrel.Recorder(path, force=True).close()
    with h5py.File(path, "r") as recording:
        assert recording.attrs["images_written"] == 0


def test_a_closed_recorder_refuses_images(camera, tmp_path):
    recorder = ostrel.Recorder(tmp_path / "closed.h5")
    recorder.close()
    with pytest.raises(ostrel.RecordError, match="closed"):
        recorder.write(camera.grab())
    with pytest.raises(ostrel.RecordError, match="closed"):
        recorder.abort()
    assert recorder.account["written"] == 0


@pytest.mark.parametrize("arguments", [{"on_full": "wait"}, {"compress": "zip"}, {"queue": 0},
                                       {"flush": -1.0}, {"queue_mib": 2**20 + 1}])
def test_bad_arguments(tmp_path, arguments):
    with pytest.raises(ValueError):
        ostrel.Recorder(tmp_path / "bad.h5", **arguments)
    assert not (tmp_path / "bad.h5").exists()
