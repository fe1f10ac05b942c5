"""The GIL is released while a camera or the receiver waits, plug-in log lines from another
thread, and no memory kept over many grabs."""

import gc
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import pytest

import ostrel
from conftest import SANITIZED, free_port


def longest_pause_while(call):
    """Runs call() on another thread while this one loops; returns how long call() took and the
    longest this thread had to wait for the GIL meanwhile."""
    done = threading.Event()

    def worker():
        call()
        done.set()

    thread = threading.Thread(target=worker)
    began = last = time.monotonic()
    thread.start()
    longest = 0.0
    while not done.is_set():
        now = time.monotonic()
        longest = max(longest, now - last)
        last = now
    thread.join()
    return time.monotonic() - began, longest


def test_grab_releases_the_gil(camera):
    camera.set(frame_rate=4)
    camera.grab()  # the next image is due 250 ms later
    took, longest_pause = longest_pause_while(camera.grab)
    assert took > 0.2 and longest_pause < 0.1


def test_receive_releases_the_gil():
    receiver = ostrel.Receiver(f"tcp://127.0.0.1:{free_port()}", timeout=0.25)
    took, longest_pause = longest_pause_while(receiver.receive)
    assert took > 0.2 and longest_pause < 0.1


def test_first_arrays_taken_in_two_threads_at_once():
    # In an interpreter of its own, where no array was made yet.
    script = textwrap.dedent("""
        import threading
        import ostrel

        with ostrel.load("simcam").camera("sim-0") as cam:
            image = cam.grab()
        start = threading.Barrier(2)
        sums = []

        def take():
            start.wait()
            sums.append(int(image.parts[0].array.sum()))

        threads = [threading.Thread(target=take) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(set(sums)), len(sums))
    """)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=30, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlocked")
    assert (done.returncode, done.stdout) == (0, "1 2\n"), done.stderr


def test_log_lines_from_a_grabbing_thread(plugin, caplog):
    caplog.set_level(logging.INFO, logger="ostrel")
    cam = plugin.camera("sim-1")

    def configure_and_grab():
        with cam:
            cam.set(width=32)
            cam.grab()

    thread = threading.Thread(target=configure_and_grab)
    thread.start()
    thread.join()
    assert ("ostrel.simcam", "sim-1: width = 32") in [(r.name, r.getMessage())
                                                     for r in caplog.records]


def resident_bytes():
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def grab_and_touch(camera, count):
    for _ in range(count):
        image = camera.grab()
        for part in image.parts:
            part.array[0]
            part.metadata
        image.custom_fields


def test_no_leak_over_1000_grabs(camera):
    camera.set(width=64, height=48, parts=4)
    grab_and_touch(camera, 100)  # pools, caches and the allocator settle
    gc.collect()
    tracemalloc.start()
    rss_before = resident_bytes()
    traced_before = tracemalloc.get_traced_memory()[0]
    grab_and_touch(camera, 1000)
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    rss_growth = resident_bytes() - rss_before
    tracemalloc.stop()
    assert traced_growth < 64 * 1024, f"Python objects grew by {traced_growth} bytes"
    if not SANITIZED:  # ASan keeps freed memory in quarantine
        # One image is 4 parts of 3 to 9 kB; 1000 kept ones would be over 18 MB.
        assert rss_growth < 2 * 1024 * 1024, f"resident memory grew by {rss_growth} bytes"
