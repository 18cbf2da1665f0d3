"""The module surface of `_sorvane`: members, classes, argument errors, the native error and defects."""

import importlib.machinery
import inspect
import json
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import _sorvane


def test_members_in_order():
    assert _sorvane.__all__ == ["version", "Client", "ChatStream", "SorvaneNativeError"]
    for name in _sorvane.__all__:
        assert hasattr(_sorvane, name)
    assert _sorvane.__doc__ == ""


ROOT = Path(__file__).resolve().parents[2]

PUBLIC = ["ChatStream", "Client", "SorvaneNativeError", "version"]
HOOKS = ["_raise_defect", "_probe_block", "_probe_async", "_probe_counts", "_log_capture", "_log_events"]


def test_the_module_a_user_gets_has_no_test_entry_points():
    """The tests load the test build (`testing/` in the build directory); the module built beside
    it, the one `pip install .` installs, has the public members only."""
    here = Path(_sorvane.__file__).parent
    if here.name != "testing":
        pytest.skip("the module under test is not the test build of a build directory")
    build = here.parent
    if not any((build / ("_sorvane" + suffix)).is_file() for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        pytest.skip(f"{build} holds no module a user gets (not built)")
    assert all(hasattr(_sorvane, name) for name in HOOKS)  # so the check below can fail
    script = f"""import sys
sys.path.insert(0, {str(build)!r})
import _sorvane
assert _sorvane.__file__.startswith({str(build)!r}), _sorvane.__file__
print(sorted(n for n in dir(_sorvane) if not (n.startswith("__") and n.endswith("__"))))"""
    done = subprocess.run([sys.executable, "-I", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(PUBLIC)


def test_version():
    assert _sorvane.version() == "0.6.0"
    assert inspect.signature(_sorvane.version) == inspect.Signature()
    with pytest.raises(TypeError):
        _sorvane.version(1)


def test_the_version_is_written_once_in_cmake():
    """`version()` and the package metadata both take the version of CMakeLists.txt's `project()`."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    project = re.search(r"^project\(sorvane\b[^)]*\bVERSION\s+([0-9.]+)\)", cmake, re.MULTILINE)
    assert project and _sorvane.version() == project.group(1)
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert "version" not in pyproject["project"] and pyproject["project"]["dynamic"] == ["version"]
    rule = pyproject["tool"]["scikit-build"]["metadata"]["version"]
    assert (rule["provider"], rule["input"]) == ("scikit_build_core.metadata.regex", "CMakeLists.txt")
    assert re.search(rule["regex"], cmake, re.MULTILINE).group("value") == _sorvane.version()


def test_class_names_and_signatures():
    assert _sorvane.Client.__name__ == "Client"
    assert _sorvane.ChatStream.__name__ == "ChatStream"
    assert _sorvane.Client.__text_signature__ == "(config_json)"
    methods = {
        _sorvane.Client: ["chat_completions", "async_chat_completions", "chat_completions_stream",
                          "async_chat_completions_stream"],
        _sorvane.ChatStream: ["next", "async_next"],
    }
    for cls, names in methods.items():
        for name in names:
            params = list(inspect.signature(getattr(cls, name)).parameters)
            assert params == (["self", "request_json"] if cls is _sorvane.Client else ["self"]), name
    assert _sorvane.ChatStream.__doc__.startswith("A handle over one streamed reply.")
    assert _sorvane.Client.chat_completions_stream.__doc__ == (
        "Opens a stream, blocking \u2014 the sync client's half, mirroring\n[`Client::chat_completions`].")
    assert _sorvane.ChatStream.next.__doc__ == (
        "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
        "shared runtime with the GIL released, exactly as `chat_completions` does.")
    assert not _sorvane.Client.async_chat_completions.__doc__
    assert not _sorvane.ChatStream.async_next.__doc__


def test_native_error_type():
    err = _sorvane.SorvaneNativeError
    assert issubclass(err, Exception)
    assert err.__bases__ == (Exception,)
    assert f"{err.__module__}.{err.__qualname__}" == "_sorvane.SorvaneNativeError"
    assert err.__doc__ == ("Raised by the native layer with a wire-format JSON message; the Python wrapper "
                           "translates it into typed exceptions.")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Client.__new__() missing 1 required positional argument: 'config_json'"),
        (("{}", "{}"), {}, "Client.__new__() takes 1 positional arguments but 2 were given"),
        (("{}", "{}", "{}"), {}, "Client.__new__() takes 1 positional arguments but 3 were given"),
        (("{}",), {"x": 1}, "Client.__new__() got an unexpected keyword argument 'x'"),
        ((), {"x": 1}, "Client.__new__() got an unexpected keyword argument 'x'"),
        (("{}",), {"config_json": "{}"}, "Client.__new__() got multiple values for argument 'config_json'"),
    ],
)
def test_client_argument_shapes(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _sorvane.Client(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("value, type_name", [(b"{}", "bytes"), (None, "NoneType"), (1, "int"), ({}, "dict")])
def test_client_argument_must_be_str(value, type_name):
    with pytest.raises(TypeError) as info:
        _sorvane.Client(value)
    assert "config_json" in str(info.value)
    assert f"'{type_name}'" in str(info.value)


def test_client_argument_without_utf8_form():
    with pytest.raises(TypeError) as info:
        _sorvane.Client("\udc80")
    assert "config_json" in str(info.value)


def native_error_record(config_json):
    """The error record raised by `Client(config_json)`, parsed, with the raw text."""
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        _sorvane.Client(config_json)
    assert len(info.value.args) == 1
    text = info.value.args[0]
    assert isinstance(text, str)
    return json.loads(text), text


def test_native_error_carries_one_compact_record():
    record, text = native_error_record("")
    assert list(record) == ["class", "status", "headers", "error"]
    assert list(record["error"]) == ["message", "type", "param", "code"]
    assert record["error"]["param"] is None
    assert text == json.dumps(record, separators=(",", ":"), ensure_ascii=False)


def test_chat_stream_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        _sorvane.ChatStream()


@pytest.mark.parametrize("name", ["Client", "ChatStream"])
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_sorvane, name),), {})


def test_panic_exception_is_not_an_exception():
    hook = getattr(_sorvane, "_raise_defect", None)
    if hook is None:
        pytest.skip("built without the test hooks")
    with pytest.raises(BaseException) as info:
        try:
            hook("an OpenAiError is plain data and always serializes")
        except Exception:  # a defect must not be caught here
            pytest.fail("a defect was caught as an Exception")
    panic = type(info.value)
    assert not issubclass(panic, Exception)
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, _sorvane.SorvaneNativeError)
    assert str(info.value) == "an OpenAiError is plain data and always serializes"
    assert "_raise_defect" not in _sorvane.__all__


def test_client_from_the_built_in_configuration():
    assert type(_sorvane.Client("{}")) is _sorvane.Client
    assert type(_sorvane.Client(config_json="{}")) is _sorvane.Client
    assert type(_sorvane.Client('[null, 30, null, {"openai": {"api_key": "k"}}]')) is _sorvane.Client


def test_a_first_client_loads_neither_tls_nor_signing_nor_idna_libraries():
    """Importing the module and building a client loads no more than it needs: OpenSSL (token
    signing, a TLS connection's certificate store) and libidn2 (a host that is not ASCII) are
    loaded when first needed, and libcurl by the first request."""
    script = """
import _sorvane
_sorvane.Client("{}")
_sorvane.Client('[null, 30, null, {"openai": {"api_key": "k"}}]')
with open("/proc/self/maps") as maps:
    print("\\n".join(sorted({line.split()[-1] for line in maps if ".so" in line})))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": str(Path(_sorvane.__file__).parent)})
    assert done.returncode == 0, done.stderr
    loaded = [Path(path).name for path in done.stdout.split()]
    assert any(name.startswith("_sorvane") for name in loaded), loaded  # so the check below can fail
    for library in ("libssl.so", "libcrypto.so", "libidn2.so", "libunistring.so", "libcurl.so"):
        assert not [name for name in loaded if name.startswith(library)], (library, loaded)


def test_importing_the_module_leaves_threading_unimported():
    # A program that never uses threads does not pay for the threading module at start-up (-S: no
    # site hook that imports it first).
    script = "import sys, _sorvane; _sorvane.Client('{}'); print('threading' in sys.modules)"
    done = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": str(Path(_sorvane.__file__).parent)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False"]


class StrSubclass(str):
    pass


def test_client_accepts_a_str_subclass():
    assert type(_sorvane.Client(StrSubclass("{}"))) is _sorvane.Client


@pytest.mark.parametrize(
    "config_json, message",
    [
        ("", "invalid input: EOF while parsing a value at line 1 column 0"),
        ("{} {}", "invalid input: trailing characters at line 1 column 4"),
        ('{"timeout_secs": -1}', "invalid input: invalid value: integer `-1`, expected u64 at line 1 column 19"),
        ('{"providers": {"openai": {"key": "x"}}}',
         "invalid input: unknown field `key`, expected `api_key` or `base_url` at line 1 column 31"),
        ('{"Specs_path": "x"}',
         "invalid input: unknown field `Specs_path`, expected one of `specs_path`, `timeout_secs`, "
         "`stream_read_timeout_secs`, `providers` at line 1 column 13"),
        ("\u00e9", "invalid input: expected value at line 1 column 1"),
    ],
)
def test_bad_configuration_raises_the_error_record(config_json, message):
    record, _ = native_error_record(config_json)
    assert record == {
        "class": "bad_request",
        "status": 400,
        "headers": {},
        "error": {"message": message, "type": "invalid_request_error", "param": None, "code": "invalid_request"},
    }


def test_empty_configuration_record_text():
    _, text = native_error_record("")
    assert text == (
        '{"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: EOF while parsing a '
        'value at line 1 column 0","type":"invalid_request_error","param":null,"code":"invalid_request"}}')


def test_native_error_is_caught_as_exception():
    with pytest.raises(Exception) as info:
        _sorvane.Client("[]")
    assert isinstance(info.value, _sorvane.SorvaneNativeError)


REQUEST_METHODS = ["chat_completions", "async_chat_completions", "chat_completions_stream",
                   "async_chat_completions_stream"]


@pytest.mark.parametrize("name", REQUEST_METHODS)
def test_request_method_argument_errors(name):
    method = getattr(_sorvane.Client("{}"), name)
    call = f"Client.{name}()"
    cases = [
        ((), {}, f"{call} missing 1 required positional argument: 'request_json'"),
        (("{}", "{}"), {}, f"{call} takes 1 positional arguments but 2 were given"),
        (("{}",), {"stream": True}, f"{call} got an unexpected keyword argument 'stream'"),
        (("{}",), {"request_json": "{}"}, f"{call} got multiple values for argument 'request_json'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            method(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        method(b"{}")
    assert "request_json" in str(info.value) and "'bytes'" in str(info.value)
