#!/usr/bin/python3
"""examples/python/receive.py: its message check against the table of messages that the C++
check is tested against too (message_cases.txt), and the receiver as a process on loopback TCP
(with python3-zmq).

Run by CTest with the system interpreter; on its own:

    /usr/bin/python3 tests/transport/test_receive.py -v
"""

import importlib.util
import json
import pathlib
import re
import subprocess
import sys
import time
import unittest
import zlib

try:
    import zmq
except ImportError:
    zmq = None

HERE = pathlib.Path(__file__).resolve().parent
RECEIVER = HERE.parent.parent / "examples" / "python" / "receive.py"
CASES = HERE / "message_cases.txt"
PIXEL_FORMATS = HERE.parent.parent / "include" / "Ostrel" / "SDK" / "PixelFormat.h"


def load_receiver():
    location = importlib.util.spec_from_file_location("receive", RECEIVER)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


receive = load_receiver()


class MessageCase:
    def __init__(self, name):
        self.name = name
        self.frames = []
        self.valid = False
        self.error = None
        self.source = None


def decode_bytes(text):
    """BYTES of a line: %HH is a byte, everything else stands for itself (as UTF-8)."""
    out = bytearray()
    raw = text.encode("utf-8")
    i = 0
    while i < len(raw):
        if raw[i] == ord("%"):
            digits = raw[i + 1:i + 3]
            if len(digits) != 2 or not all(chr(d) in "0123456789abcdefABCDEF" for d in digits):
                raise ValueError("a % without two hexadecimal digits")
            out.append(int(digits, 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def apply_line(word, rest, cases):
    current = cases[-1]
    if word == "from":
        earlier = [case for case in cases if case.name == rest]
        if not earlier:
            raise ValueError(f"no earlier case {rest}")
        current.frames = list(earlier[0].frames)
    elif word == "frame":
        current.frames.append(decode_bytes(rest))
    elif word == "more" or word.startswith("more*"):
        times = 1 if word == "more" else int(word[5:])
        current.frames[-1] += decode_bytes(rest) * times
    elif word == "edit":
        index, _, change = rest.partition(" ")
        arrow = change.rfind(" =>")
        if arrow < 0:
            raise ValueError("edit needs F OLD => NEW")
        old = decode_bytes(change[:arrow])
        new = decode_bytes(change[arrow + 4:])
        frame = current.frames[int(index)]
        if old not in frame:
            raise ValueError(f"edit: no {old!r} in frame {index}")
        current.frames[int(index)] = frame.replace(old, new, 1)
    elif word == "drop":
        del current.frames[int(rest)]
    elif word == "accept":
        current.valid = True
    elif word == "refuse":
        current.error = decode_bytes(rest).decode("utf-8")
    elif word == "source":
        current.source = decode_bytes(rest)
    else:
        raise ValueError(f"unknown line: {word}")


def read_cases(path):
    """The cases of the table, in file order (the file's head describes its lines)."""
    cases = []
    with open(path, encoding="utf-8", newline="\n") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            try:
                if word == "case":
                    cases.append(MessageCase(rest))
                elif not cases:
                    raise ValueError("a line before the first case")
                else:
                    apply_line(word, rest, cases)
            except (ValueError, IndexError) as error:
                raise ValueError(f"{path}:{number}: {error}") from None
    return cases


class SharedMessageCases(unittest.TestCase):
    """Both receivers give every message of the table the same verdict."""

    def test_every_case_gets_the_verdict_of_the_table(self):
        cases = read_cases(CASES)
        self.assertGreater(len(cases), 50)
        for case in cases:
            with self.subTest(case.name):
                try:
                    parts = receive.check_message(case.frames)
                except receive.BadMessage as error:
                    self.assertFalse(case.valid, f"refused: {error}")
                    self.assertIn(case.error, str(error))
                    continue
                self.assertTrue(case.valid, f"accepted, expected: {case.error}")
                self.assertEqual(len(parts), len(case.frames) - 1)
                if case.source is not None:
                    self.assertEqual(parts[0]["source"], case.source)


class PixelFormats(unittest.TestCase):
    def test_the_receiver_knows_the_formats_of_the_sdk(self):
        """receive.py's bits per pixel are those of the SDK's table, format for format."""
        rows = re.findall(r'P\{"(\w+)", (\d+),', PIXEL_FORMATS.read_text(encoding="utf-8"))
        self.assertGreater(len(rows), 10, "the rows of PixelFormat.h's table were not found")
        self.assertEqual(receive.BITS_PER_PIXEL, {name: int(bits) for name, bits in rows})


class PrintableText(unittest.TestCase):
    """What a sender wrote is printed so that it cannot act on the terminal."""

    def test_control_characters_are_escaped(self):
        cases = [
            # (what the sender wrote, as printed)
            (b"cam-0_part1", "cam-0_part1"),
            (b"1\x1b[2J", "1\\x1b[2J"),
            (b"a\nb\rc\td", "a\\nb\\rc\\td"),
            (b"\x00\x07\x7f", "\\x00\\x07\\x7f"),
            ("\u009b2J".encode(), "\\x9b2J"),  # C1 CSI, as UTF-8
            (b"\x9b2J", "\\x9b2J"),  # C1 CSI, as a raw byte
            (b"back\\slash", "back\\\\slash"),
            ("K\u00fcche \u6771\u4eac".encode(), "K\u00fcche \u6771\u4eac"),
            (b"latin-1 \xfc", "latin-1 \\xfc"),
            ("\u202eevil".encode(), "\\u202eevil"),  # right-to-left override
            ("\U000e0041".encode(), "\\U000e0041"),  # a tag character
        ]
        for sent, shown in cases:
            with self.subTest(sent=sent):
                self.assertEqual(receive.printable(sent), shown)
                self.assertEqual(receive.printable(receive._decode(sent)), shown)


def image(sequence, width=4, height=3, camera="cam", version="1"):
    """The frames of a valid one-part Mono8 image."""
    data = bytes((sequence * 31 + i * 13) % 256 for i in range(width * height))
    detail = {"format": "Mono8", "height": height, "id": f"{camera}_part0_t{sequence}",
              "metadata": json.dumps({"crc32": zlib.crc32(data)}), "seq": sequence,
              "timestamp": f"t{sequence}", "width": width}
    return [json.dumps({"count": 1, "detail": [detail], "version": version}).encode(), data]


@unittest.skipIf(zmq is None, "needs python3-zmq")
class ReceiverProcess(unittest.TestCase):
    """receive.py receiving from a sender of this test on loopback TCP."""

    def setUp(self):
        self.context = zmq.Context()
        self.sender = self.context.socket(zmq.PUSH)
        self.sender.setsockopt(zmq.LINGER, 0)
        port = self.sender.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = f"tcp://127.0.0.1:{port}"

    def tearDown(self):
        self.sender.close()
        self.context.term()

    def start_receiver(self, *arguments):
        return subprocess.Popen(
            [sys.executable, str(RECEIVER), "--endpoint", self.endpoint, "--timeout", "10",
             *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send(self, frames, timeout_ms):
        self.sender.setsockopt(zmq.SNDTIMEO, timeout_ms)
        try:
            self.sender.send_multipart(frames)
        except zmq.Again:
            pass

    def test_a_frame_above_the_limit_drops_the_connection_and_the_receiver_goes_on(self):
        receiver = self.start_receiver("-n", "2", "--max-frame", "65536")
        self.send(image(1), 10000)
        # Valid but for the size of its one part, the limit plus one byte.
        self.send(image(2, width=65537, height=1), 10000)
        # The images sent before the connection was closed are lost with it: send until the
        # receiver, connected again, has its second image.
        for sequence in range(3, 100):
            if receiver.poll() is not None:
                break
            self.send(image(sequence), 200)
            time.sleep(0.1)
        out, err = receiver.communicate(timeout=30)
        out, err = out.decode(), err.decode()
        self.assertIn("ZeroMQ dropped the connection to " + self.endpoint, err)
        self.assertIn("a frame above --max-frame (65536 bytes)", err)
        self.assertIn(": 2 images", out)
        self.assertIn("bad messages 0; dropped connections 1", out)
        self.assertEqual(receiver.returncode, 1, err)

    def test_the_senders_text_is_printed_escaped(self):
        receiver = self.start_receiver("-n", "4")
        clear_screen = "\x1b[2J\x1b[H"
        for frames in (image(1, camera="cam" + clear_screen), image(2, version="1" + clear_screen),
                       image(4, camera="cam" + clear_screen), image(5, camera="cam\u009b"),
                       image(7, camera="cam\u009b")):
            self.send(frames, 10000)
        out, err = receiver.communicate(timeout=30)
        self.assertIn(b'bad message: "version" is "1\\x1b[2J\\x1b[H", expected "1"', err)
        self.assertIn(b"receive.py: cam\\x1b[2J\\x1b[H_part0: 2 frames lost before frame 4", err)
        self.assertIn(b"receive.py: cam\\x9b_part0: 1 frames lost before frame 7", err)
        self.assertNotIn(b"\x1b", out + err)
        self.assertNotIn("\u009b".encode(), out + err)


if __name__ == "__main__":
    unittest.main()
