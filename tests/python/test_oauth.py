"""Providers marked `auth: oauth` end to end: the bearer token on whole, awaitable and streamed
requests, one grant shared by concurrent requests, refreshing and falling back to a held token,
each way of finding Google Cloud credentials (credentials files, the metadata server, the gcloud
command) against local fakes, their order, each of them hanging, and the errors when there are
none, which end a `models` chain.

No test can reach a real Google address: every one runs with GOOGLE_APPLICATION_CREDENTIALS
unset or pointing at a temporary file, CLOUDSDK_CONFIG and HOME at temporary directories,
GCE_METADATA_HOST at a local fake or a closed local port, and PATH at a directory that holds
no gcloud but the test's own fake."""

import asyncio
import json
import os
import threading
import time
from pathlib import Path

import pytest

from child import in_thread
from conftest import build_client, chat_request
from fake_provider import (DONE, METADATA_TOKEN_PATH, FakeMetadataServer, FakeProvider, OAuthTokenEndpoint, Reply,
                           anthropic_message, anthropic_text_events, closed_port, echoing_key, sse, token_reply)
from records import error_record as error_of

SCOPE = "https://www.googleapis.com/auth/cloud-platform"
DECLARED_KEY = "declared-key-never-sent"
CLIENT_ID = "client-id.apps"
CLIENT_SECRET = "client-secret-xyz"
REFRESH_TOKEN = "refresh-token-xyz"
GEMINI = "google/gemini"
REFRESH = {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET, "refresh_token": REFRESH_TOKEN}

# The roster calls the OAuth provider "google"; its credential errors still say "vertex".
ROSTER = """providers:
  google:
    base_url: http://127.0.0.1:9/v1
    auth: oauth
    models:
      google/gemini:
        model: gemini-up
        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
      google/claude:
        model: claude-up
        supported_apis:
          - {api: anthropic_messages}
          - {api: anthropic_messages_stream}
        capabilities:
          max_output_tokens: 1024
  keyed:
    base_url: http://127.0.0.1:9/v1
    models:
      keyed/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
"""

REPLY = {
    "id": "chatcmpl-1",
    "object": "chat.completion",
    "created": 1700000000,
    "model": "gemini-up",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"}, "finish_reason": "stop"}],
}

CHUNK = {"id": "c1", "object": "chat.completion.chunk", "created": 1700000000, "model": "gemini-up",
         "choices": [{"index": 0, "delta": {"content": "hi"}, "finish_reason": None}]}


class Machine:
    """This test's view of the machine's Google credentials, all in a temporary directory."""

    def __init__(self, root: Path, monkeypatch):
        self.root = root
        self.monkeypatch = monkeypatch
        self.bin = root / "bin"
        self.config = root / "gcloud-config"

    @property
    def adc_file(self) -> Path:
        return self.config / "application_default_credentials.json"

    def credentials_file(self, content, name="credentials.json") -> str:
        path = self.root / name
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return str(path)

    def name_file(self, path: str) -> None:
        self.monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", path)

    def gcloud(self, body: str) -> None:
        path = self.bin / "gcloud"
        path.write_text("#!/bin/sh\n" + body, encoding="utf-8")
        path.chmod(0o755)


@pytest.fixture(autouse=True)
def machine(no_google_credentials, monkeypatch):
    return Machine(no_google_credentials, monkeypatch)


@pytest.fixture
def provider():
    """The OAuth provider's upstream: answers every request not scripted otherwise with REPLY."""
    with FakeProvider() as p:
        p.serve_default(Reply(headers=[("Content-Type", "application/json")], body=json.dumps(REPLY).encode()))
        yield p


@pytest.fixture
def token_server():
    with FakeProvider() as p:
        yield p


@pytest.fixture
def keyed():
    with FakeProvider() as p:
        yield p


def make_client(roster_file, upstream_url, keyed_url="http://127.0.0.1:9/v1", timeout_secs=10):
    """The module's client: google at `upstream_url` (its declared key is never sent) and keyed."""
    return build_client({"google": (DECLARED_KEY, upstream_url + "/v1"), "keyed": ("sk-keyed", keyed_url)},
                        specs_path=roster_file, timeout_secs=timeout_secs)


def authorized_user(token_uri: str) -> dict:
    return {"type": "authorized_user", "token_uri": token_uri, **REFRESH}


def assert_no_secret(text: str):
    for secret in (CLIENT_SECRET, REFRESH_TOKEN, DECLARED_KEY, "tok-", "PRIVATE KEY"):
        assert secret not in text, text


def bearers(provider):
    return [r.header("authorization") for r in provider.requests]


def with_authorized_user(machine, token_server, **endpoint_options) -> OAuthTokenEndpoint:
    endpoint = OAuthTokenEndpoint(token_server, refresh=REFRESH, **endpoint_options)
    machine.name_file(machine.credentials_file(authorized_user(endpoint.url)))
    return endpoint


# --- the token on every kind of request --------------------------------------------------------


def test_every_kind_of_request_on_both_protocols_carries_one_cached_token(machine, roster_file, provider, token_server):
    endpoint = with_authorized_user(machine, token_server)
    client = make_client(roster_file, provider.url)

    provider.reply(json=REPLY)
    assert json.loads(client.chat_completions(chat_request(GEMINI)))["choices"][0]["message"]["content"] == "hello"

    provider.reply(json=REPLY)

    async def awaited():
        return await client.async_chat_completions(chat_request(GEMINI))

    assert json.loads(asyncio.run(awaited()))["model"] == "google/gemini"

    provider.stream([sse(CHUNK), DONE])
    stream = client.chat_completions_stream(chat_request(GEMINI, stream=True))
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "hi"
    assert stream.next() is None

    provider.stream([sse(CHUNK), DONE])

    async def awaited_stream():
        s = await client.async_chat_completions_stream(chat_request(GEMINI, stream=True))
        return [await s.async_next(), await s.async_next()]

    first, end = asyncio.run(awaited_stream())
    assert json.loads(first)["choices"][0]["delta"]["content"] == "hi" and end is None

    # The Anthropic messages protocol carries the same token, in the same header.
    provider.reply(json=anthropic_message())
    reply = client.chat_completions(chat_request("google/claude"))
    assert json.loads(reply)["choices"][0]["message"]["content"] == "hello"
    provider.anthropic_stream(anthropic_text_events(["hi"]))
    stream = client.chat_completions_stream(chat_request("google/claude", stream=True))
    assert json.loads(stream.next())["choices"][0]["delta"]["role"] == "assistant"

    assert bearers(provider) == ["Bearer tok-1"] * 6
    assert [r.path for r in provider.requests] == ["/v1/chat/completions"] * 4 + ["/v1/messages"] * 2
    assert all(r.header("x-api-key") is None for r in provider.requests)
    assert endpoint.grants == 1 and endpoint.problems == []
    # The declared api_key of an OAuth provider is never sent, upstream or to the token endpoint.
    for r in provider.requests + token_server.requests:
        assert all(DECLARED_KEY not in v for _, v in r.headers)
        assert DECLARED_KEY.encode() not in r.body


def test_ten_concurrent_requests_on_an_empty_cache_make_one_grant(machine, roster_file, provider, token_server):
    endpoint = with_authorized_user(machine, token_server, delay=0.3)
    client = make_client(roster_file, provider.url)
    for _ in range(10):
        provider.reply(json=REPLY)

    async def main():
        return await asyncio.gather(*(client.async_chat_completions(chat_request(GEMINI)) for _ in range(10)))

    assert len(asyncio.run(main())) == 10
    assert bearers(provider) == ["Bearer tok-1"] * 10
    assert endpoint.grants == 1
    assert len(token_server.requests) == 1


def test_a_blocking_call_on_the_loop_thread_while_an_awaitable_open_fetches_the_token(machine, roster_file, provider,
                                                                                        token_server):
    # The awaitable open takes the token cache's lock and fetches the token; a blocking call on
    # the loop's own thread then waits for that lock. The fetch must go on while the loop's thread
    # is held, or the blocking call waits for its whole timeout.
    # 3 s left: every request fetches a token. The first, blocking, finds the credentials.
    endpoint = with_authorized_user(machine, token_server, expires_in=3)
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    endpoint.delay = 0.3
    provider.stream([sse(CHUNK), DONE])
    provider.stream([sse(CHUNK), DONE])

    async def main():
        opening = client.async_chat_completions_stream(chat_request(GEMINI, stream=True))
        blocking = client.chat_completions_stream(chat_request(GEMINI, stream=True))
        stream = await opening
        return [blocking.next(), await stream.async_next()]

    start = time.monotonic()
    firsts = in_thread(lambda: asyncio.run(main()), 30, "a blocking call beside an open fetching the token")
    assert time.monotonic() - start < 5
    assert [json.loads(f)["choices"][0]["delta"]["content"] for f in firsts] == ["hi", "hi"]
    assert endpoint.grants == 3 and endpoint.problems == []


def test_a_token_an_awaitable_open_fetches_reaches_other_threads_while_its_loop_is_busy(machine, roster_file,
                                                                                         provider, token_server):
    # The open takes the token cache's lock to fetch a token; its loop's thread then runs other
    # Python code for a while. A blocking call on another thread, waiting for that lock, must not
    # wait for the loop: the fetch goes on on the runtime.
    endpoint = with_authorized_user(machine, token_server, expires_in=3)  # every request fetches
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))  # finds the credentials
    endpoint.delay = 0.3
    provider.stream([sse(CHUNK), DONE])
    provider.stream([sse(CHUNK), DONE])
    firsts = []

    def other_thread():
        firsts.append(client.chat_completions_stream(chat_request(GEMINI, stream=True)).next())

    async def main():
        opening = client.async_chat_completions_stream(chat_request(GEMINI, stream=True))
        other = threading.Thread(target=other_thread, daemon=True)
        other.start()
        time.sleep(2.0)  # the loop's thread is busy, in no call of the module
        served_meanwhile = not other.is_alive()
        other.join(10)
        stream = await opening
        firsts.append(await stream.async_next())
        return served_meanwhile

    assert in_thread(lambda: asyncio.run(main()), 30, "an open fetching the token beside another thread")
    assert [json.loads(f)["choices"][0]["delta"]["content"] for f in firsts] == ["hi", "hi"]
    assert endpoint.problems == []


# --- refreshing ------------------------------------------------------------------------------


def test_short_lived_tokens_are_fetched_again_at_their_refresh_time(machine, roster_file, provider, token_server):
    # 3 s left: refreshed at once, so every request fetches.
    endpoint = with_authorized_user(machine, token_server, expires_in=3)
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer tok-1", "Bearer tok-2"]

    # 8 s left: refreshed 5 s before the expiry, so within 3 s of the grant.
    endpoint.expires_in = 8
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    client.chat_completions(chat_request(GEMINI))
    time.sleep(3.2)
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider)[2:] == ["Bearer tok-3", "Bearer tok-3", "Bearer tok-4"]
    assert endpoint.problems == []


def test_a_failed_refresh_serves_the_held_token_until_it_expires(machine, roster_file, provider, token_server):
    # 6 s left: refreshed 5 s before the expiry, so within 1 s of the grant.
    endpoint = with_authorized_user(machine, token_server, expires_in=6)
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    granted = time.monotonic()  # the grant arrived before this
    endpoint.refuse_with = 503
    time.sleep(1.2)
    client.chat_completions(chat_request(GEMINI))  # the refresh fails; the held token still serves
    assert bearers(provider) == ["Bearer tok-1", "Bearer tok-1"]
    assert len(token_server.requests) == 2

    time.sleep(max(0.0, granted + 6.2 - time.monotonic()))
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    assert record["status"] == 401 and record["class"] == "authentication"
    assert record["error"]["code"] == "credential_resolution_failed"
    assert record["error"]["message"] == (
        f"could not resolve credentials for vertex: the token endpoint `{endpoint.url}` answered HTTP 503 "
        "(temporarily_unavailable)")
    assert len(provider.requests) == 2


def test_a_token_that_has_already_expired_is_refused(machine, roster_file, provider, token_server):
    endpoint = with_authorized_user(machine, token_server, expires_in=-10)
    client = make_client(roster_file, provider.url)
    for grants in (1, 2):  # never held: each request fetches again
        record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
        assert record["status"] == 500 and record["error"]["code"] == "internal_error"
        assert record["error"]["message"] == (
            "internal error: the token provider returned a token that was already expired")
        assert endpoint.grants == grants
    assert provider.requests == []


# --- the kinds of credentials ----------------------------------------------------------------


def test_a_service_account_sends_an_rs256_assertion_the_endpoint_verifies(machine, roster_file, provider,
                                                                          token_server):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    email = "runner@project.iam.gserviceaccount.com"
    endpoint = OAuthTokenEndpoint(token_server, service_account=(key.public_key(), email, "kid-7", SCOPE))
    machine.name_file(machine.credentials_file({
        "type": "service_account", "project_id": "project", "private_key_id": "kid-7", "private_key": pem,
        "client_email": email, "client_id": "1", "token_uri": endpoint.url,
    }))
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    assert endpoint.problems == []
    assert bearers(provider) == ["Bearer tok-1"]

    # A key that is not the account's: the endpoint refuses the assertion.
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    endpoint.service_account = (other.public_key(), email, "kid-7", SCOPE)
    client = make_client(roster_file, provider.url)
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    assert record["error"]["message"] == (
        f"could not resolve credentials for vertex: the token endpoint `{endpoint.url}` answered HTTP 400 "
        "(invalid_grant)")
    assert endpoint.problems == ["assertion does not verify: InvalidSignature"]
    assert_no_secret(json.dumps(record))


def test_the_metadata_server(machine, roster_file, provider, monkeypatch):
    with FakeProvider() as server:
        metadata = FakeMetadataServer(server)
        monkeypatch.setenv("GCE_METADATA_HOST", metadata.host)
        client = make_client(roster_file, provider.url)
        client.chat_completions(chat_request(GEMINI))
        client.chat_completions(chat_request(GEMINI))
        assert bearers(provider) == ["Bearer md-tok-1"] * 2
        # Finding the server took no request beside the one token GET.
        assert [r.path for r in server.requests] == [METADATA_TOKEN_PATH]
        assert all(r.method == "GET" and r.header("metadata-flavor") == "Google" for r in server.requests)

        # Once the server is found, a token reply without the flavor is not trusted: the held
        # token serves until it expires, then the request fails.
        metadata.expires_in = 2  # refreshed at once, expired within 2 s
        client = make_client(roster_file, provider.url)
        client.chat_completions(chat_request(GEMINI))
        granted = time.monotonic()
        metadata.flavor = None
        client.chat_completions(chat_request(GEMINI))
        assert bearers(provider)[2:] == ["Bearer md-tok-2"] * 2
        time.sleep(max(0.0, granted + 2.1 - time.monotonic()))
        record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
        assert record["error"]["message"] == (
            f"could not resolve credentials for vertex: the token reply from `{metadata.host}` does not carry "
            "`Metadata-Flavor: Google`, so it is not trusted")
        assert len(provider.requests) == 4

        # A server whose first reply lacks it is no metadata server: nothing is found there.
        record = error_of(lambda: make_client(roster_file, provider.url).chat_completions(chat_request(GEMINI)))
        assert record["error"]["code"] == "credential_resolution_failed"
        assert (f"what answered at `{metadata.host}` is no metadata server (its reply lacks `Metadata-Flavor: "
                "Google`)") in record["error"]["message"]
        assert len(provider.requests) == 4


def test_the_gcloud_command(machine, roster_file, provider):
    args = machine.root / "args"
    machine.gcloud(f'printf "%s\\n" "$@" > {args}\nprintf "gcloud-tok\\n"\n')
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer gcloud-tok"]
    assert args.read_text() == "auth\nprint-access-token\n"

    machine.gcloud("echo 'ERROR: (gcloud.auth) not logged in' >&2\nexit 2\n")
    client = make_client(roster_file, provider.url)
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    assert record["error"]["message"] == (
        "could not resolve credentials for vertex: `gcloud auth print-access-token` exited with status 2")


def test_sources_see_the_environment_the_client_was_built_with(machine, roster_file, provider, token_server,
                                                              monkeypatch):
    with_authorized_user(machine, token_server)
    client = make_client(roster_file, provider.url)
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(machine.root / "missing.json"))
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer tok-1"]

    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS")
    seen = machine.root / "seen"
    machine.gcloud(f'printf "%s\\n" "$MARK" > {seen}\necho gcloud-tok\n')
    monkeypatch.setenv("MARK", "at build")
    client = make_client(roster_file, provider.url)
    monkeypatch.setenv("MARK", "later")
    monkeypatch.setenv("PATH", str(machine.root / "elsewhere"))
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider)[-1] == "Bearer gcloud-tok"
    assert seen.read_text() == "at build\n"


PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def acting_as_proxy(proxy):
    """Makes `proxy` answer what is sent through it: a grant for any URL ending in /token, the chat
    reply for anything else. Returns it."""
    def answer(r):
        if r.path.endswith("/token"):
            return token_reply("proxied-tok")
        return Reply(headers=[("Content-Type", "application/json")], body=json.dumps(REPLY).encode())

    proxy.serve_default(answer)
    return proxy


@pytest.mark.parametrize("change", ["proxy set after the build", "proxy unset after the build",
                                    "CA bundle named after the build", "CA bundle unnamed after the build",
                                    "metadata host changed after the build", "metadata server with a proxy"])
def test_token_fetches_keep_to_the_settings_the_client_was_built_with(machine, roster_file, provider, token_server,
                                                                      tls_provider, monkeypatch, change):
    # Token requests go out on the client's own HTTP client: its proxy and trusted roots as they were
    # when it was built, whatever the environment says later; the metadata server always directly.
    with FakeProvider() as proxy, FakeProvider() as other:
        acting_as_proxy(proxy)
        through_proxy = change in ("proxy unset after the build", "metadata server with a proxy")
        if through_proxy:  # at the build: loopback goes through the proxy too
            for name in ("NO_PROXY", "no_proxy"):
                monkeypatch.delenv(name)
            monkeypatch.setenv("http_proxy", proxy.url)
        endpoint = None
        if change.startswith("CA bundle"):
            endpoint = OAuthTokenEndpoint(tls_provider, refresh=REFRESH)
            machine.name_file(machine.credentials_file(authorized_user(endpoint.url)))
            if change == "CA bundle unnamed after the build":
                monkeypatch.setenv("SSL_CERT_FILE", tls_provider.ca_file)
            else:
                monkeypatch.delenv("SSL_CERT_FILE", raising=False)
                monkeypatch.delenv("SSL_CERT_DIR", raising=False)
        elif change.startswith("metadata"):
            metadata = FakeMetadataServer(token_server)
            other_metadata = FakeMetadataServer(other)
            monkeypatch.setenv("GCE_METADATA_HOST", metadata.host)
        else:
            endpoint = with_authorized_user(machine, token_server)
        client = make_client(roster_file, provider.url)

        # What changes after the build.
        if change == "proxy set after the build":
            for name in ("NO_PROXY", "no_proxy"):
                monkeypatch.delenv(name)
            for name in PROXY_VARIABLES:
                monkeypatch.setenv(name, proxy.url)
        elif change == "proxy unset after the build":
            monkeypatch.delenv("http_proxy")
            monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
        elif change == "CA bundle unnamed after the build":
            monkeypatch.setenv("SSL_CERT_FILE", str(machine.root / "no-such-bundle.pem"))
        elif change == "CA bundle named after the build":
            monkeypatch.setenv("SSL_CERT_FILE", tls_provider.ca_file)
        elif change == "metadata host changed after the build":
            monkeypatch.setenv("GCE_METADATA_HOST", other_metadata.host)
        elif change == "metadata server with a proxy":
            pass  # the proxy of the build stays in place

        if change == "CA bundle named after the build":
            record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
            assert record["error"]["message"] == (
                f"could not resolve credentials for vertex: the token request to `{endpoint.url}` failed: error sending "
                f"request for url ({endpoint.url})")
            assert endpoint.grants == 0
            return
        client.chat_completions(chat_request(GEMINI))
        sent_through_proxy = [r.path for r in proxy.requests]
        if change == "proxy unset after the build":
            assert sent_through_proxy == [endpoint.url, provider.url + "/v1/chat/completions"]
            assert proxy.requests[1].header("authorization") == "Bearer proxied-tok"
            assert endpoint.grants == 0
        elif change == "metadata server with a proxy":
            assert sent_through_proxy == [provider.url + "/v1/chat/completions"]
            assert proxy.requests[0].header("authorization") == "Bearer md-tok-1"
            assert metadata.tokens == 1
        else:
            assert sent_through_proxy == []
            assert bearers(provider) == ["Bearer md-tok-1" if change.startswith("metadata") else "Bearer tok-1"]
            assert other.requests == []


def test_token_fetches_share_the_clients_connections(machine, roster_file, provider, token_server, monkeypatch):
    # Looking for the metadata server (its first token) and the next token request use one pool.
    metadata = FakeMetadataServer(token_server, expires_in=2)  # due for a refresh at once
    monkeypatch.setenv("GCE_METADATA_HOST", metadata.host)
    client = make_client(roster_file, provider.url)
    for _ in range(3):
        client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer md-tok-1", "Bearer md-tok-2", "Bearer md-tok-3"]
    assert token_server.connections == 1


@pytest.mark.parametrize("expires_in", [1e10, 1e300])
def test_a_token_whose_expiry_is_too_far_off_to_represent_serves_later_requests(machine, roster_file, provider,
                                                                               token_server, expires_in):
    endpoint = with_authorized_user(machine, token_server, expires_in=expires_in)
    client = make_client(roster_file, provider.url)
    for _ in range(3):
        client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer tok-1"] * 3
    assert endpoint.grants == 1


@pytest.mark.parametrize("ending", [" ", "\t", "\r\n", " \t \r\n", "\n\n", "  \n"])
def test_gclouds_token_is_used_without_the_blanks_after_it(machine, roster_file, provider, ending):
    token = "gcloud-secret-token"
    machine.gcloud(f"printf '{token}{ending}'\n")
    client = make_client(roster_file, provider.url)
    provider.respond(echoing_key(401))
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    # Sent bare, and registered bare: the upstream's echo of it is masked.
    assert provider.requests[0].header("authorization") == f"Bearer {token}"
    assert token not in json.dumps(record)
    assert "Incorrect API key provided: [REDACTED]" in record["error"]["message"]


def test_a_token_a_header_cannot_carry_is_refused(machine, roster_file, provider):
    machine.gcloud("printf 'two\\nlines\\n'\n")  # the trailing line feed is dropped, the inner one stays
    client = make_client(roster_file, provider.url)
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    assert record["status"] == 500
    assert record["error"]["message"] == "internal error: the OAuth token holds a byte that cannot be sent in a header"
    assert provider.requests == []


def test_sources_are_tried_in_order(machine, roster_file, provider, token_server, monkeypatch):
    named = OAuthTokenEndpoint(token_server, refresh=REFRESH)
    with FakeProvider() as default_server, FakeProvider() as metadata_server:
        default = OAuthTokenEndpoint(default_server, refresh=REFRESH)
        machine.name_file(machine.credentials_file(authorized_user(named.url)))
        machine.adc_file.write_text(json.dumps(authorized_user(default.url)), encoding="utf-8")
        metadata = FakeMetadataServer(metadata_server)
        monkeypatch.setenv("GCE_METADATA_HOST", metadata.host)
        machine.gcloud('echo gcloud-tok\n')

        def bearer_of_a_new_client():
            make_client(roster_file, provider.url).chat_completions(chat_request(GEMINI))
            return bearers(provider)[-1]

        assert bearer_of_a_new_client() == "Bearer tok-1"  # the named file
        assert named.grants == 1 and default.grants == 0 and metadata.tokens == 0
        monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS")
        assert bearer_of_a_new_client() == "Bearer tok-1"  # the application-default file
        assert named.grants == 1 and default.grants == 1
        machine.adc_file.unlink()
        assert bearer_of_a_new_client() == "Bearer md-tok-1"
        monkeypatch.setenv("GCE_METADATA_HOST", f"127.0.0.1:{closed_port()}")
        assert bearer_of_a_new_client() == "Bearer gcloud-tok"


def test_a_named_file_that_cannot_be_used_is_an_error_and_nothing_else_is_tried(machine, roster_file, provider):
    ran = machine.root / "gcloud-ran"
    machine.gcloud(f": > {ran}\necho gcloud-tok\n")  # shell built-ins only: PATH holds no tools
    missing = str(machine.root / "missing.json")
    broken = machine.credentials_file('{"type": "authorized_user", "client_secret": "' + CLIENT_SECRET + '",}')
    other = machine.credentials_file({"type": "external_account", "refresh_token": REFRESH_TOKEN}, "other.json")
    cases = [
        (missing, f"GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: `{missing}` does not exist"),
        (broken, f"`{broken}` is not valid JSON: trailing comma at line 1 column 66"),
        (other, f"`{other}` holds credentials of type `external_account`, which sorvane cannot use; it reads "
                "`authorized_user` and `service_account` files"),
        # The file's content given in place of its name is never shown.
        (json.dumps(authorized_user("http://127.0.0.1:9/token")),
         "GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: the named file (its name is not shown: it "
         "looks like a credentials file's content, not a path) does not exist"),
    ]
    for path, message in cases:
        machine.name_file(path)
        record = error_of(lambda: make_client(roster_file, provider.url).chat_completions(chat_request(GEMINI)))
        assert record["error"]["message"] == "could not resolve credentials for vertex: " + message
        assert_no_secret(json.dumps(record))
    assert not ran.exists()
    assert provider.requests == []


# --- hanging sources and no credentials ------------------------------------------------------


@pytest.mark.parametrize("source", ["token endpoint", "metadata server", "gcloud"])
def test_a_hanging_source_ends_the_request_within_the_time_bound(machine, roster_file, provider, token_server,
                                                                 monkeypatch, source):
    if source == "token endpoint":
        token_server.serve_default(Reply(hang=True))
        machine.name_file(machine.credentials_file(authorized_user(token_server.url + "/token")))
    elif source == "metadata server":
        metadata = FakeMetadataServer(token_server)
        metadata.hang_tokens = True
        monkeypatch.setenv("GCE_METADATA_HOST", metadata.host)
    else:
        machine.gcloud("exec /bin/sleep 30\n")
    client = make_client(roster_file, provider.url, timeout_secs=1)
    start = time.monotonic()
    record = error_of(lambda: client.chat_completions(chat_request(GEMINI)))
    assert time.monotonic() - start < 4.0
    assert record["status"] == 401 and record["error"]["code"] == "credential_resolution_failed"
    assert record["error"]["message"].startswith("could not resolve credentials for vertex: ")
    if source == "gcloud":
        assert record["error"]["message"].endswith("did not finish within 1s and was stopped")
    if source == "metadata server":  # no answer while looking for it: no metadata server there
        assert "no Google Cloud credentials found" in record["error"]["message"]
    assert provider.requests == []


def test_with_no_credentials_every_request_fails_and_looks_again(machine, roster_file, provider):
    client = make_client(roster_file, provider.url)
    host = os.environ["GCE_METADATA_HOST"]
    expected = {
        "class": "authentication",
        "status": 401,
        "headers": {},
        "error": {
            "message": "could not resolve credentials for vertex: no Google Cloud credentials found: "
                       f"GOOGLE_APPLICATION_CREDENTIALS is not set, there is no `{machine.adc_file}`, no metadata "
                       f"server answered at `{host}`, and there is no `gcloud` on PATH",
            "type": "invalid_request_error",
            "param": None,
            "code": "credential_resolution_failed",
        },
    }
    assert error_of(lambda: client.chat_completions(chat_request(GEMINI))) == expected
    assert error_of(lambda: client.chat_completions_stream(chat_request(GEMINI, stream=True))) == expected
    machine.gcloud("echo late-tok\n")  # found by the next request of the same client
    client.chat_completions(chat_request(GEMINI))
    assert bearers(provider) == ["Bearer late-tok"]


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("failure", ["no credentials", "expired token"])
def test_credential_errors_end_a_models_chain(machine, roster_file, provider, keyed, token_server, streamed, failure):
    if failure == "expired token":
        with_authorized_user(machine, token_server, expires_in=-10)
        message = "internal error: the token provider returned a token that was already expired"
    else:
        message = "could not resolve credentials for vertex: no Google Cloud credentials found"
    keyed.reply(json=REPLY)
    client = make_client(roster_file, provider.url, keyed_url=keyed.url + "/v1")
    chain = chat_request(models=["google/gemini", "keyed/m"], **({"stream": True} if streamed else {}))
    call = client.chat_completions_stream if streamed else client.chat_completions
    record = error_of(lambda: call(chain))
    assert record["error"]["message"].startswith(message)
    assert record["error"]["code"] in ("credential_resolution_failed", "internal_error")
    assert keyed.requests == [] and provider.requests == []
