"""Grabbed images: arrays of each kind of pixel format, checked against the CRC-32 the camera
sends and against the files `ostrel grab` writes; image.save() writing those files; views without
a copy; lifetimes."""

import gc
import pathlib
import re
import struct
import zlib

import numpy as np
import pytest

import ostrel
from conftest import run_tool

WIDTH, HEIGHT = 64, 48


def crc_of(array):
    return zlib.crc32(np.ascontiguousarray(array).view(np.uint8).tobytes()) & 0xFFFFFFFF


@pytest.mark.parametrize("pixel_format, shape, dtype", [
    ("Mono8", (HEIGHT, WIDTH), np.uint8),
    ("Mono16", (HEIGHT, WIDTH), np.dtype("<u2")),
    ("Mono12", (HEIGHT, WIDTH), np.dtype("<u2")),
    ("RGB8", (HEIGHT, WIDTH, 3), np.uint8),
    ("BGRa8", (HEIGHT, WIDTH, 4), np.uint8),
    ("YUV422_8", (HEIGHT, WIDTH, 2), np.uint8),
    # No NumPy shape: the raw bytes.
    ("Mono12p", (WIDTH * HEIGHT * 12 // 8,), np.uint8),
    ("BayerRG8", (WIDTH * HEIGHT,), np.uint8),
    ("BayerRG12", (WIDTH * HEIGHT * 2,), np.uint8),
])
def test_part_arrays_have_the_format_shape_and_crc(camera, pixel_format, shape, dtype):
    camera.set(width=WIDTH, height=HEIGHT, pixel_format=pixel_format)
    part = camera.grab().parts[0]
    assert (part.pixel_format, part.width, part.height) == (pixel_format, WIDTH, HEIGHT)
    array = part.array
    assert (array.shape, array.dtype) == (shape, dtype)
    assert array.nbytes == part.nbytes
    assert crc_of(array) == part.metadata["crc32"]


def test_multi_part_image_and_its_metadata(camera):
    camera.set(width=WIDTH, height=HEIGHT, parts=4)
    image = camera.grab()
    assert len(image) == 4
    parts = image.parts
    assert [p.label for p in parts] == ["intensity", "depth", "confidence", "normal"]
    assert [p.array.shape for p in parts] == [(HEIGHT, WIDTH), (HEIGHT, WIDTH),
                                              (HEIGHT, WIDTH), (HEIGHT, WIDTH, 3)]
    assert [p.array.dtype for p in parts] == [np.uint8, np.dtype("<u2"), np.uint8, np.uint8]
    assert {p.camera_id for p in parts} == {"sim-0"}
    assert len({p.sequence for p in parts}) == 1
    assert parts[1].metadata["unit"] == "mm"
    for part in parts:
        assert crc_of(part.array) == part.metadata["crc32"]
        assert part.id.startswith(f"sim-0_{part.label}_")
    assert image.metadata["count"] == 4
    assert [d["format"] for d in image.metadata["detail"]] == [p.pixel_format for p in parts]
    assert image.custom_fields["serial_number"] == "SIM-0000"
    assert image.custom_fields["simulated"] is True
    assert image.missing == 0
    assert '"count":4' in image.json.replace(" ", "")


# --- the same pixels as `ostrel grab` writes ----------------------------------------------------

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def read_png(path):
    """The samples of an 8- or 16-bit grey or RGB PNG as (height, width[, 3]) array."""
    data = path.read_bytes()
    position, chunks = 8, []
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunks.append((kind, data[position + 8:position + 8 + length]))
        position += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    channels = {0: 1, 2: 3}[colour]
    step = channels * depth // 8
    stride = width * step
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = row[x - step] if x >= step else 0
            up, corner = previous[x], previous[x - step] if x >= step else 0
            row[x] = (row[x] + (0, left, up, (left + up) // 2, paeth(left, up, corner))[kind]) & 0xFF
        rows.append(bytes(row))
        previous = row
    pixels = np.frombuffer(b"".join(rows), dtype=">u2" if depth == 16 else np.uint8)
    return pixels.reshape((height, width, channels) if channels > 1 else (height, width))


@pytest.mark.parametrize("pixel_format", ["Mono8", "Mono16", "RGB8", "Mono12p"])
def test_pixels_equal_what_the_tool_saves(plugin, tmp_path, pixel_format):
    settings = [f"width={WIDTH}", f"height={HEIGHT}", f"pixel_format={pixel_format}", "parts=4"]
    done = run_tool("grab", "simcam", "sim-1", "-o", str(tmp_path),
                    *[a for s in settings for a in ("--set", s)])
    assert done.returncode == 0, done.stderr
    cam = plugin.camera("sim-1")  # a fresh camera: its first frame is the tool's first
    with cam:
        cam.set(dict(s.split("=") for s in settings) | {"width": WIDTH, "height": HEIGHT,
                                                        "parts": 4})
        image = cam.grab()
    for part in image.parts:
        files = sorted(pathlib.Path(tmp_path).glob(f"*-{part.index}-{part.label}.*"))
        assert len(files) == 1, files
        if files[0].suffix == ".raw":
            assert files[0].read_bytes() == part.array.tobytes()
        else:
            assert np.array_equal(read_png(files[0]), part.array), part.label
    # image.save() writes the same files under the same names; only the JSON's time stamps differ.
    saved = {path.name: path for path in image.save(tmp_path / "saved")}
    grabbed = {path.name: path for path in tmp_path.iterdir() if path.is_file()}
    assert saved.keys() == grabbed.keys()
    for name, path in saved.items():
        if not name.endswith(".json"):
            assert path.read_bytes() == grabbed[name].read_bytes(), name


# --- image.save ---------------------------------------------------------------------------------

@pytest.mark.parametrize("pixel_format", ["Mono8", "Mono16", "BGR8", "Mono12", "Mono12p"])
def test_save_writes_every_part_and_the_metadata_into_a_new_folder(camera, tmp_path, pixel_format):
    camera.set(width=WIDTH, height=HEIGHT, pixel_format=pixel_format, parts=4)
    image = camera.grab()
    folder = tmp_path / "new" / "folder"  # made, with its parents
    written = image.save(folder)
    frame = f"sim-0-{image.parts[0].sequence:06}"
    suffixes = [".raw" if p.pixel_format == "Mono12p" else ".png" for p in image.parts]
    assert written == [folder / f"{frame}-{p.index}-{p.label}{suffix}"
                       for p, suffix in zip(image.parts, suffixes)] + [folder / f"{frame}.json"]
    assert all(isinstance(path, pathlib.Path) for path in written)
    assert sorted(folder.iterdir()) == sorted(written)  # no temporary left behind
    for part, path in zip(image.parts, written):
        if path.suffix == ".raw":
            assert path.read_bytes() == part.array.tobytes()
        else:  # PNG stores red first
            expected = part.array[..., ::-1] if part.pixel_format == "BGR8" else part.array
            assert np.array_equal(read_png(path), expected), part.label
    assert written[-1].read_text() == image.json


def test_save_refuses_an_existing_file_unless_forced(camera, tmp_path):
    camera.set(width=WIDTH, height=HEIGHT, parts=2)
    image = camera.grab()
    taken = tmp_path / f"sim-0-{image.parts[0].sequence:06}-1-depth.png"
    taken.write_bytes(b"earlier")
    with pytest.raises(OSError, match=re.escape(f"'{taken}': the file exists already")):
        image.save(tmp_path)
    # Untouched, and the part written before it is gone again: all files of an image or none.
    assert taken.read_bytes() == b"earlier"
    assert list(tmp_path.iterdir()) == [taken]
    written = image.save(str(tmp_path), force=True)
    assert len(written) == 3 and taken in written
    assert np.array_equal(read_png(taken), image.parts[1].array)


@pytest.mark.parametrize("folder_of, error, text", [
    (lambda tmp: tmp / "file", OSError, "cannot use output folder"),  # a file, not a folder
    (lambda tmp: tmp / "file" / "below", OSError, "cannot use output folder '.*below'"),
    (lambda tmp: 42, TypeError, ""),
])
def test_save_failures(camera, tmp_path, folder_of, error, text):
    (tmp_path / "file").write_bytes(b"")
    image = camera.grab()
    with pytest.raises(error, match=text):
        image.save(folder_of(tmp_path))
    assert [path.name for path in tmp_path.iterdir()] == ["file"]


# --- no copies, lifetimes -----------------------------------------------------------------------

def test_arrays_are_read_only_views_of_the_image_bytes(camera):
    part = camera.grab().parts[0]
    first, second = part.array, part.array
    assert np.shares_memory(first, second)
    assert not first.flags.owndata and first.base is not None
    # The bytes are the camera's buffer: neither the view nor a slice of it writes there, nor
    # can either be made writable; a copy is the caller's own.
    before = second[0, 0]
    for view in (first, first[1:, 1:]):
        assert not view.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            view[0, 0] = before + 1
        with pytest.raises(ValueError):
            view.flags.writeable = True
    assert second[0, 0] == before
    copy = first.copy()
    copy[0, 0] = before + 1
    assert copy[0, 0] == before + 1 and second[0, 0] == before
    # Each part is its own buffer.
    camera.set(parts=2)
    parts = camera.grab().parts
    assert not np.shares_memory(parts[0].array, parts[1].array)


def test_arrays_outlive_camera_plugin_and_image():
    cam = ostrel.load("simcam").camera("sim-0")
    with cam:
        cam.set(parts=4, width=WIDTH, height=HEIGHT)
        image = cam.grab()
    arrays = [part.array for part in image.parts]
    expected = [part.metadata["crc32"] for part in image.parts]
    del cam, image
    gc.collect()
    # The plug-in's buffers are still held, and the plug-in loaded, by the arrays alone.
    assert [crc_of(array) for array in arrays] == expected
    views = [array[1:, 1:] for array in arrays]
    del arrays
    gc.collect()
    assert all(view.sum() >= 0 for view in views)


def test_an_image_from_a_camera_grabbing_again_keeps_its_bytes(camera):
    camera.set(test_pattern="MovingBar", width=WIDTH, height=HEIGHT)
    first = camera.grab().parts[0]
    kept = first.array.copy()
    later = [camera.grab() for _ in range(20)]  # the pool must not hand the buffer out again
    assert np.array_equal(first.array, kept)
    assert all(not np.shares_memory(first.array, image.parts[0].array) for image in later)
