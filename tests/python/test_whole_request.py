"""Whole requests end to end: one `Client`, fake providers on loopback, the exact upstream request,
the caller's reply text, failover between candidates and the error records of every way it ends."""

import asyncio
import json
import time

import pytest

import _sorvane
from conftest import build_client, chat_request
from fake_provider import closed_port
from records import error_record

ROSTER = """providers:
  alpha:
    base_url: http://127.0.0.1:9/v1
    models:
      alpha/m:
        model: m-upstream
        supported_apis:
          - {api: openai_compat_chat_completions}
  beta:
    base_url: http://127.0.0.1:9/v1
    models:
      beta/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
"""

REPLY = {
    "id": "chatcmpl-1",
    "object": "chat.completion",
    "created": 1700000000,
    "model": "m-upstream-2024",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4},
}


@pytest.fixture(autouse=True)
def no_trust_variables(clean_env, monkeypatch):
    """No key variables, and no trust store named by the environment: each test declares its own."""
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)


def make_client(roster_file, alpha_url, beta_url="http://127.0.0.1:9/v1", **settings):
    """The module's client: alpha and beta (a closed port unless given)."""
    return build_client({"alpha": ("sk-alpha", alpha_url), "beta": ("sk-beta", beta_url)},
                        specs_path=roster_file, **settings)


@pytest.fixture(params=["blocking", "awaited", "awaited beside others"])
def send(request):
    """Sends a whole request: blocking; or awaited in a loop of its own, alone (the loop then waits
    for the reply itself) or beside two pending calls (it then goes on on the runtime's loops)."""
    if request.param == "blocking":
        return lambda client, text: client.chat_completions(text)
    beside = 0 if request.param == "awaited" else 2
    if beside and not hasattr(_sorvane, "_probe_async"):
        pytest.skip("test hooks not built")

    def awaited(client, text):
        async def main():
            others = [_sorvane._probe_async("text", 30.0, "pending") for _ in range(beside)]
            try:
                future = client.async_chat_completions(text)
                if beside:
                    assert _sorvane._loop_watched_runs(asyncio.get_running_loop()) == 0
                return await future
            finally:
                for other in others:
                    other.cancel()
        return asyncio.run(main())
    return awaited


def test_whole_request_reaches_the_declared_provider_exactly(roster_file, provider):
    provider.reply(json=REPLY)
    client = make_client(roster_file, provider.url + "/v1///")
    text = client.chat_completions(chat_request(model="alpha/m", temperature=1, x="\u001f"))

    (sent,) = provider.requests
    assert sent.method == "POST"
    assert sent.path == "/v1/chat/completions"
    assert sent.header("content-type") == "application/json"
    assert sent.header("authorization") == "Bearer sk-alpha"
    assert sent.header("x-api-key") is None
    assert sent.body == (b'{"model":"m-upstream","messages":[{"role":"user","content":"hi"}],'
                         b'"temperature":1.0,"x":"\\u001f"}')
    assert text == ('{"id":"chatcmpl-1","choices":[{"finish_reason":"stop","index":0,"message":'
                    '{"content":"hello","refusal":null,"role":"assistant"}}],"created":1700000000,'
                    '"model":"alpha/m","object":"chat.completion","usage":{"completion_tokens":1,'
                    '"prompt_tokens":3,"total_tokens":4}}')


def test_keyword_argument_and_refusals_before_anything_is_sent(roster_file, provider):
    client = make_client(roster_file, provider.url)
    provider.reply(json=REPLY)
    assert json.loads(client.chat_completions(request_json=chat_request(model="alpha/m")))["model"] == "alpha/m"

    cases = [
        (chat_request("alpha/m", stream=True), "invalid input: stream: true asks for chunks; call chat_completions_stream"),
        (chat_request(stream=True), "invalid input: stream: true asks for chunks; call chat_completions_stream"),
        ("", "invalid input: EOF while parsing a value at line 1 column 0"),
        ("[]", "invalid input: invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column 0"),
        (chat_request(model="alpha/m") + "x", "invalid input: trailing characters at line 1 column 64"),
        (chat_request(model="nobody/m"), "invalid model string 'nobody/m': no registered model spec"),
        (chat_request(models=["alpha/m", "nobody/m"]), "invalid model string 'nobody/m': no registered model spec"),
    ]
    for text, message in cases:
        record = error_record(lambda: client.chat_completions(text))
        assert record["error"]["message"] == message, text
        assert record["status"] == 400
    assert len(provider.requests) == 1


# (status, body, headers) of a first candidate that fails in a way the next one may not, and the
# kind's code in the candidates-exhausted record.
FAILOVER_CASES = [
    (429, {"error": {"message": "slow down", "type": "rate_limit_error"}}, "rate_limit_exceeded"),
    (429, {"error": {"message": "no money", "code": "insufficient_quota"}}, "insufficient_quota"),
    (503, {"error": {"message": "busy"}}, "server_error"),
    (500, {"error": {"message": "boom"}}, None),
    (401, {"error": {"message": "bad key"}}, "invalid_api_key"),
    (403, {"error": {"message": "forbidden"}}, None),
    (404, {"error": {"message": "gone", "code": "model_not_found"}}, "model_not_found"),
]


@pytest.mark.parametrize("status,body,code", FAILOVER_CASES)
def test_failover_kinds_move_on_to_the_next_candidate(roster_file, provider, second_upstream, status, body, code, send):
    provider.reply(status=status, json=body)
    second_upstream.reply(json=REPLY)
    client = make_client(roster_file, provider.url, second_upstream.url)
    reply = json.loads(send(client, chat_request(models=["alpha/m", "beta/m"])))
    assert reply["model"] == "beta/m"
    assert len(provider.requests) == 1 and len(second_upstream.requests) == 1
    assert second_upstream.requests[0].json()["model"] == "m"


def test_connection_error_moves_on(roster_file, second_upstream, send):
    second_upstream.reply(json=REPLY)
    client = make_client(roster_file, f"http://127.0.0.1:{closed_port()}/v1", second_upstream.url)
    assert json.loads(send(client, chat_request(models=["alpha/m", "beta/m"])))["model"] == "beta/m"


@pytest.mark.parametrize("status,body,message_start,code", [
    (400, json.dumps({"error": {"message": "bad"}}), "alpha returned HTTP 400: bad", None),
    (200, "", "could not decode alpha response: EOF while parsing a value at line 1 column 0", "decode_error"),
    (200, "[]", "could not decode alpha response: invalid type: sequence, expected struct "
               "CreateChatCompletionResponse", "decode_error"),
])
def test_other_failures_end_the_request_at_once(roster_file, provider, second_upstream, status, body, message_start, code, send):
    provider.reply(status=status, body=body)
    client = make_client(roster_file, provider.url, second_upstream.url)
    record = error_record(lambda: send(client, chat_request(models=["alpha/m", "beta/m"])))
    assert record["error"]["message"].startswith(message_start)
    assert record["error"]["code"] == code
    assert second_upstream.requests == []


def test_all_candidates_failing_lists_every_attempt(roster_file, provider, second_upstream, send):
    provider.reply(status=503, json={"error": {"message": "busy"}})
    second_upstream.reply(status=429, json={"error": {"message": "slow"}})
    client = make_client(roster_file, provider.url, second_upstream.url)
    record = error_record(lambda: send(client, chat_request(models=["alpha/m", "beta/m", "alpha/m"])))
    assert record == {
        "class": "internal_server", "status": 503, "headers": {},
        "error": {"message": 'all candidates exhausted for the ["alpha/m", "beta/m"] chain (2 attempted)',
                  "type": "server_error", "param": None, "code": "candidates_exhausted"},
    }


def test_single_model_reports_its_own_error(roster_file, provider):
    provider.reply(status=503, json={"error": {"message": "busy"}}, headers={"retry-after": "7", "x-request-id": "r1"})
    client = make_client(roster_file, provider.url)
    record = error_record(lambda: client.chat_completions(chat_request(model="alpha/m")))
    assert record == {
        "class": "internal_server", "status": 503, "headers": {"retry-after": "7", "x-request-id": "r1"},
        "error": {"message": "alpha returned HTTP 503: busy", "type": "server_error", "param": None,
                  "code": "server_error"},
    }


@pytest.mark.parametrize("headers,expected", [
    ({"retry-after": "30"}, {"retry-after": "30"}),
    ({"retry-after": " +0030\t"}, {"retry-after": "30"}),
    ({"retry-after": "3.5"}, {}),
    ({"retry-after": "Wed, 21 Oct 2015 07:28:00 GMT"}, {}),
    ({"retry-after": "18446744073709551616"}, {}),
    ({"x-request-id": "abc", "request-id": "def"}, {"x-request-id": "abc"}),
    ({"request-id": "def"}, {"x-request-id": "def"}),
    # Blanks around a field value are not part of it on the wire.
    ({"x-request-id": " spaced "}, {"x-request-id": "spaced"}),
    ({"x-request-id": ""}, {"x-request-id": ""}),
])
def test_retry_after_and_request_id_reach_the_record(roster_file, provider, headers, expected):
    provider.reply(status=429, json={"error": {"message": "slow"}}, headers=headers)
    client = make_client(roster_file, provider.url)
    record = error_record(lambda: client.chat_completions(chat_request(model="alpha/m")))
    assert record["headers"] == expected
    assert record["class"] == "rate_limit"


def test_deadline_ends_a_chain_whose_second_candidate_hangs(roster_file, provider, second_upstream, send):
    # The first answers late, so the second one's own exchange timeout would pass well after the deadline.
    provider.reply(status=429, json={"error": {"message": "slow"}}, delay=0.5)
    second_upstream.hang()
    client = make_client(roster_file, provider.url, second_upstream.url, timeout_secs=1)
    started = time.monotonic()
    record = error_record(lambda: send(client, chat_request(models=["alpha/m", "beta/m"])))
    elapsed = time.monotonic() - started
    assert record["status"] == 504 and record["error"]["code"] == "deadline_exceeded"
    assert record["error"]["message"] == "failover deadline exceeded (1 attempted)"
    assert 0.8 < elapsed < 5


def test_a_lone_hanging_candidate_is_a_connection_error(roster_file, provider, send):
    provider.hang()
    client = make_client(roster_file, provider.url, timeout_secs=1)
    record = error_record(lambda: send(client, chat_request(model="alpha/m")))
    assert record["class"] == "api_connection" and record["status"] is None
    assert record["error"]["message"] == (
        f"network error talking to alpha: error sending request for url ({provider.url}/chat/completions)")


def test_tls_provider_needs_its_ca(roster_file, tls_provider, monkeypatch):
    tls_provider.reply(json=REPLY)
    record = error_record(
        lambda: make_client(roster_file, tls_provider.url).chat_completions(chat_request("alpha/m")))
    assert record["class"] == "api_connection"

    monkeypatch.setenv("SSL_CERT_FILE", tls_provider.ca_file)
    client = make_client(roster_file, tls_provider.url)
    assert json.loads(client.chat_completions(chat_request(model="alpha/m")))["model"] == "alpha/m"


def test_async_chat_completions_returns_the_reply(roster_file, provider):
    import asyncio
    provider.reply(json=REPLY)
    client = make_client(roster_file, provider.url)

    async def main():
        future = client.async_chat_completions(chat_request(model="alpha/m"))
        assert isinstance(future, asyncio.Future)
        return await future

    assert json.loads(asyncio.run(main()))["model"] == "alpha/m"
