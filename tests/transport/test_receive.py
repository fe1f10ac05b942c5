#!/usr/bin/python3
"""examples/python/receive.py: its message check against the table of messages that the C++
check is tested against too (message_cases.txt).

Run by CTest with the system interpreter; on its own:

    /usr/bin/python3 tests/transport/test_receive.py -v
"""

import importlib.util
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
RECEIVER = HERE.parent.parent / "examples" / "python" / "receive.py"
CASES = HERE / "message_cases.txt"


def load_receiver():
    spec = importlib.util.spec_from_file_location("receive", RECEIVER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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


if __name__ == "__main__":
    unittest.main()
