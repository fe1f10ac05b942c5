"""Fixtures of the Python package's tests: the simulated camera plug-in, a connected camera, the
ostrel tool as a separate process, free TCP ports, a folder that is removed afterwards.

Run by CTest (python_package_test), or from a build tree by hand:

    PYTHONPATH=build/release/python OSTREL_PLUGIN_PATH=build/release/plugins \
    OSTREL_TEST_TOOL=build/release/bin/ostrel /usr/bin/python3 -m pytest tests/python

(the isolation tests also want OSTREL_TEST_CRASHER and OSTREL_TEST_LOAD_CRASH: the files
libostrel-test-crasher.so and libostrel-test-load-crash.so of build/release/tests/isolation/plugins).
"""

import os
import pathlib
import socket
import subprocess
import tempfile

import pytest

import ostrel

TOOL = os.environ.get("OSTREL_TEST_TOOL", "ostrel")
SANITIZED = bool(os.environ.get("OSTREL_TEST_SANITIZED"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def mapping_of(array):
    """The line of /proc/self/maps that holds the array's first byte."""
    address = array.__array_interface__["data"][0]
    with open("/proc/self/maps", encoding="ascii") as maps:
        for line in maps:
            begin, end = (int(bound, 16) for bound in line.split()[0].split("-"))
            if begin <= address < end:
                return line
    return ""


@pytest.fixture
def tmp_path():
    """A new folder of the test's own, removed with what it holds afterwards (pytest's own
    tmp_path keeps the folders of the last runs)."""
    with tempfile.TemporaryDirectory(prefix="ostrel-python-test-") as folder:
        yield pathlib.Path(folder)


@pytest.fixture
def plugin():
    return ostrel.load("simcam")


@pytest.fixture
def camera(plugin):
    """sim-0, connected, paced at the fastest frame rate; disconnected afterwards."""
    cam = plugin.camera("sim-0")
    with cam:
        assert cam.set(frame_rate=1000)["frame_rate"].ok
        yield cam


def run_tool(*arguments, timeout=30):
    """Runs the ostrel tool; its completed process (output as text)."""
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=timeout,
                          check=False)


@pytest.fixture
def stream():
    """Starts `ostrel stream simcam sim-0` on a free port with the given settings; yields the
    endpoint. The process is waited for (or killed) afterwards."""
    processes = []

    def start(count, *settings):
        endpoint = f"tcp://127.0.0.1:{free_port()}"
        arguments = [TOOL, "stream", "simcam", "sim-0", "--endpoint", endpoint, "-n", str(count)]
        for setting in settings:
            arguments += ["--set", setting]
        processes.append(subprocess.Popen(arguments, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, text=True))
        return endpoint

    yield start
    for process in processes:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
