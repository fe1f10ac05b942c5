"""The package's type stubs against the package itself, and what help() shows of it: stubtest
(Debian's python3-mypy) checks every name both ways and the pure-Python signatures; the compiled
functions, whose signatures Python cannot inspect, are compared here through the signature line
pybind11 writes into each docstring. A user's program is type-checked against the stubs."""

import ast
import functools
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys
import tempfile

import pytest

import ostrel
from ostrel import _ostrel

PACKAGE = pathlib.Path(ostrel.__file__).parent
ALLOWLIST = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
INTERNAL_NAMES = ("_ostrel.", "Ostrel::", "std::", "pybind11::", "object at 0x")


def mypy(*arguments):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    with tempfile.TemporaryDirectory(prefix="ostrel-python-test-mypy-") as cache:
        return subprocess.run([sys.executable, "-m", "mypy", *arguments, "--cache-dir", cache],
                              capture_output=True, text=True, timeout=300, check=False)


def test_stubtest_finds_the_stubs_and_the_package_alike():
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed (Debian: python3-mypy)")
    with tempfile.TemporaryDirectory(prefix="ostrel-python-test-mypy-") as cache:
        run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "ostrel", "--allowlist",
                              str(ALLOWLIST), "--mypy-config-file", os.devnull],
                             capture_output=True, text=True, timeout=300, check=False,
                             env=dict(os.environ, MYPY_CACHE_DIR=cache))
    assert run.returncode == 0, run.stdout + run.stderr


PROGRAM = """
import ostrel
plugin = ostrel.load("simcam", isolated=False)
with plugin.camera(plugin.cameras()[0]) as cam:
    answer: dict[str, ostrel.Status] = cam.set({"width": 64}, gain=1.5, reverse_x=True)
    image = cam.grab()
pixels: "numpy.ndarray[typing.Any, typing.Any]" = image.parts[0].array
files: list[pathlib.Path] = image.save("out", force=True)
first: ostrel.Image
for first in ostrel.Receiver("tcp://127.0.0.1:5555", count=1, timeout=None):
    stats: int = first.missing
received: ostrel.Image | None = ostrel.Receiver("tcp://127.0.0.1:5555").receive(timeout=0.5)
version: str = ostrel.__version__
infos: list[ostrel.PluginInfo] = ostrel.plugins(isolated=True)
"""


@pytest.mark.parametrize("program, errors", [
    (PROGRAM, []),
    ('import ostrel\nostrel.load("simcam").camera("sim-0").set(width=[64])\n',
     ['Argument "width" to "set" of "Camera" has incompatible type']),
    ('import ostrel\nostrel.load("simcam", True)\n', ['Too many positional arguments']),
    ('import ostrel\nname: int = ostrel.load("simcam").camera("sim-0").grab().parts[0].label\n',
     ['Incompatible types in assignment (expression has type "str", variable has type "int")']),
    ('import ostrel\nostrel.Receiver("tcp://x").receive().parts\n',
     ['Item "None" of "Optional[Image]" has no attribute "parts"']),
], ids=["typed use", "list value", "isolated keyword-only", "label is str", "receive may be None"])
def test_mypy_checks_a_program_against_the_stubs(tmp_path, program, errors):
    source = tmp_path / "user.py"
    source.write_text("import numpy, pathlib, typing\n" + program)
    run = mypy("--strict", "--no-error-summary", "--config-file", os.devnull, str(source))
    found = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert len(found) == len(errors), run.stdout + run.stderr
    for line, error in zip(found, errors):
        assert error in line


# --- the compiled functions' signatures --------------------------------------------------------

def stub_classes():
    """{class name: {method name: ast.FunctionDef}} and {"": {function name: ...}} of _ostrel.pyi."""
    tree = ast.parse((PACKAGE / "_ostrel.pyi").read_text())
    classes = {"": {}}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {item.name: item for item in node.body
                                  if isinstance(item, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            classes[""][node.name] = node
    return classes


def shape(function):
    """(positional names, keyword-only names, {name: default}) of an ast.FunctionDef."""
    arguments = function.args
    positional = [argument.arg for argument in arguments.posonlyargs + arguments.args]
    defaults = dict(zip(reversed(positional), map(ast.literal_eval, reversed(arguments.defaults))))
    keywords = [argument.arg for argument in arguments.kwonlyargs]
    defaults.update({argument.arg: ast.literal_eval(default)
                     for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)
                     if default is not None})
    return positional, keywords, defaults


def compiled_signature(function):
    """The shape of a pybind11 function from the signature line of its docstring."""
    line = function.__doc__.lstrip().splitlines()[0]
    return shape(ast.parse(f"def {line}: ...").body[0])


def compiled_functions():
    """(class name or "", name, function) of every function the extension defines itself."""
    owners = [("", _ostrel)] + [(name, value) for name, value in vars(_ostrel).items()
                                if isinstance(value, type) and not issubclass(value, Exception)]
    for owner_name, owner in owners:
        for name, value in vars(owner).items():
            if type(value).__name__ in ("builtin_function_or_method", "instancemethod") and \
                    value.__doc__ and value.__doc__.lstrip().startswith(name + "("):
                yield owner_name, name, value


def test_every_compiled_function_has_the_stubs_parameters_and_defaults():
    stubs = stub_classes()
    checked = set()
    for owner, name, function in compiled_functions():
        assert name in stubs.get(owner, {}), f"{owner}.{name} is missing from _ostrel.pyi"
        positional, keywords, defaults = compiled_signature(function)
        stub_positional, stub_keywords, stub_defaults = shape(stubs[owner][name])
        if stubs[owner][name].args.vararg is None and stubs[owner][name].args.kwarg is None:
            assert (positional, keywords) == (stub_positional, stub_keywords), f"{owner}.{name}"
            assert defaults == stub_defaults, f"{owner}.{name}"
        checked.add((owner, name))
    # Both ways: every compiled function of the stubs exists, and was compared above or is
    # pure Python (inspect can read those, and stubtest compares them).
    for owner, functions in stubs.items():
        runtime = getattr(_ostrel, owner) if owner else _ostrel
        for name in functions:
            assert hasattr(runtime, name), f"{owner}.{name} of _ostrel.pyi is not in the module"
            value = inspect.getattr_static(runtime, name)
            assert (owner, name) in checked or inspect.isfunction(value) or \
                isinstance(value, (property, functools.cached_property)), f"{owner}.{name}"
    assert ("Image", "save") in checked and ("", "load") in checked


# --- what help() shows ---------------------------------------------------------------------------

def public_objects():
    """Every public class and function of the package, and every public member of each class."""
    for name in ostrel.__all__:
        value = getattr(ostrel, name)
        yield name, value
        if isinstance(value, type) and not issubclass(value, BaseException):
            for member, attribute in vars(value).items():
                if not member.startswith("_") or member in ("__enter__", "__exit__", "__len__"):
                    yield f"{name}.{member}", attribute


@pytest.mark.parametrize("name, value", list(public_objects()), ids=lambda item: str(item)[:40])
def test_every_public_object_is_documented_in_python_terms(name, value):
    doc = inspect.getdoc(value)
    assert doc and doc.strip(), f"{name} has no docstring"
    shown = pydoc.render_doc(value, renderer=pydoc.plaintext)
    for internal in INTERNAL_NAMES:
        assert internal not in doc and internal not in shown, f"{name} shows {internal!r}"
    if isinstance(value, type):
        assert value.__module__ == "ostrel", name


def test_the_package_is_installed_with_its_stubs(tmp_path):
    build = os.environ.get("OSTREL_TEST_BUILD_DIR")
    if not build:
        pytest.skip("OSTREL_TEST_BUILD_DIR is not set (CTest sets it)")
    run = subprocess.run([os.environ.get("OSTREL_TEST_CMAKE", "cmake"), "--install", build,
                          "--component", "python", "--prefix", str(tmp_path)],
                         capture_output=True, text=True, timeout=120, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    installed = {path.name for path in tmp_path.rglob("ostrel/*")}
    assert {"__init__.py", "__init__.pyi", "_ostrel.pyi", "py.typed"} <= installed
