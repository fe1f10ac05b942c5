"""Plug-ins, camera settings (typed values, every kind of refusal), errors and log lines."""

import logging
import os

import pytest

import ostrel


def test_plugins_lists_simcam_with_its_cameras():
    found = {info.name: info for info in ostrel.plugins()}
    assert "simcam" in found
    simcam = found["simcam"]
    assert simcam.cameras == ["sim-0", "sim-1"]
    assert simcam.version and simcam.error is None
    assert simcam.path.endswith("libostrel-simcam.so")


def test_plugin_by_path_is_the_plugin_by_name(plugin):
    again = ostrel.load(plugin.path)
    assert (again.name, again.version, again.cameras()) == ("simcam", plugin.version,
                                                          ["sim-0", "sim-1"])


@pytest.mark.parametrize("call, error, text", [
    (lambda: ostrel.load("no-such-plugin"), ostrel.PluginError, "no-such-plugin"),
    (lambda: ostrel.load("/nonexistent/libostrel-x.so"), ostrel.PluginError, "libostrel-x.so"),
    (lambda: ostrel.load("simcam").camera("sim-9"), ostrel.PluginError, "sim-9"),
    (lambda: ostrel.load("simcam").camera("sim-0").grab(), ostrel.CameraError, "disconnected"),
    (lambda: ostrel.load(42), TypeError, ""),
])
def test_failures_raise_ostrel_errors(call, error, text):
    with pytest.raises(error, match=text) as raised:
        call()
    assert error is TypeError or isinstance(raised.value, ostrel.Error)


def test_error_classes_derive_from_error():
    for error in (ostrel.PluginError, ostrel.CameraError, ostrel.ReceiveError):
        assert issubclass(error, ostrel.Error) and issubclass(error, Exception)


def test_context_manager_connects_and_disconnects(plugin):
    cam = plugin.camera("sim-1")
    assert not cam.connected
    with cam as entered:
        assert entered is cam and cam.connected
    assert not cam.connected


def test_config_values_are_typed(camera):
    config = camera.config()
    expected = {  # name: (type, value, min, max, increment, read only)
        "width": ("int", 640, 16, 4096, 8, False),
        "frame_rate": ("float", 1000.0, 0.1, 1000.0, None, False),
        "gain": ("float", 0.0, 0.0, 24.0, 0.1, False),
        "pixel_format": ("enum", "Mono8", None, None, None, False),
        "serial_number": ("string", "SIM-0000", None, None, None, True),
        "sensor_temperature": ("float", config["sensor_temperature"].value, None, None, None, True),
    }
    for name, (kind, value, low, high, step, read_only) in expected.items():
        parameter = config[name]
        assert (parameter.type, parameter.value, parameter.min, parameter.max,
                parameter.increment, parameter.read_only) == (kind, value, low, high, step,
                                                              read_only), name
        assert type(parameter.value) is type(value), name
        assert parameter.description
    assert isinstance(config["sensor_temperature"].value, float)
    assert "Mono16" in config["pixel_format"].choices and "RGB8" in config["pixel_format"].choices
    assert config["Version"].type == "string" and config["Version"].read_only


def test_set_applies_typed_values(camera):
    answers = camera.set(width=800, pixel_format="Mono16", exposure_time=20000.5)
    assert answers == {"width": ostrel.Status(True, "", 800),
                       "pixel_format": ostrel.Status(True, "", "Mono16"),
                       "exposure_time": ostrel.Status(True, "", 20000.5)}
    config = camera.config()
    assert (config["width"].value, config["pixel_format"].value) == (800, "Mono16")
    # A mapping for names that are no Python identifiers, keywords after it.
    assert camera.set({"height": 96}, parts=2)["parts"].ok
    assert camera.grab().parts[1].array.shape == (96, 800)


@pytest.mark.parametrize("setting, value, message", [
    ("width", 8, "between 16 and 4096"),
    ("width", 801, "multiple of the increment 8"),
    ("width", 800.0, "not an integer"),
    ("width", "wide", "not an integer"),
    ("frame_rate", float("nan"), "not a finite number"),
    ("pixel_format", "Mono7", "not a value of"),
    ("serial_number", "X", "read-only"),
    ("no_such_setting", 1, "unknown parameter"),
])
def test_set_reports_each_refusal_without_raising(camera, setting, value, message):
    before = camera.config()
    answer = camera.set({setting: value, "gain": 6.0})
    assert answer[setting].ok is False and answer[setting].value is None
    assert message in answer[setting].message
    assert answer["gain"] == ostrel.Status(True, "", 6.0)  # the others still apply
    if setting in before:
        assert camera.config()[setting].value == before[setting].value


@pytest.mark.parametrize("arguments, error", [
    (({},), ValueError),
    (({1: 2},), TypeError),
    (({"width": [640]},), TypeError),
    (({"width": None},), TypeError),
])
def test_set_refuses_bad_arguments(camera, arguments, error):
    with pytest.raises(error):
        camera.set(*arguments)


def test_plugin_log_lines_go_to_logging(plugin, caplog):
    caplog.set_level(logging.INFO, logger="ostrel")
    cam = plugin.camera("sim-0")
    with cam:
        cam.set(width=64, gain=99)
    lines = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("ostrel.simcam", logging.INFO, "sim-0: width = 64") in lines
    assert any(name == "ostrel.simcam" and text.startswith("sim-0 connected: ")
               for name, _, text in lines)
    applied = [r for r in caplog.records if r.getMessage() == "sim-0: width = 64"]
    assert applied[0].pathname.endswith("SimCamera.cpp") and applied[0].lineno > 0
    # A refusal reaches the caller in its status; the log records it below WARNING only.
    refusals = [r for r in caplog.records if "'gain' must be between" in r.getMessage()]
    assert refusals and refusals[0].levelno == logging.INFO


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_failing_log_handler_never_reaches_the_plugin(plugin):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler broken")

    logger = logging.getLogger("ostrel.simcam")
    broken = Broken()
    logger.addHandler(broken)
    logger.setLevel(logging.INFO)
    try:
        cam = plugin.camera("sim-0")
        with cam:
            assert cam.set(width=64)["width"].ok
            assert cam.grab().parts[0].width == 64
    finally:
        logger.removeHandler(broken)
        logger.setLevel(logging.NOTSET)


FAULTY = os.environ.get("OSTREL_TEST_FAULTY")


@pytest.mark.skipif(not FAULTY, reason="OSTREL_TEST_FAULTY names no faulty test plug-in")
@pytest.mark.parametrize("camera_id, operation, text", [
    ("throw-connect", lambda cam: cam.connect(), "connectCamera failed"),
    ("throw-acquire", lambda cam: (cam.connect(), cam.grab()), "acquireImage failed"),
    ("throw-int-acquire", lambda cam: (cam.connect(), cam.grab()), "not derived from std::exc"),
    ("throw-getconfig", lambda cam: (cam.connect(), cam.config()), "getConfig failed"),
    ("throw-setconfig", lambda cam: (cam.connect(), cam.set(gain=1)), "setConfig failed"),
    ("throw-disconnect", lambda cam: (cam.connect(), cam.disconnect()), "disconnectCamera"),
])
def test_camera_failures_raise_camera_error(camera_id, operation, text):
    cam = ostrel.load(FAULTY).camera(camera_id)
    with pytest.raises(ostrel.CameraError, match=text):
        operation(cam)
    del cam  # a camera left connected is disconnected, a failing disconnect swallowed


@pytest.mark.skipif(not FAULTY, reason="OSTREL_TEST_FAULTY names no faulty test plug-in")
def test_a_plugin_warning_is_a_logging_warning_with_its_source(caplog):
    caplog.set_level(logging.INFO, logger="ostrel")
    cam = ostrel.load(FAULTY).camera("warn-acquire")
    with cam:
        cam.grab()
    warnings = [r for r in caplog.records if "taken with a warning" in r.getMessage()]
    assert warnings and (warnings[0].name, warnings[0].levelno) == ("ostrel.faulty",
                                                                     logging.WARNING)
    assert warnings[0].pathname.endswith("fault_plugin.cpp") and warnings[0].lineno > 0
