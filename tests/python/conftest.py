"""Shared fixtures: the fake upstream provider (plain and TLS) and its test CA, a second provider,
the test module's roster as a file, and an environment without provider keys or Google Cloud
credentials. Shared builders: a client's configuration and the client (`client_config`,
`build_client`) and a chat-completion request (`chat_request`); test modules and the scripts
they run in child interpreters import them from here.

The tests load the test build of the module, whose private hooks (`_raise_defect`, the bridge's
probes, the log sink) the module a user gets does not have: a build with tests on writes it to
`testing/` in the build directory. When PYTHONPATH names a build directory, its `testing/` comes
first, for this run and every child interpreter it starts."""

import importlib.machinery
import json
import os
import sys


def _put_the_test_build_first():
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    for entry in filter(None, paths):
        testing = os.path.join(os.path.abspath(entry), "testing")
        if any(os.path.isfile(os.path.join(testing, "_sorvane" + suffix))
               for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            if testing not in paths:
                sys.path.insert(0, testing)
                os.environ["PYTHONPATH"] = os.pathsep.join([testing] + paths)
            return


_put_the_test_build_first()

import pytest  # noqa: E402

import _sorvane  # noqa: E402
from fake_provider import FakeProvider, LocalCA, closed_port, release_closed_ports

# The one message of a request that does not say otherwise.
HI = [{"role": "user", "content": "hi"}]

# A roster of one OpenAI-compatible provider, "compat", whose model "compat/m" serves whole replies
# and streams (its base URL never reached: clients declare the fake provider's).
COMPAT_ROSTER = """providers:
  compat:
    base_url: http://127.0.0.1:9/v1
    models:
      compat/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
"""

# The tests run against the module built with the address sanitizer (its runtime preloaded), whose
# allocator makes memory figures meaningless.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def client_config(providers, **settings):
    """A client's configuration as a dict (for `json.dumps`): `providers` maps each provider's name
    to a pair, its API key (None declares none) and its base URL (a fake provider's, or a closed
    port for one the test never reaches); `settings` are the other keys (`specs_path`,
    `timeout_secs`, `stream_read_timeout_secs`, ...), taken as given."""
    declared = {name: {"base_url": url} if key is None else {"api_key": key, "base_url": url}
                for name, (key, url) in providers.items()}
    return {**settings, "providers": declared}


def build_client(providers, **settings):
    """A `_sorvane.Client` of `client_config(providers, **settings)`."""
    return _sorvane.Client(json.dumps(client_config(providers, **settings)))


def chat_request(model=None, messages=None, **members):
    """A chat-completion request as compact JSON text: `messages` (one user message, "hi", unless
    given), then `model` unless None, then `members` in their order (`models=[...]`,
    `stream=True`, `max_tokens=16`, ...)."""
    body = {"messages": HI if messages is None else messages}
    if model is not None:
        body["model"] = model
    body.update(members)
    return json.dumps(body, separators=(",", ":"))


# The variables a client reads a built-in provider's key or the roster's path from.
KEY_VARIABLES = (
    "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY", "MISTRAL_API_KEY",
    "OPENAI_API_KEY", "OPENCODE_API_KEY", "OPENROUTER_API_KEY", "SORVANE_SPECS",
)


@pytest.fixture(autouse=True)
def _closed_ports_released():
    # The ports closed_port() holds closed stay so until the test has ended.
    yield
    release_closed_ports()


@pytest.fixture(autouse=True)
def _loopback_bypasses_proxies(monkeypatch):
    # Requests to the fake providers never go through a proxy set in the environment.
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return LocalCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def provider():
    """A fake provider over plain HTTP; `provider.url` is its base URL."""
    with FakeProvider() as p:
        yield p


@pytest.fixture
def roster_file(request, tmp_path):
    """The test module's ROSTER text written to a file of the test's own; its path."""
    path = tmp_path / "roster.yaml"
    path.write_text(request.module.ROSTER, encoding="utf-8")
    return str(path)


@pytest.fixture
def second_upstream():
    """Another fake provider over plain HTTP, for a second candidate."""
    with FakeProvider() as p:
        yield p


@pytest.fixture
def tls_provider(test_ca):
    """A fake provider over HTTPS with a certificate from the run's own CA; its
    `ca_file` (and `ca_dir`, a hashed directory or None) name what to trust."""
    with FakeProvider(tls=test_ca.server_context()) as p:
        p.ca_file = test_ca.ca_file
        p.ca_dir = test_ca.hashed_dir()
        yield p


@pytest.fixture
def clean_env(monkeypatch):
    """No provider key variable and no SORVANE_SPECS for the test: its clients see only what it declares.
    A module that wants this for every test says `pytestmark = pytest.mark.usefixtures("clean_env")`."""
    for name in KEY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def no_google_credentials(clean_env, monkeypatch, tmp_path):
    """Nowhere to find Google Cloud credentials but what the test puts there: no
    GOOGLE_APPLICATION_CREDENTIALS, HOME and CLOUDSDK_CONFIG at empty temporary directories
    (`home`, `gcloud-config`), the metadata server at a closed local port and PATH at an empty
    `bin` directory (where a test may put a fake gcloud). Returns the temporary root."""
    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    for name, variable in (("home", "HOME"), ("gcloud-config", "CLOUDSDK_CONFIG"), ("bin", "PATH")):
        (tmp_path / name).mkdir()
        monkeypatch.setenv(variable, str(tmp_path / name))
    monkeypatch.setenv("GCE_METADATA_HOST", f"127.0.0.1:{closed_port()}")
    return tmp_path
