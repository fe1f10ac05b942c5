# Types of the package's pure-Python part (__init__.py); the compiled part's are in _ostrel.pyi.
# Checked against the package by tests/python/test_typing.py.
from collections.abc import Iterator
from types import TracebackType
from typing import Literal, NamedTuple

from ._ostrel import Camera as Camera
from ._ostrel import CameraError as CameraError
from ._ostrel import Error as Error
from ._ostrel import Image as Image
from ._ostrel import Part as Part
from ._ostrel import Plugin as Plugin
from ._ostrel import PluginError as PluginError
from ._ostrel import ReceiveError as ReceiveError
from ._ostrel import RecordError as RecordError
from ._ostrel import Recorder as Recorder
from ._ostrel import ReceiverStats as ReceiverStats
from ._ostrel import StreamEndedError as StreamEndedError
from ._ostrel import keep_frame_memory as keep_frame_memory
from ._ostrel import load as load
from ._ostrel import search_path as search_path

__version__: str
__all__ = ["Camera", "CameraError", "Error", "Image", "Parameter", "Part", "Plugin", "PluginError",
           "PluginInfo", "ReceiveError", "Receiver", "ReceiverStats", "Status", "StreamEndedError",
           "keep_frame_memory",
           "load", "plugins", "search_path", "RecordError", "Recorder"]

class PluginInfo(NamedTuple):
    name: str
    version: str | None
    path: str
    cameras: list[str]
    error: str | None = None

class Parameter(NamedTuple):
    value: int | float | bool | str | None
    type: str
    min: int | float | bool | str | None
    max: int | float | bool | str | None
    increment: int | float | bool | str | None
    choices: list[str]
    read_only: bool
    description: str

class Status(NamedTuple):
    ok: bool
    message: str
    value: int | float | bool | str | None = None

def plugins(*, isolated: bool = False) -> list[PluginInfo]: ...

class Receiver:
    count: int | None
    timeout: float | None
    def __init__(self, endpoint: str, count: int | None = None, timeout: float | None = 10.0, *,
                 bind: bool = False, sub: bool = False, hwm: int = 4,
                 max_frame_bytes: int = 1073741824,
                 policy: Literal["lossless", "latest"] = "lossless") -> None: ...
    @property
    def endpoint(self) -> str: ...
    @property
    def stats(self) -> ReceiverStats: ...
    @property
    def last_error(self) -> str: ...
    def receive(self, timeout: float | None = None) -> Image | None: ...
    def __iter__(self) -> Iterator[Image]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Receiver: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                 traceback: TracebackType | None) -> None: ...
