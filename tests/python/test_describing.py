"""What the package tells of itself: its version, the reprs of what a user holds, and the
" (did you mean 'x'?)" hints the ostrel tool gives, in the same words."""

import re

import pytest

import ostrel
from conftest import run_tool


def test_version_is_the_sdks_as_the_tool_reports_it():
    tool = run_tool("--version")
    assert tool.returncode == 0
    assert f"Ostrel SDK {ostrel.__version__}" in tool.stdout.splitlines()
    assert re.fullmatch(r"\d+\.\d+\.\d+", ostrel.__version__)


def reprs(plugin, camera):
    """(what, object) of each kind a user meets, grabbed from the camera fixture."""
    camera.set(parts=2, width=64, height=48)
    image = camera.grab()
    receiver = ostrel.Receiver("tcp://127.0.0.1:*", bind=True, count=3)
    closed = ostrel.Receiver("tcp://127.0.0.1:*", bind=True, sub=True)
    closed.close()
    return [("plugin", plugin), ("camera", camera), ("disconnected", plugin.camera("sim-1")),
            ("image", image), ("part", image.parts[1]), ("receiver", receiver),
            ("closed", closed), ("stats", receiver.stats),
            ("error", ostrel.PluginError("no plug-in")),
            ("status", camera.set(gain=2.0)["gain"]),
            ("parameter", camera.config()["width"])]


EXPECTED = {
    "plugin": r"<ostrel\.Plugin 'simcam' version='\d+\.\d+\.\d+' in process>",
    "camera": r"<ostrel\.Camera 'sim-0' plugin='simcam' connected>",
    "disconnected": r"<ostrel\.Camera 'sim-1' plugin='simcam' disconnected>",
    "image": r"<ostrel\.Image camera='sim-0' frame=\d+ parts=2 \(Mono8 64x48, Mono16 64x48\)>",
    "part": r"<ostrel\.Part 1 label='depth' frame=\d+ Mono16 64x48>",
    "receiver": r"<ostrel\.Receiver 'tcp://127\.0\.0\.1:\d+' binds pull count=3 timeout=10\.0 "
                r"images=0>",
    "closed": r"<ostrel\.Receiver binds sub closed>",
    "stats": r"<ostrel\.ReceiverStats images=0 bytes=0 missing=0 bad_messages=0 "
             r"dropped_connections=0 skipped=0 dropped=0>",
    "error": r"PluginError\('no plug-in'\)",
    "status": r"Status\(ok=True, message='', value=2\.0\)",
    "parameter": r"Parameter\(value=64, type='int', min=16, .*read_only=False, description=.*\)",
}


def test_each_repr_says_what_it_is_and_which(plugin, camera):
    shown = {what: repr(value) for what, value in reprs(plugin, camera)}
    assert shown.keys() == EXPECTED.keys()
    for what, pattern in EXPECTED.items():
        assert re.fullmatch(pattern, shown[what]), (what, shown[what])


def test_a_received_image_shows_as_a_grabbed_one(stream):
    endpoint = stream(1, "parts=1")
    with ostrel.Receiver(endpoint, count=1) as receiver:
        (image,) = list(receiver)
    assert re.fullmatch(r"<ostrel\.Image camera='sim-0' frame=\d+ parts=1 \(Mono8 \d+x\d+\)>",
                        repr(image)), repr(image)


def tool_error(*arguments):
    """The text after 'ostrel: error: ' of a failing tool run."""
    run = run_tool(*arguments)
    assert run.returncode != 0
    return run.stderr.strip().removeprefix("ostrel: error: ")


# (what is misspelt, the Python call, the tool's command for the same, the hint)
HINTS = [
    ("plug-in", lambda: ostrel.load("simcan"), ("info", "simcan"), "'simcam'"),
    ("isolated plug-in", lambda: ostrel.load("sincam", isolated=True), ("info", "sincam"),
     "'simcam'"),
    ("camera", lambda: ostrel.load("simcam").camera("sim-9"), ("info", "simcam", "sim-9"),
     "'sim-0'"),
    ("isolated camera", lambda: ostrel.load("simcam", isolated=True).camera("sim_1"),
     ("info", "simcam", "sim_1"), "'sim-1'"),
]


@pytest.mark.parametrize("call, tool, hint", [case[1:] for case in HINTS],
                         ids=[case[0] for case in HINTS])
def test_unknown_names_raise_the_tools_hint(call, tool, hint):
    with pytest.raises(ostrel.PluginError) as raised:
        call()
    assert str(raised.value).endswith(f" (did you mean {hint}?)")
    assert str(raised.value) == tool_error(*tool)


def test_unknown_setting_carries_the_hint_of_ostrel_set(camera):
    answer = camera.set(widht=64, frame_rat=10.0, zzzzzz=1)
    tool = run_tool("set", "simcam", "sim-0", "widht=64")
    assert answer["widht"].message == "unknown parameter 'widht' (did you mean 'width'?)"
    assert answer["widht"].message in tool.stdout
    assert answer["frame_rat"].message.endswith(" (did you mean 'frame_rate'?)")
    assert "did you mean" not in answer["zzzzzz"].message  # nothing close: no hint


def test_a_name_close_to_nothing_gets_no_hint():
    with pytest.raises(ostrel.PluginError) as raised:
        ostrel.load("qqqqqqqqqqqq")
    assert "did you mean" not in str(raised.value)
