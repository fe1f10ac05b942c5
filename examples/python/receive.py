#!/usr/bin/python3
"""Receive images from `ostrel stream` and check every one of them.

Shows that the wire format can be read from any language with ZeroMQ and a JSON parser. Needs
Debian's python3-zmq; everything else is the standard library.

One image is one multipart ZeroMQ message:
  frame 0     the image's metadata document, JSON text: "version" "1", "count" (number of parts),
              "detail" (one object per part: "id", "seq", "timestamp", "width", "height",
              "format" and "metadata", a text holding a JSON object that may carry "crc32")
  frame 1..n  the bytes of part 0..n-1, in part order

Each message is checked as `ostrel receive` checks it, by the rules of the README's section "The
image wire format": frame 0 and each "metadata" are JSON text whose strings are byte strings (not
necessarily UTF-8); the number of buffer frames equals "count"; each buffer's size fits width,
height and the bits per pixel of its format (for the formats the SDK knows; others are not
size-checked); its CRC-32 (zlib) equals the part's "crc32" when present; and the "seq" of detail
0 follows the previous one of the same source without gaps.

A frame larger than --max-frame (default 1 GiB) never reaches the checks: ZeroMQ reads its size
first and drops the sender's connection; the receiver reports that and connects again.

Exits with 0 when N images arrived and every check passed, 1 on any mismatch, a dropped
connection or when the images stopped coming for --timeout seconds, 2 on a usage error.

    /usr/bin/python3 examples/python/receive.py --endpoint tcp://127.0.0.1:5555 -n 10
"""

import argparse
import itertools
import json
import math
import re
import sys
import time
import zlib

# Bits per pixel of the pixel formats the SDK knows (include/Ostrel/SDK/PixelFormat.h, which the
# tests compare this table with). A part of one of them has ceil(width * height * bits / 8)
# bytes: rows are not padded, and a packed format is one stream of bits.
BITS_PER_PIXEL = {name: bits for bits, names in {
    8: "Mono8 BayerRG8 BayerGR8 BayerGB8 BayerBG8 Coord3D_A8 Coord3D_B8 Coord3D_C8 Confidence8",
    10: "Mono10p BayerRG10p BayerGR10p BayerGB10p BayerBG10p",
    12: "Mono10Packed Mono12p Mono12Packed BayerRG12p BayerGR12p BayerGB12p BayerBG12p "
        "BayerRG12Packed BayerGR12Packed BayerGB12Packed BayerBG12Packed",
    16: "Mono10 Mono12 Mono14 Mono16 BayerRG10 BayerGR10 BayerGB10 BayerBG10 BayerRG12 "
        "BayerGR12 BayerGB12 BayerBG12 BayerRG16 BayerGR16 BayerGB16 BayerBG16 YUV422_8 "
        "YCbCr422_8 Coord3D_A16 Coord3D_B16 Coord3D_C16 Coord3D_AC8 Confidence16",
    24: "RGB8 BGR8 Coord3D_ABC8",
    32: "RGBa8 BGRa8 Coord3D_A32f Coord3D_B32f Coord3D_C32f Coord3D_AC16 Confidence32f",
    48: "Coord3D_ABC16",
    64: "Coord3D_AC32f",
    96: "Coord3D_ABC32f",
}.items() for name in names.split()}

# The largest frame accepted unless --max-frame says otherwise (defaultMaxFrameBytes in
# ImageReceiver.h): far above the largest part a camera sends, far below what a receiver can
# afford to allocate for one frame of a sender that lies about it.
DEFAULT_MAX_FRAME = 1 << 30
# How long one blocking wait lasts before the receiver looks at its connection and its timeout.
WAIT_SLICE = 0.1
# The deepest nesting of arrays and objects in a JSON text (maxNestingDepth in WireFormat.h).
MAX_NESTING = 4096
# Python's JSON reader recurses once per level: let it reach the limit.
sys.setrecursionlimit(max(sys.getrecursionlimit(), MAX_NESTING + 1000))


class BadMessage(Exception):
    """A message that does not follow the wire format; the text names the fault, with the
    sender's text in it made printable."""


class _NotJson(ValueError):
    """What Python's JSON reader accepts but JSON text, as the wire format reads it, does not."""


def _refuse_constant(name):
    raise _NotJson(f"{name} is not a JSON number")


_DECODER = json.JSONDecoder(parse_constant=_refuse_constant)
_STRING = re.compile(r'"(?:[^"\\]|\\.)*"', re.DOTALL)
_NOT_A_BRACKET = re.compile(r"[^\[\]{}]+")
_DEPTH = {"[": 1, "{": 1, "]": -1, "}": -1}
# Number tokens that may be beyond the range of a double: 200 digits or more before the point,
# or an exponent of three digits or more. Others cannot be (10^199 * 10^99 is within it).
_LARGE_NUMBER = re.compile(r"(?<![\w.+-])-?(?:\d{200,}(?:\.\d+)?(?:[eE][-+]?\d+)?"
                           r"|\d+(?:\.\d+)?[eE]\+?\d{3,})")
_SURROGATE = re.compile(r"\\u[dD][89a-fA-F]")
_ESCAPE = re.compile(r"\\(?:u([0-9a-fA-F]{4})|.)", re.DOTALL)


def _is_64_bit(value):
    return -2**63 <= value < 2**64


def _nesting(text):
    """The deepest nesting of arrays and objects in text, when it may be beyond MAX_NESTING."""
    if text.count("[") + text.count("{") <= MAX_NESTING:
        return 0
    brackets = _NOT_A_BRACKET.sub("", _STRING.sub("", text))
    return max(itertools.accumulate(map(_DEPTH.__getitem__, brackets)), default=0)


def _check_number_range(text):
    """Every number must fit in a double. Python's float() rounds as the C++ check does, to
    infinity beyond the range; only the tokens that may be that large are read twice."""
    if _LARGE_NUMBER.search(text) is None:
        return
    for token in _LARGE_NUMBER.finditer(_STRING.sub('""', text)):
        if math.isinf(float(token.group())):
            raise _NotJson(f"number beyond the range of a double: {token.group()[:40]}")


def _check_surrogate_escapes(text):
    """Every \\u escape of a UTF-16 surrogate must be the first or second of a pair."""
    if _SURROGATE.search(text) is None:
        return
    high_ends = None  # where the escape of a high surrogate ended
    for escape in _ESCAPE.finditer(text):
        unit = int(escape.group(1), 16) if escape.group(1) else None
        low = unit is not None and 0xDC00 <= unit <= 0xDFFF
        if high_ends is not None:
            if not (low and escape.start() == high_ends):
                break
            high_ends = None
        elif unit is not None and 0xD800 <= unit <= 0xDBFF:
            high_ends = escape.end()
        elif low:
            break
    else:
        if high_ends is None:
            return
    raise _NotJson("lone UTF-16 surrogate in a \\u escape")


def _json(text, what):
    """Reads JSON text (a str from _decode) under the wire format's rules."""
    if _nesting(text) > MAX_NESTING:
        raise BadMessage(f"{what} nests deeper than {MAX_NESTING} levels")
    try:
        _check_surrogate_escapes(text)
        _check_number_range(text)
        return _DECODER.decode(text)
    except json.JSONDecodeError as error:
        offset = len(_bytes(text[:error.pos]))
        raise BadMessage(f"{what} is not JSON text: {error.msg} at byte {offset}") from None
    except ValueError as error:  # _NotJson, or an integer of more digits than Python reads
        raise BadMessage(f"{what} is not JSON text: {error}") from None


def _decode(data):
    """Bytes as a str that turns back into the same bytes: texts are byte strings, not
    necessarily UTF-8, and each byte that is not part of UTF-8 stays itself."""
    return data.decode("utf-8", "surrogateescape")


def _bytes(text):
    return text.encode("utf-8", "surrogateescape")


_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def printable(text):
    """Text from a sender (bytes or a str from _decode), fit to print on a terminal: a control
    character (below 0x20, 0x7F, the C1 range 0x80-0x9F, and every other character that Python
    does not call printable) and each byte that is not part of UTF-8 are escaped as \\xHH (or \\n,
    \\r, \\t, \\uHHHH), and a backslash as \\\\, so that no sender can move the cursor, clear the
    screen or pass an escape off as its text."""
    if isinstance(text, bytes):
        text = _decode(text)
    out = []
    for character in text:
        code = ord(character)
        if character in _ESCAPES:
            out.append(_ESCAPES[character])
        elif character.isprintable():
            out.append(character)
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that is not part of UTF-8, see _decode
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code <= 0xFF:
            out.append(f"\\x{code:02x}")
        else:
            out.append(f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}")
    return "".join(out)


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        # An integer beyond 64 bits is a floating-point number, as in the C++ check.
        return "an integer" if _is_64_bit(value) else "a floating-point number"
    if isinstance(value, float):
        return "a floating-point number"
    if isinstance(value, str):
        return "text"
    return "an array" if isinstance(value, list) else "an object"


def _member(obj, key, where):
    if key not in obj:
        raise BadMessage(f'{where}key "{key}" is missing')
    return obj[key]


def _integer(obj, key, low, high, where=""):
    value = _member(obj, key, where)
    if _kind(value) != "an integer":
        raise BadMessage(f'{where}"{key}" is {_kind(value)}, expected an integer')
    if not low <= value <= high:
        raise BadMessage(f'{where}"{key}" is {value}, outside {low}..{high}')
    return value


def _text(obj, key, where=""):
    value = _member(obj, key, where)
    if not isinstance(value, str):
        raise BadMessage(f'{where}"{key}" is {_kind(value)}, expected text')
    return value


def check_message(frames):
    """Returns one dict per part of a valid message; raises BadMessage otherwise.

    frames: the message's frames as bytes. The texts of a part ("id", "source", "format") are
    bytes, as the sender wrote them.
    """
    if not frames:
        raise BadMessage("empty message (no frames)")
    document = _json(_decode(frames[0]), "frame 0")
    if not isinstance(document, dict):
        raise BadMessage(f"frame 0 is {_kind(document)}, expected a JSON object")
    version = _text(document, "version")
    if version != "1":
        raise BadMessage(f'"version" is "{printable(version)}", expected "1"')
    count = _integer(document, "count", 0, 2**31 - 1)
    details = _member(document, "detail", "")
    if not isinstance(details, list):
        raise BadMessage(f'"detail" is {_kind(details)}, expected an array')
    if len(frames) - 1 != count:
        raise BadMessage(f'wrong frame count: "count" is {count} but the message has '
                         f"{len(frames) - 1} buffer frames")
    if len(details) != count:
        raise BadMessage(f'"count" is {count} but "detail" has {len(details)} entries')
    return [_check_part(detail, index, data)
            for index, (detail, data) in enumerate(zip(details, frames[1:]))]


def _check_part(detail, index, data):
    where = f"part {index}: "
    if not isinstance(detail, dict):
        raise BadMessage(f'{where}the "detail" entry is {_kind(detail)}, expected an object')
    part = {
        "id": _bytes(_text(detail, "id", where)),
        "timestamp": _bytes(_text(detail, "timestamp", where)),
        "seq": _integer(detail, "seq", 0, 2**32 - 1, where),
        "width": _integer(detail, "width", -2**31, 2**31 - 1, where),
        "height": _integer(detail, "height", -2**31, 2**31 - 1, where),
        "format": _text(detail, "format", where),
        "size": len(data),
        "crc32": None,
    }
    suffix = b"_" + part["timestamp"]
    part["source"] = part["id"][:-len(suffix)] if part["id"].endswith(suffix) else part["id"]
    if "metadata" in detail:
        metadata_text = detail["metadata"]
        if not isinstance(metadata_text, str):
            raise BadMessage(f'{where}"metadata" is {_kind(metadata_text)}, expected text')
        metadata = _json(metadata_text, where + '"metadata"')
        if not isinstance(metadata, dict):
            raise BadMessage(f'{where}"metadata" holds {_kind(metadata)}, expected a JSON object')
        if "crc32" in metadata:
            part["crc32"] = _integer(metadata, "crc32", 0, 2**32 - 1, where + "metadata ")
    bits = BITS_PER_PIXEL.get(part["format"])
    if bits is not None:
        shape = f'({part["format"]} {part["width"]}x{part["height"]})'
        if part["width"] < 0 or part["height"] < 0:
            raise BadMessage(f"{where}negative size {shape}")
        expected = (part["width"] * part["height"] * bits + 7) // 8
        if expected != len(data):
            raise BadMessage(f"{where}the buffer has {len(data)} bytes, expected {expected} {shape}")
    if part["crc32"] is not None:
        actual = zlib.crc32(data) & 0xFFFFFFFF
        if actual != part["crc32"]:
            raise BadMessage(f'{where}CRC-32 mismatch: metadata "crc32" is {part["crc32"]}, '
                             f"the buffer's is {actual}")
    return part


class SequenceTracker:
    """Counts the frame numbers of each source that never arrived (as the ostrel receiver does)."""

    def __init__(self):
        self.last = {}
        self.missing = 0

    def observe(self, source, seq):
        previous = self.last.get(source)
        self.last[source] = seq
        if previous is None:
            return 0
        step = (seq - previous) % 2**32
        if step == 0 or step >= 2**31:
            return 0  # the same or an earlier number: the camera's counter restarted
        self.missing += step - 1
        return step - 1


class ConnectionWatch:
    """Connects again when ZeroMQ gave up on the connection, as ImageReceiver does.

    ZeroMQ closes the connection of a sender that breaks the protocol (a frame above --max-frame,
    for one) and, unlike after a connection lost, does not connect again: a lost connection shows
    as the event DISCONNECTED followed at once by CONNECT_RETRIED, one given up on as DISCONNECTED
    alone. Still alone a wait slice later, the receiver connects again itself.
    """

    def __init__(self, zmq, context, socket, endpoint):
        self.zmq = zmq
        self.socket = socket
        self.endpoint = endpoint
        self.dropped = 0
        self._since = None  # when the connection was closed, while nothing reconnects it
        address = f"inproc://receive.py-events-{id(socket)}"
        socket.monitor(address, zmq.EVENT_DISCONNECTED | zmq.EVENT_CONNECT_RETRIED)
        self.events = context.socket(zmq.PAIR)
        self.events.setsockopt(zmq.RCVHWM, 0)  # ZeroMQ's I/O thread would wait on a full queue
        self.events.setsockopt(zmq.LINGER, 0)
        self.events.connect(address)

    def reconnected(self):
        """Reads the events so far; True when it connected again."""
        while True:
            try:
                event = self.events.recv_multipart(self.zmq.NOBLOCK)
            except self.zmq.Again:
                break
            kind = int.from_bytes(event[0][:2], sys.byteorder)
            if kind == self.zmq.EVENT_DISCONNECTED:
                self._since = time.monotonic()
            elif kind == self.zmq.EVENT_CONNECT_RETRIED:
                self._since = None
        if self._since is None or time.monotonic() - self._since < WAIT_SLICE:
            return False
        self._since = None
        self.dropped += 1
        try:
            self.socket.disconnect(self.endpoint)  # ZeroMQ still lists the endpoint it gave up on
        except self.zmq.ZMQError:
            pass
        self.socket.connect(self.endpoint)
        return True

    def close(self):
        self.events.close()


def _frame_limit(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


def main():
    import zmq  # only receiving needs python3-zmq; the checks above need the standard library

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--endpoint", default="tcp://127.0.0.1:5555", help="ZeroMQ endpoint")
    parser.add_argument("-n", "--count", type=int, default=10, help="images to receive")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds without a message before giving up")
    parser.add_argument("--bind", action="store_true", help="bind instead of connecting")
    parser.add_argument("--sub", action="store_true", help="subscribe to a PUB sender")
    parser.add_argument("--max-frame", type=_frame_limit, default=DEFAULT_MAX_FRAME,
                        metavar="BYTES",
                        help="largest frame accepted; ZeroMQ drops the connection of a sender "
                             f"that sends a larger one (default {DEFAULT_MAX_FRAME}, 1 GiB; "
                             "0: no limit)")
    args = parser.parse_args()

    context = zmq.Context()
    socket = context.socket(zmq.SUB if args.sub else zmq.PULL)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVHWM, 4)
    socket.setsockopt(zmq.RCVTIMEO, int(WAIT_SLICE * 1000))
    socket.setsockopt(zmq.MAXMSGSIZE, args.max_frame or -1)
    if args.sub:
        socket.setsockopt(zmq.SUBSCRIBE, b"")
    watch = None
    if args.bind:
        socket.bind(args.endpoint)
    else:
        watch = ConnectionWatch(zmq, context, socket, args.endpoint)
        socket.connect(args.endpoint)
    print(f"receive.py: listening on {socket.getsockopt_string(zmq.LAST_ENDPOINT) or args.endpoint}",
          file=sys.stderr, flush=True)
    protocol_error = (f"a frame above --max-frame ({args.max_frame} bytes) or another protocol "
                      "error" if args.max_frame else "a protocol error")

    tracker = SequenceTracker()
    images = byte_count = bad = 0
    started = last_arrival = time.monotonic()
    timed_out = False
    try:
        while images < args.count:
            try:
                frames = socket.recv_multipart(copy=True)
            except zmq.Again:
                if watch is not None and watch.reconnected():
                    print(f"receive.py: ZeroMQ dropped the connection to {args.endpoint}: "
                          f"{protocol_error}; connecting again", file=sys.stderr, flush=True)
                if time.monotonic() - last_arrival >= args.timeout:
                    timed_out = True
                    break
                continue
            last_arrival = time.monotonic()
            try:
                parts = check_message(frames)
            except BadMessage as error:
                bad += 1
                print(f"receive.py: bad message: {error}", file=sys.stderr, flush=True)
                continue
            images += 1
            byte_count += sum(len(frame) for frame in frames)
            if parts:
                lost = tracker.observe(parts[0]["source"], parts[0]["seq"])
                if lost:
                    print(f'receive.py: {printable(parts[0]["source"])}: {lost} frames lost before frame '
                          f'{parts[0]["seq"]}', file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        if watch is not None:
            watch.close()
        socket.close()
        context.term()

    dropped = watch.dropped if watch is not None else 0
    elapsed = time.monotonic() - started
    print(f"receive.py: {images} images, {byte_count} bytes in {elapsed:.2f} s; "
          f"gaps {tracker.missing} (frames lost); bad messages {bad}; "
          f"dropped connections {dropped}", flush=True)
    if timed_out:
        print(f"receive.py: received {images} of {args.count} images: nothing arrived for "
              f"{args.timeout} s", file=sys.stderr)
    return 0 if images == args.count and bad == dropped == tracker.missing == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
