"""Plug-ins in their own process (ostrel.load(..., isolated=True)): the same cameras, images and
payload text as in process, arrays over the shared memory, log lines in logging from any thread,
and a plug-in that crashes raises an ostrel error while this interpreter lives on."""

import gc
import logging
import os
import re
import threading

import numpy as np
import pytest

import ostrel
from conftest import mapping_of

CRASHER = os.environ.get("OSTREL_TEST_CRASHER")
LOAD_CRASH = os.environ.get("OSTREL_TEST_LOAD_CRASH")
needs_crasher = pytest.mark.skipif(not CRASHER or not LOAD_CRASH,
                                   reason="OSTREL_TEST_CRASHER/_LOAD_CRASH name no test plug-ins")

SETTINGS = {"width": 64, "height": 48, "frame_rate": 1000, "parts": 3, "pixel_format": "Mono16"}
# The clock readings of simcam's payload: ISO times (also in part ids) and PTP nanoseconds.
CLOCK = re.compile(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z|(?<=ptptimestamp\\":\\")\d+')


def grab(plugin, camera_id, settings=None, count=1):
    with plugin.camera(camera_id) as cam:
        if settings:
            assert all(status.ok for status in cam.set(settings).values())
        return [cam.grab() for _ in range(count)]


def test_isolated_simcam_gives_the_in_process_images():
    plugin = ostrel.load("simcam", isolated=True)
    assert plugin.isolated and not ostrel.load("simcam").isolated
    assert (plugin.name, plugin.cameras()) == ("simcam", ["sim-0", "sim-1"])
    isolated = grab(plugin, "sim-0", SETTINGS, count=2)
    local = grab(ostrel.load("simcam"), "sim-0", SETTINGS, count=2)
    for away, here in zip(isolated, local):
        assert CLOCK.sub("T", away.json) == CLOCK.sub("T", here.json)
        assert [(p.label, p.pixel_format, p.width, p.height, p.sequence) for p in away.parts] == \
               [(p.label, p.pixel_format, p.width, p.height, p.sequence) for p in here.parts]
        for part_away, part_here in zip(away.parts, here.parts):
            assert part_away.array.dtype == part_here.array.dtype
            assert np.array_equal(part_away.array, part_here.array)
            # Not copied: the array is a view of the helper's shared memory.
            assert "memfd:" in mapping_of(part_away.array)


@needs_crasher
@pytest.mark.parametrize("isolated", [False, True])
def test_payload_text_is_the_plugins_own(isolated, caplog):
    caplog.set_level(logging.INFO, logger="ostrel.crasher")
    image, = grab(ostrel.load(CRASHER, isolated=isolated), "meta")
    rendered = [r.getMessage() for r in caplog.records if r.getMessage().startswith("{")]
    assert rendered == [image.json]
    assert image.custom_fields["labels"] == ["a", '"quoted"']


def test_isolated_arrays_outlive_camera_plugin_and_helper():
    plugin = ostrel.load("simcam", isolated=True)
    image, = grab(plugin, "sim-0", SETTINGS)
    arrays = [part.array for part in image.parts]
    expected = [array.copy() for array in arrays]
    del plugin, image
    gc.collect()  # the camera and the plug-in are gone, and so is the helper
    assert all(np.array_equal(array, kept) for array, kept in zip(arrays, expected))
    # Read-only as in process: the shared memory is the helper's buffer.
    with pytest.raises(ValueError, match="read-only"):
        arrays[0][0, 0] = 17


def connected_grab(cam):
    cam.connect()
    return cam.grab()


@needs_crasher
@pytest.mark.parametrize("camera_id, call, error, text", [
    ("segv@acquire", connected_grab, ostrel.CameraError,
     "plug-in 'crasher' stopped during acquireImage: killed by SIGSEGV"),
    ("abort@connect", lambda cam: cam.connect(), ostrel.CameraError,
     "stopped during connect: killed by SIGABRT"),
    ("exit@getconfig", lambda cam: (cam.connect(), cam.config()), ostrel.CameraError,
     "stopped during getConfig: exited with status 3"),
    ("throw@acquire", connected_grab, ostrel.CameraError, "not derived from std::exception"),
])
def test_a_crash_in_an_isolated_plugin_raises_and_the_interpreter_lives_on(camera_id, call,
                                                                            error, text):
    plugin = ostrel.load(CRASHER, isolated=True)
    cam = plugin.camera(camera_id)
    with pytest.raises(error, match=re.escape(text)) as raised:
        call(cam)
    fault = camera_id.split("@")[0]
    if fault != "throw":
        # The plug-in's last log line comes with it, and every later call fails the same way.
        assert f"{camera_id}: {fault} in" in str(raised.value)
        with pytest.raises(ostrel.CameraError, match="stopped during"):
            cam.config()
    del cam
    # A camera created again starts a fresh helper.
    image, = grab(plugin, "ok")
    assert image.parts[0].array.ravel()[:3].tolist() == [1, 2, 3]


@needs_crasher
def test_leaving_the_block_after_a_crash_raises_nothing_more():
    plugin = ostrel.load(CRASHER, isolated=True)
    # Caught in the block: leaving it raises nothing, the camera counts as disconnected.
    with plugin.camera("segv@acquire") as cam:
        with pytest.raises(ostrel.CameraError, match="killed by SIGSEGV"):
            cam.grab()
        assert not cam.connected
    # Not caught: the crash leaves the block itself, not a failing disconnect.
    with pytest.raises(ostrel.CameraError,
                       match=r"^plug-in 'crasher' stopped during acquireImage") as raised:
        with plugin.camera("segv@acquire") as cam:
            cam.grab()
    assert raised.value.__context__ is None


@needs_crasher
def test_isolated_plugin_failures_while_loading_and_creating_raise_plugin_error(monkeypatch):
    with pytest.raises(ostrel.PluginError, match="stopped during load: killed by SIGSEGV"):
        ostrel.load(LOAD_CRASH, isolated=True)
    with pytest.raises(ostrel.PluginError, match="stopped during createCamera: killed by SIGSEGV"):
        ostrel.load(CRASHER, isolated=True).camera("segv@create")
    with pytest.raises(ostrel.PluginError, match="no-such-plugin"):
        ostrel.load("no-such-plugin", isolated=True)
    # Listing, each library in its own helper: the one that crashes is listed with the reason.
    monkeypatch.setenv("OSTREL_PLUGIN_PATH", os.path.dirname(LOAD_CRASH))
    found = {os.path.basename(info.path): info for info in ostrel.plugins(isolated=True)}
    assert found[os.path.basename(CRASHER)].cameras[:2] == ["ok", "big"]
    broken = found[os.path.basename(LOAD_CRASH)]
    assert broken.version is None and "killed by SIGSEGV" in broken.error


@needs_crasher
def test_isolated_log_lines_reach_logging_with_their_source(caplog):
    caplog.set_level(logging.INFO, logger="ostrel")
    with pytest.raises(ostrel.CameraError):
        connected_grab(ostrel.load(CRASHER, isolated=True).camera("segv@acquire"))
    record, = [r for r in caplog.records if r.getMessage() == "segv@acquire: segv in acquire"]
    assert (record.name, record.levelno) == ("ostrel.crasher", logging.WARNING)
    assert record.pathname.endswith("crash_plugin.cpp") and record.lineno > 0


def test_two_threads_use_cameras_of_one_isolated_plugin_while_it_logs(caplog):
    # Calls to one helper run one at a time, and the thread in one takes the GIL for each log
    # line: no call into the helper may wait for it while holding the GIL.
    caplog.set_level(logging.INFO, logger="ostrel")
    plugin = ostrel.load("simcam", isolated=True)
    failures = []

    def work(camera_id):
        try:
            for width in range(64, 64 + 8 * 10, 8):
                image, = grab(plugin, camera_id, {"width": width, "frame_rate": 1000})
                assert image.parts[0].width == width
        except Exception as failure:  # pylint: disable=broad-except
            failures.append(failure)

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in ("sim-0", "sim-1")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "deadlocked"
    assert not failures
    widths = [r.getMessage() for r in caplog.records if r.getMessage().startswith("sim-1: width")]
    assert len(widths) == 10
