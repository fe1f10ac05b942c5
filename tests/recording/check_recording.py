"""Reads a recording file with plain h5py and compares it with what the test recorded.

Usage: check_recording.py FILE EXPECT.json

EXPECT.json: {"closed": bool, "prefix": bool, "gaps": [[first, last], ...],
"segments": [{"parts": [{"name", "label", "format", "width", "height", "size", "layout",
"dtype", "shape"}], "frames": [{"number", "timestamp", "metadata", "parts": [{"sequence",
"id", "timestamp", "ptp_timestamp", "ptp_status"}]}]}], "account": {attribute: value}}.
Frames without "metadata" are compared by number, sequence and pixels only. A frame's part i holds pixel(number, i, j) at byte j (the test's pattern). With "prefix", the
file may hold fewer frames (a killed or failed recording): at least one, and prints their count.
Exits 1 naming the first difference.
"""
import json
import sys

import h5py
import numpy


def pattern(number, part, size):
    j = numpy.arange(size, dtype=numpy.uint64)
    return ((number * 131 + part * 17 + j * 7) % 251).astype(numpy.uint8).tobytes()


def same(what, got, want):
    if got != want:
        sys.exit(f"{what}: {got!r}, expected {want!r}")


def check_part(group, index, part, frames, count):
    same(f"{group.name} index", int(group.attrs["index"]), index)
    for key in ("label", "width", "height"):
        same(f"{group.name} {key}", group.attrs[key], part[key])
    same(f"{group.name} pixel_format", group.attrs["pixel_format"], part["format"])
    same(f"{group.name} frame_bytes", int(group.attrs["frame_bytes"]), part["size"])
    same(f"{group.name} layout", group.attrs["layout"], part["layout"])
    pixels = group["pixels"]
    same(f"{group.name} pixels dtype", pixels.dtype.str, numpy.dtype(part["dtype"]).str)
    same(f"{group.name} pixels shape", list(pixels.shape), [count] + part["shape"])
    for row, frame in enumerate(frames[:count]):
        same(f"{group.name} pixels of {frame['number']}", pixels[row].tobytes(),
             pattern(frame["number"], index, part["size"]))
        fields = frame["parts"][index]
        same(f"{group.name} sequence", int(group["sequence"][row]), fields["sequence"])
        for key in (k for k in ("id", "timestamp", "ptp_timestamp", "ptp_status") if k in fields):
            same(f"{group.name} {key}", group[key][row].decode(), fields[key])


def check_segment(segment, index, first, expected, prefix):
    same(f"{segment.name} index", int(segment.attrs["index"]), index)
    same(f"{segment.name} first_frame", int(segment.attrs["first_frame"]), first)
    same(f"{segment.name} part_count", int(segment.attrs["part_count"]), len(expected["parts"]))
    frames = expected["frames"]
    count = len(segment["frames/number"])
    if not prefix or count > len(frames):
        same(f"{segment.name} frames", count, len(frames))
    metadata = segment["metadata"][:]
    for row, frame in enumerate(frames[:count]):
        same(f"{segment.name} number", int(segment["frames/number"][row]), frame["number"])
        if "metadata" not in frame:  # a child's frames: their times are not known
            continue
        same(f"{segment.name} timestamp", segment["frames/timestamp"][row].decode(),
             frame["timestamp"])
        offset = int(segment["frames/metadata_offset"][row])
        size = int(segment["frames/metadata_size"][row])
        same(f"{segment.name} metadata of {frame['number']}",
             metadata[offset:offset + size].tobytes().decode(), frame["metadata"])
    for part_index, part in enumerate(expected["parts"]):
        group = segment[part["name"]]
        same(f"{segment.name} part_{part_index}", segment[f"part_{part_index}"], group)
        check_part(group, part_index, part, frames, count)
    return count


def main():
    path, expect_path = sys.argv[1], sys.argv[2]
    with open(expect_path, encoding="utf-8") as file:
        expect = json.load(file)
    prefix = expect.get("prefix", False)
    with h5py.File(path, "r", libver="latest", swmr=not expect["closed"]) as recording:
        same("ostrel_recording", int(recording.attrs["ostrel_recording"]), 1)
        same("stop_time present", "stop_time" in recording.attrs, expect["closed"])
        for key, value in expect.get("account", {}).items():
            same(key, recording.attrs[key], value)
        same("gaps", recording["gaps"][:].tolist(), expect.get("gaps", []))
        total = 0
        for index, segment in enumerate(expect["segments"]):
            name = f"segment_{index}"
            if prefix and name not in recording:
                break
            total += check_segment(recording[name], index, total, segment, prefix)
        same("segments", sorted(k for k in recording if k.startswith("segment_")),
             sorted(f"segment_{i}" for i in range(len(expect["segments"])))
             if not prefix else sorted(k for k in recording if k.startswith("segment_")))
        if prefix and total == 0:
            sys.exit("no frame in the file")
    print(total)


main()
