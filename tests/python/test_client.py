"""Building a `Client`: configurations, roster files (`specs_path`, `SORVANE_SPECS`) and the error
records that `Client(...)` raises."""

import json

import pytest

import _sorvane

pytestmark = pytest.mark.usefixtures("clean_env")

BUILTIN = "anthropic, deepseek, kimi, mistral, openai, opencode, openrouter"

LOCAL = """providers:
  local:
    base_url: {base_url}
    env_api_key: LOCAL_API_KEY
    models:
      local/m:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
"""


def roster(tmp_path, text, name="roster.yaml"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def record(config):
    """The error record raised by Client(config), parsed, with its raw text."""
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        _sorvane.Client(config)
    assert len(info.value.args) == 1
    text = info.value.args[0]
    assert isinstance(text, str)
    return json.loads(text), text


def invalid_input(message):
    return {
        "class": "bad_request", "status": 400, "headers": {},
        "error": {"message": "invalid input: " + message, "type": "invalid_request_error", "param": None,
                  "code": "invalid_request"},
    }


def invalid_roster(detail):
    return {
        "class": "internal_server", "status": 500, "headers": {},
        "error": {"message": "could not load the model roster: " + detail, "type": "server_error", "param": None,
                  "code": "invalid_roster"},
    }


@pytest.mark.parametrize(
    "config",
    [
        "{}",
        '{"providers":{}}',
        '{"providers":{"openai":{"api_key":"sk-declared","base_url":"http://127.0.0.1:9/v1"}}}',
        '{"providers":{"anthropic":{}, "deepseek":["k", null]}}',
        '{"timeout_secs":0,"stream_read_timeout_secs":5}',
        '{"timeout_secs":18446744073709551615}',
        "[null,null,null,null]",
    ],
)
def test_configurations_that_build(config):
    assert isinstance(_sorvane.Client(config), _sorvane.Client)


@pytest.mark.parametrize(
    "providers, first_missing",
    [
        ({"nope": {}}, "nope"),
        ({"OpenAI": {}}, "OpenAI"),
        ({"zeta": {}, "openai": {}, "alpha": {"api_key": "k"}}, "alpha"),
    ],
)
def test_undeclared_provider(providers, first_missing):
    got, text = record(json.dumps({"providers": providers}))
    assert got == invalid_input(
        f"providers: `{first_missing}` is not a provider sorvane serves; the roster has {BUILTIN}")
    # The record's keys come in their fixed order, compact.
    assert text.startswith('{"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: ')


def test_undeclared_provider_lists_a_roster_files_providers(tmp_path):
    path = roster(tmp_path, LOCAL.format(base_url="http://127.0.0.1:8080/v1"))
    got, _ = record(json.dumps({"specs_path": path, "providers": {"lokal": {}}}))
    assert got == invalid_input(
        "providers: `lokal` is not a provider sorvane serves; the roster has anthropic, deepseek, kimi, local, "
        "mistral, openai, opencode, openrouter")
    # The declared name that the file provides is accepted.
    _sorvane.Client(json.dumps({"specs_path": path, "providers": {"local": {"api_key": "k"}}}))


def test_missing_roster_file(tmp_path):
    path = str(tmp_path / "absent.yaml")
    got, _ = record(json.dumps({"specs_path": path}))
    assert got == invalid_roster(f"{path}: No such file or directory (os error 2)")


def test_roster_error_is_reported_before_declared_providers(tmp_path):
    path = str(tmp_path / "absent.yaml")
    got, _ = record(json.dumps({"specs_path": path, "providers": {"nope": {}}}))
    assert got["error"]["code"] == "invalid_roster"


def test_roster_file_that_fails_a_check(tmp_path):
    path = roster(tmp_path, LOCAL.format(base_url="http://127.0.0.1:8080/v1/"))
    got, _ = record(json.dumps({"specs_path": path}))
    assert got == invalid_roster(
        f"{path}: `local`: base_url `http://127.0.0.1:8080/v1/` ends with `/`; endpoints append their own path, "
        "which would produce a doubled slash")


def test_roster_file_that_is_not_utf8(tmp_path):
    path = tmp_path / "latin1.yaml"
    path.write_bytes(b"providers: {}\n# caf\xe9\n")
    got, _ = record(json.dumps({"specs_path": str(path)}))
    assert got == invalid_roster(f"{path}: stream did not contain valid UTF-8")


def test_sorvane_specs_names_the_roster(tmp_path, monkeypatch):
    bad = roster(tmp_path, LOCAL.format(base_url="http://127.0.0.1:8080/v1/"), "bad.yaml")
    good = roster(tmp_path, LOCAL.format(base_url="http://127.0.0.1:8080/v1"), "good.yaml")

    monkeypatch.setenv("SORVANE_SPECS", bad)
    got, _ = record("{}")
    assert got["error"]["code"] == "invalid_roster"
    assert got["error"]["message"].startswith(f"could not load the model roster: {bad}: `local`: ")

    # `specs_path` wins over SORVANE_SPECS.
    _sorvane.Client(json.dumps({"specs_path": good}))
    got, _ = record(json.dumps({"specs_path": good, "providers": {"lokal": {}}}))
    assert "local, mistral" in got["error"]["message"]

    # The variable's roster is routable: its providers can be declared.
    monkeypatch.setenv("SORVANE_SPECS", good)
    _sorvane.Client('{"providers":{"local":{}}}')

    # An empty SORVANE_SPECS means the built-in roster.
    monkeypatch.setenv("SORVANE_SPECS", "")
    got, _ = record('{"providers":{"local":{}}}')
    assert got == invalid_input(f"providers: `local` is not a provider sorvane serves; the roster has {BUILTIN}")


def test_empty_specs_path_is_a_roster_file(monkeypatch, tmp_path):
    # Present in the configuration, even empty, it is the roster file; SORVANE_SPECS is not read.
    monkeypatch.setenv("SORVANE_SPECS", roster(tmp_path, LOCAL.format(base_url="http://127.0.0.1:8080/v1")))
    got, _ = record('{"specs_path":""}')
    assert got["error"]["code"] == "invalid_roster"
    assert got["error"]["message"].startswith("could not load the model roster: : ")


@pytest.mark.parametrize(
    "config, message",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"providers":{"openai":null}}',
         "invalid type: null, expected struct ProviderConfig at line 1 column 27"),
        ('{"timeout_secs":-1}', "invalid value: integer `-1`, expected u64 at line 1 column 18"),
    ],
)
def test_configuration_text_errors(config, message):
    got, _ = record(config)
    assert got == invalid_input(message)


def test_keys_never_reach_the_record(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-very-secret\n")
    _sorvane.Client("{}")  # a key that cannot be sent is found per request, not here
    got, text = record('{"providers":{"openai":{"api_key":"sk-very-secret"},"nope":{}}}')
    assert "sk-very-secret" not in text
