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
FAULTY = os.environ.get("OSTREL_FAULTY")  # the faulty test plug-in
GST = os.environ.get("OSTREL_GST")  # the gst plug-in, when it was built


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class View:
    """`ostrel view ARGS --port 0` as a process; base is its page's address (without the token),
    token the secret its printed address carries, startup what it wrote before that address."""

    def __init__(self, *args, port=0):
        self.process = subprocess.Popen([TOOL, "view", *args, "--port", str(port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # With --json the address goes to standard error, as every other human line does.
        announced = self.process.stderr if "--json" in args else self.process.stdout
        self.startup = []
        match = None
        while match is None:
            line = announced.readline()
            self.startup.append(line)
            match = re.search(r"(http://\S+)/\?token=([0-9a-f]+) ", line)
            if not line:
                self.process.kill()
                _, error = self.process.communicate()
                raise RuntimeError(f"ostrel view did not start: {self.startup!r} {error!r}")
        self.base, self.token = match.group(1), match.group(2)
        self.host, self.port = self.base[len("http://"):].rsplit(":", 1)
        self.port = int(self.port)
        self.page = f"{self.base}/?token={self.token}"  # the address to open

    def stop(self):
        """Ctrl-C; returns (exit code, the rest of standard output, standard error)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err

    def request(self, path, method="GET", body=None, timeout=30, headers=None, token=True):
        """(status, headers, body bytes) of one request; errors are answers too. It carries the
        token and, with a body, the JSON content type, unless headers or token say otherwise.
        The default timeout leaves room for a machine busy with parallel tests; a test that
        checks how fast an answer comes passes its own."""
        data = body if body is None or isinstance(body, bytes) else body.encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("X-Ostrel-Token", self.token)
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def head(self, method, path, headers=None, token=True):
        """The head of a raw request: Host (the server's address) and the token, unless headers
        replace them (a value None leaves that header out), then the other headers."""
        fields = {"Host": f"{self.host}:{self.port}"}
        if token:
            fields["X-Ostrel-Token"] = self.token
        fields.update(headers or {})
        lines = [f"{method} {path} HTTP/1.1"] + [f"{name}: {value}" for name, value
                                                 in fields.items() if value is not None]
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def connect(self, timeout=10):
        """A raw socket to the server."""
        return socket.create_connection((self.host.strip("[]"), self.port), timeout=timeout)

    def raw(self, data, timeout=10):
        """Sends \p data as it is and reads until the server closes; (status, body bytes)."""
        with self.connect(timeout) as connection:
            connection.sendall(data)
            answer = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
        head, _, payload = answer.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head else 0
        return status, payload

    def json(self, path, method="GET", body=None):
        status, _, payload = self.request(path, method, body)
        return status, json.loads(payload)

    def vm_rss_kib(self):
        """The server's resident memory in KiB, from /proc."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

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
