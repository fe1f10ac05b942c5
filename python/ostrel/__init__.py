"""Ostrel cameras from Python: plug-ins, cameras, images as NumPy arrays without copying, and the
receiver of `ostrel stream`.

    import ostrel
    plugin = ostrel.load("simcam")
    with plugin.camera("sim-0") as cam:
        cam.set(width=800, pixel_format="Mono16")
        image = cam.grab()
    pixels = image.parts[0].array          # a read-only (height, width) uint16 view, no copy
    image.save("out")                      # the files `ostrel grab -o out` writes

    for image in ostrel.Receiver("tcp://127.0.0.1:5555", count=100):
        print(image.parts[0].sequence, image.parts[0].array.mean())
    latest = ostrel.Receiver("shm:///tmp/cam.sock", policy="latest")  # same machine, no copy

    with ostrel.Recorder("run.h5", plugin="simcam", camera="sim-0") as recorder:
        recorder.write(image)              # recorded into HDF5 without a copy, as `ostrel record`

ostrel.load(name, isolated=True) runs the plug-in in its own helper process: a plug-in that
crashes or hangs then raises CameraError (PluginError while loading or creating a camera) and
the interpreter lives on; cameras and images behave as in process, the arrays still without a
copy (over shared memory). A camera whose helper ended counts as disconnected.

Arrays are read-only, as their bytes are the camera's buffer; array.copy() is writable. Ctrl-C
interrupts a waiting cam.grab() with KeyboardInterrupt; the acquisition goes on and the next
grab() returns its image (cam.disconnect() drops it).

Plug-in log lines go to the logger "ostrel.<plug-in name>" of the logging module. Errors of
plug-ins, cameras, the receiver and the recorder are ostrel.Error subclasses (PluginError,
CameraError, ReceiveError and its StreamEndedError, RecordError); bad arguments raise ValueError or TypeError. A package
built without the recorder (HDF5) has no Recorder and RecordError.
"""

import functools
import json as _json
import logging
import math
import re
from collections import namedtuple

from . import _ostrel
from ._ostrel import (Camera, CameraError, Error, Image, Part, Plugin, PluginError, ReceiveError,
                      ReceiverStats, StreamEndedError, keep_frame_memory, load,
                      search_path)

if hasattr(_ostrel, "Recorder"):  # built with the recorder (RECORDING)
    from ._ostrel import RecordError, Recorder

__version__ = _ostrel.__version__
"""The SDK's version, as `ostrel --version` reports it."""

__all__ = ["Camera", "CameraError", "Error", "Image", "Parameter", "Part", "Plugin", "PluginError",
           "PluginInfo", "ReceiveError", "Receiver", "ReceiverStats", "Status", "StreamEndedError",
           "keep_frame_memory",
           "load", "plugins", "search_path"]
if hasattr(_ostrel, "Recorder"):
    __all__ += ["RecordError", "Recorder"]

PluginInfo = namedtuple("PluginInfo", "name version path cameras error", defaults=(None,))
PluginInfo.__doc__ = """A plug-in the search path holds: its name, version, file and camera ids;
error is why it could not be opened (None when it could; name is then the file's)."""

Parameter = namedtuple(
    "Parameter", "value type min max increment choices read_only description")
Parameter.__doc__ = """One camera setting. value, min, max and increment are typed by type ("int":
int, "float": float, "bool": bool, "string" and "enum": str); a limit the camera leaves out is None,
a text that does not read as its type stays text. choices lists the values of an enum."""

Status = namedtuple("Status", "ok message value", defaults=(None,))
Status.__doc__ = """The camera's answer to one setting: ok, the refusal's message ("" when ok) and
the value in force (typed as the value given; None when refused)."""


def plugins(*, isolated=False):
    """Every plug-in of the search path (the ostrel tool's: OSTREL_PLUGIN_PATH first), opened to
    read its version and cameras; isolated=True opens each in its own helper process, so that a
    library that crashes while loading is listed with the reason as its error."""
    return [PluginInfo(name, version, path, list(cameras), error)
            for name, version, path, cameras, error in _ostrel._plugins(isolated)]


# --- typed values ------------------------------------------------------------------------------

_TRUE = ("true", "1")
_FALSE = ("false", "0")


def _read_bool(text):
    lowered = text.lower()
    if lowered in _TRUE or lowered in _FALSE:
        return lowered in _TRUE
    raise ValueError(text)


_READERS = {"int": int, "float": float, "bool": _read_bool}


def _typed(text, kind):
    """text read as a value of the parameter type kind; None for an empty text of a number or
    bool type; the text itself when it does not read as its type."""
    reader = _READERS.get(kind)
    if reader is None:
        return text
    if text == "":
        return None
    try:
        return reader(text)
    except ValueError:
        return text


def _text_of(name, value):
    """The text a camera takes for value: bool as true/false, numbers in Python's shortest
    round-trip form, text as it is."""
    if not isinstance(name, str):
        raise TypeError(f"setting names are str, not {type(name).__name__} ({name!r})")
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else str(value)
    if isinstance(value, str):
        return value
    raise TypeError(f"setting {name!r}: a value is int, float, bool or str, not "
                    f"{type(value).__name__}")


_KIND_OF_VALUE = ((bool, "bool"), (int, "int"), (float, "float"))


def _answer_typed(text, value):
    for python_type, kind in _KIND_OF_VALUE:
        if isinstance(value, python_type):
            return _typed(text, kind)
    return text


def _limit(text, kind):
    """A limit typed as the value; None when the camera gives none."""
    return None if text == "" else _typed(text, kind)


def _config(self):
    """{name: Parameter} of every setting of the camera, in the camera's order."""
    return {name: Parameter(_typed(value, kind), kind, _limit(low, kind), _limit(high, kind),
                            _limit(step, kind), list(choices), read_only, description)
            for name, value, kind, low, high, step, choices, read_only, description
            in self._config()}


def _set(self, settings=None, /, **named):
    """Applies settings given as a mapping and/or as keywords ({"name": value} or name=value):
    {name: Status}. A value the camera refuses raises nothing: its Status says why."""
    wanted = dict(settings or {}, **named)
    if not wanted:
        raise ValueError("no settings given (name=value)")
    given = [(name, _text_of(name, value)) for name, value in wanted.items()]
    return {name: Status(True, "", _answer_typed(text, wanted[name])) if ok
            else Status(False, text, None)
            for name, ok, text in self._set(given)}


def _method(owner, name, function):
    """Makes function the method name of owner, named so in help() and tracebacks."""
    function.__name__ = name
    function.__qualname__ = f"{owner.__name__}.{name}"
    setattr(owner, name, function)


_method(Camera, "config", _config)
_method(Camera, "set", _set)


# --- image metadata ----------------------------------------------------------------------------

def _cached(owner, name, function):
    attribute = functools.cached_property(function)
    attribute.__set_name__(owner, name)
    setattr(owner, name, attribute)


def _image_metadata(self):
    """The metadata document as a dict."""
    return _json.loads(self.json)


def _image_custom_fields(self):
    """The image's custom fields as a dict (empty when it has none)."""
    return _json.loads(self.metadata.get("customfields") or "{}")


def _part_metadata(self):
    """The part's free metadata (for example "crc32") as a dict."""
    return self.image._part_metadata[self.index]


def _parts_metadata(self):
    return [_json.loads(detail.get("metadata") or "{}") for detail in self.metadata["detail"]]


# --- what the objects show of themselves ---------------------------------------------------------

def _format_and_size(part):
    return f"{part.pixel_format} {part.width}x{part.height}"


def _part_repr(self):
    return (f"<ostrel.Part {self.index} label={self.label!r} frame={self.sequence} "
            f"{_format_and_size(self)}>")


def _image_repr(self):
    parts = self.parts
    if not parts:
        return "<ostrel.Image parts=0>"
    missing = f" missing={self.missing}" if self.missing else ""
    formats = ", ".join(_format_and_size(part) for part in parts)
    return (f"<ostrel.Image camera={parts[0].camera_id!r} frame={parts[0].sequence} "
            f"parts={len(parts)} ({formats}){missing}>")


def _plugin_repr(self):
    where = "isolated" if self.isolated else "in process"
    return f"<ostrel.Plugin {self.name!r} version={self.version!r} {where}>"


def _camera_repr(self):
    state = "connected" if self.connected else "disconnected"
    return f"<ostrel.Camera {self.id!r} plugin={self.plugin.name!r} {state}>"


def _stats_repr(self):
    return (f"<ostrel.ReceiverStats images={self.images} bytes={self.bytes} "
            f"missing={self.missing} bad_messages={self.bad_messages} "
            f"dropped_connections={self.dropped_connections} skipped={self.skipped} "
            f"dropped={self.dropped}>")


for _owner, _repr in ((Part, _part_repr), (Image, _image_repr), (Plugin, _plugin_repr),
                      (Camera, _camera_repr), (ReceiverStats, _stats_repr)):
    _method(_owner, "__repr__", _repr)
_cached(Image, "metadata", _image_metadata)
_cached(Image, "custom_fields", _image_custom_fields)
_cached(Image, "_part_metadata", _parts_metadata)
Part.metadata = property(_part_metadata)


# --- the stream receiver -----------------------------------------------------------------------

class Receiver:
    """Receives the images of `ostrel stream` (or any sender of the wire format), checks each
    message as `ostrel receive` does and hands out the valid ones; bad messages and lost frames
    are counted in stats.

    The endpoint is a ZeroMQ one ("tcp://HOST:PORT") or "shm://PATH", a sender on this machine
    listening on the UNIX socket PATH: its images arrive without a copy, the arrays being
    read-only views of its shared memory, and each image goes back to the sender once the image,
    its parts and their arrays are gone.

    Iterating yields count images (endlessly when count is None) and raises ReceiveError when
    none arrives for timeout seconds (None: wait for ever). Connects to the endpoint unless bind
    is true; sub subscribes to a PUB sender (`ostrel stream --pub`). policy "lossless" takes
    every image; "latest" takes the newest whenever receive() is called, counting the ones it
    skipped in stats.skipped. A shared-memory sender that ends (or dies) raises StreamEndedError
    once the images it had sent are taken."""

    def __init__(self, endpoint, count=None, timeout=10.0, *, bind=False, sub=False, hwm=4,
                 max_frame_bytes=1 << 30, policy="lossless"):
        if count is not None and (not isinstance(count, int) or isinstance(count, bool)):
            raise TypeError(f"count is an int or None, not {type(count).__name__}")
        if count is not None and count < 0:
            raise ValueError(f"count must not be negative, got {count}")
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds >= 0 or None, got {timeout}")
        self.count = count
        self.timeout = timeout
        self._mode = ("binds" if bind else "connects") + (" sub" if sub else " pull")
        self._receiver = _ostrel._Receiver(endpoint, bind, sub, hwm, max_frame_bytes, policy)

    def __repr__(self):
        if self._receiver is None:
            return f"<ostrel.Receiver {self._mode} closed>"
        return (f"<ostrel.Receiver {self.endpoint!r} {self._mode} count={self.count} "
                f"timeout={self.timeout} images={self.stats.images}>")

    @property
    def _open(self):
        if self._receiver is None:
            raise ReceiveError("the receiver is closed")
        return self._receiver

    @property
    def endpoint(self):
        """The endpoint in use (with the port chosen when binding port *)."""
        return self._open.endpoint

    @property
    def stats(self):
        """images, bytes, missing (frames lost), bad_messages, dropped_connections, skipped
        (policy "latest") and dropped (by a shared-memory sender) so far."""
        return self._open.stats

    @property
    def last_error(self):
        """What was wrong with the last bad message ("" while there was none)."""
        return self._open.last_error

    def receive(self, timeout=None):
        """The next valid image, or None when none arrived within timeout seconds (None: the
        receiver's own timeout)."""
        wait = self.timeout if timeout is None else timeout
        return self._open.receive(-1.0 if wait is None else float(wait))

    def __iter__(self):
        received = 0
        while self.count is None or received < self.count:
            image = self.receive()
            if image is None:
                raise ReceiveError(f"no image from {self.endpoint} for {self.timeout} s "
                                   f"({received} received)")
            received += 1
            yield image

    def close(self):
        """Closes the socket; images already received stay valid."""
        self._receiver = None

    def __enter__(self):
        """Returns the receiver, closed at the end of the with block."""
        return self

    def __exit__(self, *exc):
        """Closes the receiver."""
        self.close()


# --- plug-in log lines -------------------------------------------------------------------------

_LEVELS = {0: logging.INFO, 1: logging.WARNING, 2: logging.ERROR}
_PREFIX = re.compile(r"\[([^\]]*)\] ")


def _log(level, message, file, line):
    """Called by the plug-ins' log callback: one line to logging.getLogger("ostrel.<plug-in>"),
    with the plug-in's source file and line in the record."""
    text = message.decode("utf-8", "replace")
    prefix = _PREFIX.match(text)
    name = "ostrel." + prefix.group(1) if prefix and prefix.group(1) else "ostrel"
    logger = logging.getLogger(name)
    levelno = _LEVELS.get(level, logging.ERROR if level > 2 else logging.INFO)
    if logger.isEnabledFor(levelno):
        body = text[prefix.end():] if prefix else text
        logger.handle(logger.makeRecord(name, levelno, file, line, body, None, None))
