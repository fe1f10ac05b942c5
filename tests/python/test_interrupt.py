"""Ctrl-C reaches a grab() that waits for a slow camera, in process and isolated: it raises
KeyboardInterrupt long before the frame is due, the camera stays usable, and the frame that
arrives later is the next grab()'s. Each case runs in an interpreter of its own, which gets the
SIGINT."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# argv: isolated|in-process, frames per second, what to do after the interrupt:
#   leave  the interrupt leaves the `with` block; the camera is deleted at once
#   again  the block catches it and grabs three times more: on another thread (which takes
#          over the interrupted acquisition), on a third one (which acquires on its own thread)
#          and on the main thread
SCRIPT = textwrap.dedent("""
    import gc, signal, sys, threading, time, zlib
    import ostrel

    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode, rate, after = sys.argv[1:]
    cam = ostrel.load("simcam", isolated=mode == "isolated").camera("sim-0")

    def on_thread(call):
        done = []
        thread = threading.Thread(target=lambda: done.append(call()))
        thread.start()
        thread.join()
        return done[0]

    def interrupted_grab():
        print("grabbing", flush=True)
        began = time.monotonic()
        try:
            cam.grab()
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - began:.3f}", flush=True)
            raise
        print("not interrupted", flush=True)
        return began

    if after == "leave":
        began = time.monotonic()
        try:
            with cam:
                assert cam.set(frame_rate=float(rate))["frame_rate"].ok
                cam.grab()  # the first frame comes at once, the next one a period later
                began = interrupted_grab()
        except KeyboardInterrupt:
            pass
        del cam
        gc.collect()
        print(f"left after {time.monotonic() - began:.3f}", flush=True)
    else:
        with cam:
            assert cam.set(frame_rate=float(rate))["frame_rate"].ok
            first = cam.grab().parts[0].sequence
            try:
                interrupted_grab()
            except KeyboardInterrupt:
                pass
            images = [on_thread(cam.grab), on_thread(cam.grab), cam.grab()]
            part = images[0].parts[0]
            print("sequences", *[image.parts[0].sequence - first for image in images],
                  part.metadata["crc32"] == zlib.crc32(part.array.tobytes()))
        print("connected", cam.connected, flush=True)
""")


def interrupt(mode, rate, after, delay=0.3):
    """Runs SCRIPT, sends SIGINT delay seconds after its grab began; its output lines."""
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, mode, str(rate), after],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=os.environ.copy())
    try:
        for line in process.stdout:
            if line.strip() == "grabbing":
                break
        time.sleep(delay)
        process.send_signal(signal.SIGINT)
        output, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, errors
    return dict(line.split(" ", 1) for line in output.splitlines())


@pytest.mark.parametrize("mode", ["in-process", "isolated"])
def test_ctrl_c_interrupts_a_grab_and_leaves_the_block_at_once(mode):
    # The next frame is due 10 s after the first.
    lines = interrupt(mode, 0.1, "leave")
    assert float(lines["interrupted"].split()[-1]) < 3
    # Leaving the block and deleting the camera do not wait for the frame either.
    assert float(lines["left"].split()[-1]) < 5


@pytest.mark.parametrize("mode", ["in-process", "isolated"])
def test_the_frame_of_an_interrupted_grab_is_the_next_grabs(mode):
    # The next frame is due 2 s after the first; the interrupt lands before it.
    lines = interrupt(mode, 0.5, "again")
    assert "not" not in lines
    assert lines["sequences"] == "1 2 3 True"  # no frame lost, none out of order
    assert lines["connected"] == "False"
