"""What the tests of `ostrel view` share: starting the tool on a free port and talking HTTP to it
with the standard library only."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request

TOOL = os.environ.get("OSTREL_TOOL", "ostrel")
SIMCAM = os.environ.get("OSTREL_SIMCAM", "simcam")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class View:
    """`ostrel view ARGS --port 0` as a process; base is its page's address."""

    def __init__(self, *args, port=0):
        self.process = subprocess.Popen([TOOL, "view", *args, "--port", str(port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"(http://\S+/)", line)
        if not match:
            self.process.kill()
            _, error = self.process.communicate()
            raise RuntimeError(f"ostrel view did not start: {line!r} {error!r}")
        self.base = match.group(1).rstrip("/")

    def stop(self):
        """Ctrl-C; returns (exit code, the rest of standard output, standard error)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err

    def request(self, path, method="GET", body=None, timeout=10):
        """(status, headers, body bytes) of one request; errors are answers too."""
        data = body if body is None or isinstance(body, bytes) else body.encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def json(self, path, method="GET", body=None):
        status, _, payload = self.request(path, method, body)
        return status, json.loads(payload)

    def wait_for(self, predicate, what, seconds=10):
        """Polls /api/stats until predicate(stats) holds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, stats = self.json("/api/stats")
            if status == 200 and predicate(stats):
                return stats
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")


def jpeg_geometry(data):
    """(width, height, components) from a JPEG's start-of-frame segment."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height, data[at + 9]
        at += 2 + length
    raise AssertionError("no start-of-frame segment")


def png_geometry(data):
    """(width, height, bit depth, colour type) from a PNG's header."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour
