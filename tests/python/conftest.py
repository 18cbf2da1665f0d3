"""Shared fixtures: the fake upstream provider (plain and TLS) and its test CA, a second provider,
and the test module's roster as a file."""

import pytest

from fake_provider import FakeProvider, LocalCA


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
