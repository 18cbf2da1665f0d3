"""No credential of a client leaves the module: upstreams that echo the key they were sent (an
error quoting it, an HTML page listing the request headers, an error event inside a stream), a
key read from its variable, an OAuth token, a `base_url` carrying a password and a query, and a
key configured or read with blanks around it (ASCII or Unicode white space) that an upstream
echoes trimmed.
For whole and streamed requests, single models and `models` chains, the record, `str(exc)`,
`repr(exc)` and every log event (through the test build's log sink) show "[REDACTED]" instead."""

import json

import pytest

import _sorvane
from conftest import build_client, chat_request
from fake_provider import DONE, OAuthTokenEndpoint, Reply, closed_port, echoing_key, quoting_headers, sse

MASK = "[REDACTED]"
ALPHA_KEY = "sk-alpha-declared-0123456789"
BETA_KEY = "sk-beta-from-variable-9876543210"
PASSWORD = "url-pass-word-1"
QUERY_KEY = "url-query-key-2"

SURFACES = """        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
"""

# alpha's key is declared; beta's is read from its variable; google gets OAuth tokens.
ROSTER = f"""providers:
  alpha:
    base_url: http://127.0.0.1:9/v1
    models:
      alpha/m:
{SURFACES}  beta:
    base_url: http://127.0.0.1:9/v1
    env_api_key: SORVANE_TEST_BETA_KEY
    models:
      beta/m:
{SURFACES}  google:
    base_url: http://127.0.0.1:9/v1
    auth: oauth
    models:
      google/gemini:
{SURFACES}"""

CHUNK = {"id": "c1", "object": "chat.completion.chunk", "created": 1700000000, "model": "up",
         "choices": [{"index": 0, "delta": {"content": "hi"}, "finish_reason": None}]}


@pytest.fixture(autouse=True)
def environment(no_google_credentials, monkeypatch):
    """beta's key in its variable; Google credentials only from what a test names: no real file,
    server or command is found."""
    monkeypatch.setenv("SORVANE_TEST_BETA_KEY", BETA_KEY)


@pytest.fixture
def log_events():
    """The events logged during the test, read through the test build's private sink."""
    if not hasattr(_sorvane, "_log_capture"):
        pytest.skip("test hooks not built")
    _sorvane._log_capture(True)
    yield _sorvane._log_events
    _sorvane._log_capture(False)


def make_client(roster_file, alpha_url, beta_url="http://127.0.0.1:9/v1", google_url="http://127.0.0.1:9/v1"):
    """The module's client: alpha with its declared key; beta and google with none declared."""
    return build_client({"alpha": (ALPHA_KEY, alpha_url), "beta": (None, beta_url), "google": (None, google_url)},
                        specs_path=roster_file, timeout_secs=10)


def failure(call):
    """The raised SorvaneNativeError's record (parsed), with every text it shows."""
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        call()
    exc = info.value
    return json.loads(exc.args[0]), [exc.args[0], str(exc), repr(exc)]


def run(client, stream, **fields):
    if stream:
        return failure(lambda: client.chat_completions_stream(chat_request(**fields, stream=True)))
    return failure(lambda: client.chat_completions(chat_request(**fields)))


def assert_hidden(texts, secrets):
    for text in texts:
        for secret in secrets:
            assert secret not in text, text


def logged_texts(events):
    return [t for target, _, message, fields in events() for t in [target, message] + [v for _, v in fields]]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_keys_echoed_by_upstreams_are_masked_everywhere(roster_file, provider, second_upstream, log_events,
                                                        stream):
    provider.serve_default(echoing_key(401))
    second_upstream.serve_default(quoting_headers(502))
    client = make_client(roster_file, provider.url, second_upstream.url)
    secrets = [ALPHA_KEY, BETA_KEY]

    record, texts = run(client, stream, model="alpha/m")
    assert record["class"] == "authentication" and record["error"]["code"] == "invalid_api_key"
    assert record["error"]["message"] == f"alpha returned HTTP 401: Incorrect API key provided: {MASK}"
    assert record["headers"] == {"x-request-id": f"req-{MASK}"}
    assert_hidden(texts, secrets)

    record, texts = run(client, stream, model="beta/m")
    assert record["status"] == 502
    assert f"<td>authorization</td><td>Bearer {MASK}</td>" in record["error"]["message"]
    assert_hidden(texts, secrets)

    record, texts = run(client, stream, models=["alpha/m", "beta/m"])
    assert record["error"]["code"] == "candidates_exhausted"
    assert_hidden(texts, secrets)

    # The upstreams did get the keys, and every failed attempt was logged with its error masked.
    assert provider.requests[0].header("authorization") == f"Bearer {ALPHA_KEY}"
    assert second_upstream.requests[0].header("authorization") == f"Bearer {BETA_KEY}"
    errors = [dict(fields)["error"] for _, _, _, fields in log_events() if "error" in dict(fields)]
    assert len(errors) == 4 and all(MASK in e for e in errors)
    assert_hidden(logged_texts(log_events), secrets)
    assert_hidden([repr(client)], secrets)


def test_an_error_event_inside_an_open_stream_is_masked(roster_file, provider, log_events):
    error = {"error": {"message": f"key {ALPHA_KEY} was revoked", "type": "invalid_request_error"}}
    provider.stream([sse(CHUNK), sse(error), DONE])
    stream = make_client(roster_file, provider.url).chat_completions_stream(chat_request("alpha/m", stream=True))
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "hi"
    record, texts = failure(stream.next)
    assert record["error"]["message"].endswith(f"key {MASK} was revoked")
    assert_hidden(texts + logged_texts(log_events), [ALPHA_KEY])


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_a_base_url_password_and_query_stay_out_of_network_errors(roster_file, second_upstream, log_events, stream):
    port = closed_port()
    base_url = f"http://user:{PASSWORD}@127.0.0.1:{port}/v1?key={QUERY_KEY}"
    second_upstream.serve_default(quoting_headers(503))
    client = make_client(roster_file, base_url, second_upstream.url)

    record, texts = run(client, stream, model="alpha/m")
    assert record["class"] == "api_connection"
    assert record["error"]["message"] == (
        f"network error talking to alpha: error sending request for url (http://user@127.0.0.1:{port}/v1?{MASK})")
    assert_hidden(texts, [PASSWORD, QUERY_KEY])

    # In a chain, and when the next upstream quotes the password and query back.
    record, texts = run(client, stream, models=["alpha/m", "beta/m"])
    assert record["error"]["code"] == "candidates_exhausted"
    assert_hidden(texts + logged_texts(log_events), [PASSWORD, QUERY_KEY, BETA_KEY])


def test_an_oauth_token_echoed_by_the_upstream_is_masked(roster_file, tmp_path, monkeypatch, provider,
                                                         second_upstream, log_events):
    endpoint = OAuthTokenEndpoint(second_upstream, refresh={"client_id": "cid", "client_secret": "csecret",
                                                   "refresh_token": "rtoken"})
    credentials = tmp_path / "credentials.json"
    credentials.write_text(json.dumps({"type": "authorized_user", "token_uri": endpoint.url, **endpoint.refresh}))
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(credentials))
    provider.serve_default(echoing_key(401))
    client = make_client(roster_file, "http://127.0.0.1:9/v1", google_url=provider.url)

    for stream in (False, True):
        record, texts = run(client, stream, model="google/gemini")
        assert record["error"]["message"] == f"google returned HTTP 401: Incorrect API key provided: {MASK}"
        assert_hidden(texts, ["tok-1"])
    assert [r.header("authorization") for r in provider.requests] == ["Bearer tok-1"] * 2
    assert endpoint.grants == 1
    assert_hidden(logged_texts(log_events), ["tok-1"])


# A key with blanks, tabs, CRs or LFs at its ends (a stray space from a file or an `export`), or
# with Unicode white space (a no-break or ideographic space copied from a web page).
BARE_KEY = "sk-edged-key-0123456789"
EDGED_KEYS = {"trailing blank": BARE_KEY + " ", "trailing tab": BARE_KEY + "\t", "leading blank": " " + BARE_KEY,
              "blanks and tabs at both ends": "\t " + BARE_KEY + " \t",
              "trailing no-break space": BARE_KEY + "\u00a0", "ideographic spaces at both ends": "\u3000" + BARE_KEY + "\u3000",
              "Unicode and ASCII blanks": " \u00a0" + BARE_KEY + "\u2009\t"}
UNSENDABLE_KEYS = {"trailing CR LF": BARE_KEY + "\r\n", "leading LF": "\n" + BARE_KEY}
# Where the key comes from and the protocol it is sent with: alpha's is declared, beta's read from
# its variable (both OpenAI-compatible); anthropic's is declared and sent in `x-api-key`.
KEY_HOLDERS = {"declared": ("alpha", "alpha/m"), "from its variable": ("beta", "beta/m"),
               "anthropic": ("anthropic", "anthropic/claude-haiku-4-5")}


def edged_key_client(roster_file, monkeypatch, holder, key, url, second_url):
    """A client whose `holder` has `key` and its base URL at `url`; the others are at `second_url`
    with their ordinary keys."""
    monkeypatch.setenv("SORVANE_TEST_BETA_KEY", key if holder == "beta" else BETA_KEY)
    keys = {"alpha": ALPHA_KEY, "anthropic": "sk-ant-ordinary-0123"}
    if holder != "beta":
        keys[holder] = key
    return build_client({"alpha": (keys["alpha"], url if holder == "alpha" else second_url),
                         "beta": (None, url if holder == "beta" else second_url),
                         "anthropic": (keys["anthropic"], url if holder == "anthropic" else second_url)},
                        specs_path=roster_file, timeout_secs=10)


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
@pytest.mark.parametrize("key", EDGED_KEYS.values(), ids=EDGED_KEYS.keys())
@pytest.mark.parametrize("holder, model", KEY_HOLDERS.values(), ids=KEY_HOLDERS.keys())
def test_a_key_with_blanks_around_it_is_masked_when_echoed_trimmed(roster_file, monkeypatch, provider,
                                                                   second_upstream, log_events, holder, model,
                                                                   key, stream):
    provider.serve_default(echoing_key(401, trim=True))
    second_upstream.serve_default(quoting_headers(502))
    other = "beta/m" if holder != "beta" else "alpha/m"
    client = edged_key_client(roster_file, monkeypatch, holder, key, provider.url, second_upstream.url)

    record, texts = run(client, stream, model=model)
    assert record["class"] == "authentication"
    # (A leading blank is masked with the key where the upstream wrote one before it.)
    assert record["error"]["message"].replace(f" {MASK}", MASK).endswith(f"Incorrect API key provided:{MASK}")
    assert_hidden(texts, [BARE_KEY])
    record, texts = run(client, stream, models=[model, other])
    assert record["error"]["code"] == "candidates_exhausted"
    assert_hidden(texts, [BARE_KEY])

    # The key went out as configured (the fake drops the blanks at the ends of a header's value
    # only), and the failed attempts were logged masked.
    sent = [r.header("x-api-key" if holder == "anthropic" else "authorization").encode("latin-1").decode()
            for r in provider.requests]
    assert sent == [key.strip(" \t") if holder == "anthropic" else f"Bearer {key}".rstrip(" \t")] * 2
    errors = [dict(fields)["error"] for _, _, _, fields in log_events() if "error" in dict(fields)]
    assert len(errors) == 3 and all(MASK in e for e in errors)
    assert_hidden(logged_texts(log_events), [BARE_KEY])


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
@pytest.mark.parametrize("key", UNSENDABLE_KEYS.values(), ids=UNSENDABLE_KEYS.keys())
@pytest.mark.parametrize("holder, model", KEY_HOLDERS.values(), ids=KEY_HOLDERS.keys())
def test_a_key_with_line_breaks_around_it_is_masked_trimmed(roster_file, monkeypatch, provider, second_upstream,
                                                           log_events, holder, model, key, stream):
    # Such a key cannot be put in a header: its request fails before anything is sent. An upstream
    # that quotes the bare key anyway (another provider's, here) has it masked all the same.
    provider.serve_default(echoing_key(401, trim=True))
    quoted = json.dumps({"error": {"message": f"leaked: {BARE_KEY}", "type": "server_error"}}).encode()
    second_upstream.serve_default(Reply(status=503, headers=[("Content-Type", "application/json")], body=quoted))
    other = "beta/m" if holder != "beta" else "alpha/m"
    client = edged_key_client(roster_file, monkeypatch, holder, key, provider.url, second_upstream.url)

    record, texts = run(client, stream, model=model)
    assert record["error"]["code"] == "internal_error" and provider.requests == []
    assert_hidden(texts, [BARE_KEY])
    record, texts = run(client, stream, models=[other, model])
    assert record["error"]["code"] == "internal_error" and provider.requests == []
    assert_hidden(texts, [BARE_KEY])
    record, texts = run(client, stream, model=other)
    assert record["error"]["message"].endswith(f"leaked: {MASK}")
    assert_hidden(texts, [BARE_KEY])
    errors = [dict(fields)["error"] for _, _, _, fields in log_events() if "error" in dict(fields)]
    assert sum(f"leaked: {MASK}" in e for e in errors) == 2
    assert_hidden(logged_texts(log_events), [BARE_KEY])
