"""Streamed requests against fake providers: what is sent upstream, the chunks the caller receives
(in order, byte for byte, then None for good), failover up to the first chunk, and the errors of
a stream that breaks off, stalls or sends something that does not read."""

import asyncio
import json
import threading

import pytest

import _sorvane
from child import check_output, in_thread, run_python
from conftest import build_client, chat_request, client_config
from fake_provider import DONE, OneShotUpstream, closed_port, sse

FIRST = "openai/gpt-4.1"
SECOND = "deepseek/deepseek-flash"


def client_for(first_url, second_url=None, **settings):
    """The module's client: openai at `first_url` and, when given, deepseek at `second_url`."""
    providers = {"openai": ("first-key", first_url)}
    if second_url is not None:
        providers["deepseek"] = ("second-key", second_url)
    return build_client(providers, **settings)


def chunk_text(content, model="upstream-name", cid="chatcmpl-1", tail=""):
    """An upstream chunk written in the caller's member order (so the caller's chunk is the same
    text with `model` replaced); `tail` adds members after "object"."""
    return ('{"id":"' + cid + '","choices":[{"delta":{"content":' + json.dumps(content, ensure_ascii=False) +
            '},"finish_reason":null,"index":0}],"created":1700000000,"model":"' + model +
            '","object":"chat.completion.chunk"' + tail + "}")


def event(text):
    return sse(text.encode())


def drain(stream):
    out = []
    while (item := stream.next()) is not None:
        out.append(item)
    return out


def error_record(call):
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        call()
    assert len(info.value.args) == 1
    return json.loads(info.value.args[0]), info.value.args[0]


def stream_error(message, status, code):
    return {"class": "internal_server", "status": status, "headers": {},
            "error": {"message": message, "type": "api_error", "param": None, "code": code}}


UPSTREAM_CHUNKS = [
    chunk_text("H\u00e9llo \u2014 ", tail=',"system_fingerprint":"fp"'),
    chunk_text("w\u00f6rld \U0001F600\n\"quoted\""),
    # A null usage stays null, and an unknown key follows the known members.
    '{"id":"chatcmpl-1","choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1700000000,'
    '"model":"upstream-name","object":"chat.completion.chunk","usage":null,"x_vendor":{"b":1,"a":[true,null]}}',
]


def as_caller_chunk(text, model=FIRST):
    return text.replace('"model":"upstream-name"', f'"model":"{model}"')


@pytest.mark.parametrize("stream_member", [{}, {"stream": False}, {"stream": None}, {"stream": True}])
def test_chunks_reach_the_caller_in_order_byte_exact_then_none(provider, stream_member):
    provider.stream([event(c) for c in UPSTREAM_CHUNKS] + [DONE])
    client = client_for(provider.url)
    stream = client.chat_completions_stream(chat_request(FIRST, **stream_member))
    assert type(stream) is _sorvane.ChatStream
    assert drain(stream) == [as_caller_chunk(c) for c in UPSTREAM_CHUNKS]
    assert stream.next() is None
    assert stream.next() is None

    (sent,) = provider.requests
    assert sent.method == "POST" and sent.path == "/chat/completions"
    assert sent.header("authorization") == "Bearer first-key"
    body = sent.json()
    assert body["stream"] is True
    assert body["model"] == "gpt-4.1"
    assert b'"stream":true' in sent.body


def test_the_first_next_hands_out_the_chunk_that_opened_the_stream(provider):
    # The second chunk comes long after the first; the stream is opened and the first chunk
    # taken while the upstream is still sending.
    provider.stream([event(chunk_text("one")), event(chunk_text("two")), DONE], gap=0.5)
    stream = client_for(provider.url).chat_completions_stream(chat_request(FIRST))
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "one"
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "two"
    assert stream.next() is None


def test_awaitable_opener_and_steps(provider):
    provider.stream([event(c) for c in UPSTREAM_CHUNKS] + [DONE])
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(chat_request(FIRST))
        out = []
        while (item := await stream.async_next()) is not None:
            out.append(item)
        return out, await stream.async_next()

    chunks, after = asyncio.run(main())
    assert chunks == [as_caller_chunk(c) for c in UPSTREAM_CHUNKS]
    assert after is None


def serving_second(second_upstream):
    second_upstream.stream([event(chunk_text("from second")), DONE])


def open_awaited(client, request):
    async def main():
        return await client.async_chat_completions_stream(request)

    return in_thread(lambda: asyncio.run(main()), 30, "an awaitable open")


@pytest.fixture(params=["blocking", "awaited"])
def open_stream(request):
    """Opens a stream with the blocking opener, or awaits the awaitable one (whose wait for the
    provider runs on the caller's loop) in a loop of its own."""
    if request.param == "blocking":
        return lambda client, req: client.chat_completions_stream(req)
    return open_awaited


@pytest.mark.parametrize("first_reply", [
    pytest.param(lambda p: p.reply(status=429, json={"error": {"message": "slow down"}}, headers={"retry-after": "3"}),
                 id="429"),
    pytest.param(lambda p: p.reply(status=500, json={"error": {"message": "boom"}}), id="500"),
    pytest.param(lambda p: p.reply(status=503, body="busy"), id="503"),
    pytest.param(lambda p: p.stream([b": warming up\n\n"]), id="truncated"),
    pytest.param(lambda p: p.stream([b"data: [DONE]"]), id="done-without-line-feed"),
    pytest.param(lambda p: p.stream([b": warming up\n\n"], close_early=True), id="broken"),
    pytest.param(lambda p: p.stream([b": warming up\n\n", event(chunk_text("late")), DONE], gap=3.0), id="stalled"),
])
def test_failures_before_the_first_chunk_move_on(provider, second_upstream, first_reply, open_stream):
    first_reply(provider)
    serving_second(second_upstream)
    client = client_for(provider.url, second_upstream.url, stream_read_timeout_secs=1)
    stream = open_stream(client, chat_request(models=[FIRST, SECOND]))
    assert drain(stream) == [as_caller_chunk(chunk_text("from second"), SECOND)]
    assert len(provider.requests) == 1
    assert len(second_upstream.requests) == 1
    assert second_upstream.requests[0].json()["stream"] is True


def test_an_unreachable_candidate_moves_on(second_upstream, open_stream):
    closed_url = f"http://127.0.0.1:{closed_port()}"
    serving_second(second_upstream)
    stream = open_stream(client_for(closed_url, second_upstream.url), chat_request(models=[FIRST, SECOND]))
    assert drain(stream) == [as_caller_chunk(chunk_text("from second"), SECOND)]


def test_every_candidate_failing_before_its_first_chunk(provider, second_upstream, open_stream):
    provider.stream([event(chunk_text("x")).rstrip(b"\n")])  # the event never completes
    second_upstream.reply(status=429, json={"error": {"message": "slow down"}})
    client = client_for(provider.url, second_upstream.url)
    record, _ = error_record(lambda: open_stream(client, chat_request(models=[FIRST, SECOND])))
    assert record["status"] == 503
    assert record["error"]["code"] == "candidates_exhausted"
    assert record["error"]["message"].startswith("all candidates exhausted for the [")
    assert record["error"]["message"].endswith("] chain (2 attempted)")


def test_a_single_model_reports_its_own_stream_failure(provider):
    provider.stream([b": warming up\n\n"])
    record, text = error_record(lambda: client_for(provider.url).chat_completions_stream(chat_request(FIRST)))
    assert record == stream_error("openai ended the stream before it was complete", 502, "stream_truncated")
    assert text == json.dumps(record, separators=(",", ":"))


def test_a_decode_error_on_the_first_chunk_commits_and_is_raised_by_the_first_next(provider, second_upstream):
    provider.stream([event("{not json}"), event(chunk_text("never")), DONE])
    serving_second(second_upstream)
    client = client_for(provider.url, second_upstream.url)
    stream = client.chat_completions_stream(chat_request(models=[FIRST, SECOND]))
    record, _ = error_record(stream.next)
    assert record["status"] == 502
    assert record["error"]["code"] == "decode_error"
    assert record["error"]["message"].startswith("could not decode openai response: ")
    assert record["error"]["message"].endswith(" at line 1 column 2")
    assert stream.next() is None
    assert stream.next() is None
    assert second_upstream.requests == []


def test_an_error_after_the_first_chunk_is_raised_once_then_the_stream_ends(provider, second_upstream):
    provider.stream([event(chunk_text("one")), event(chunk_text("two"))])
    serving_second(second_upstream)
    stream = client_for(provider.url, second_upstream.url).chat_completions_stream(chat_request(models=[FIRST, SECOND]))
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "one"
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "two"
    record, text = error_record(stream.next)
    assert text == ('{"class":"internal_server","status":502,"headers":{},"error":{"message":'
                    '"openai ended the stream before it was complete","type":"api_error","param":null,'
                    '"code":"stream_truncated"}}')
    assert stream.next() is None
    assert second_upstream.requests == []


def test_done_without_its_final_line_feed_is_truncation(provider):
    provider.stream([event(chunk_text("one")), b"data: [DONE]"])
    stream = client_for(provider.url).chat_completions_stream(chat_request(FIRST))
    assert stream.next() is not None
    record, _ = error_record(stream.next)
    assert record == stream_error("openai ended the stream before it was complete", 502, "stream_truncated")
    assert stream.next() is None


def test_silence_longer_than_the_idle_limit_is_a_stall(provider):
    provider.stream([event(chunk_text("one")), event(chunk_text("late")), DONE], gap=3.0)
    stream = client_for(provider.url, stream_read_timeout_secs=1).chat_completions_stream(chat_request(FIRST))
    assert stream.next() is not None
    record, _ = error_record(stream.next)
    assert record == stream_error("openai sent nothing for 1s", 504, "stream_stalled")
    assert stream.next() is None


def test_a_broken_body_after_the_first_chunk_is_a_connection_error(provider):
    provider.stream([event(chunk_text("one"))], close_early=True)
    stream = client_for(provider.url).chat_completions_stream(chat_request(FIRST))
    assert stream.next() is not None
    record, _ = error_record(stream.next)
    assert record == {"class": "api_connection", "status": None, "headers": {},
                      "error": {"message": "network error talking to openai: error decoding response body",
                                "type": "api_connection_error", "param": None, "code": "connection_error"}}
    assert stream.next() is None


def test_the_whole_stream_is_bounded_by_timeout_secs_from_its_request(provider):
    # Every gap is within the idle limit, but the stream as a whole outlives timeout_secs.
    provider.stream([event(chunk_text(f"c{i}")) for i in range(6)] + [DONE], gap=0.4)
    client = client_for(provider.url, timeout_secs=1, stream_read_timeout_secs=5)
    stream = client.chat_completions_stream(chat_request(FIRST))
    received = []
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        while (item := stream.next()) is not None:
            received.append(item)
    record = json.loads(info.value.args[0])
    assert record["class"] == "api_connection"
    assert record["error"]["message"] == "network error talking to openai: error decoding response body"
    assert 1 <= len(received) < 6
    assert stream.next() is None


def test_concurrent_next_calls_take_distinct_consecutive_chunks(provider):
    # Steps that did not keep the stream's lock for their whole length would meet inside one read
    # (a wait that never ends, or worse): the threads run in a child, each with a bounded join.
    n = 8
    provider.stream([event(chunk_text(f"c{i}")) for i in range(n)] + [DONE], gap=0.02)
    proc = run_python(f"""
        import json, threading, time
        import _sorvane

        client = _sorvane.Client({json.dumps(client_config({"openai": ("k", provider.url)}))!r})
        stream = client.chat_completions_stream({chat_request(FIRST)!r})
        seen = []
        lock = threading.Lock()

        def take():
            item = stream.next()
            with lock:
                seen.append(item)

        threads = [threading.Thread(target=take, daemon=True) for _ in range({n} + 2)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        hung = sum(t.is_alive() for t in threads)
        with lock:
            print(json.dumps({{"hung": hung, "seen": seen}}), flush=True)
    """, timeout=60, what="concurrent next() calls on one stream")
    result = json.loads(check_output(proc))
    assert result["hung"] == 0, f"{result['hung']} concurrent next() calls never returned"
    seen = result["seen"]
    contents = sorted(json.loads(s)["choices"][0]["delta"]["content"] for s in seen if s is not None)
    assert contents == sorted(f"c{i}" for i in range(n))
    assert seen.count(None) == 2


def test_blocking_and_awaitable_steps_on_one_stream_share_its_order(provider):
    provider.stream([event(chunk_text(f"c{i}")) for i in range(4)] + [DONE])
    stream = client_for(provider.url).chat_completions_stream(chat_request(FIRST))

    async def main():
        first = await stream.async_next()
        second = stream.next()
        third = await stream.async_next()
        return [first, second, third, stream.next(), await stream.async_next()]

    items = in_thread(lambda: asyncio.run(main()), 30, "blocking and awaitable steps on one stream")
    assert [json.loads(s)["choices"][0]["delta"]["content"] for s in items[:4]] == ["c0", "c1", "c2", "c3"]
    assert items[4] is None


def test_dropping_the_stream_closes_the_upstream_connection():
    upstream = OneShotUpstream(event(chunk_text("one")))
    try:
        client = client_for(upstream.url)
        stream = client.chat_completions_stream(chat_request(FIRST))
        assert stream.next() == as_caller_chunk(chunk_text("one"))
        del client  # the stream does not need its client
        assert not upstream.closed.wait(0.2)
        del stream
        assert upstream.closed.wait(10)
    finally:
        upstream.close()


@pytest.mark.parametrize("body, message", [
    ("", "invalid input: EOF while parsing a value at line 1 column 0"),
    ("[]", "invalid input: invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column "),
    (chat_request(messages=[]), "invalid input: either model or models is required"),
    (chat_request("nobody/none", messages=[]), None),
])
def test_requests_refused_before_anything_is_sent(provider, body, message):
    client = client_for(provider.url)
    record, _ = error_record(lambda: client.chat_completions_stream(body))
    if message is not None:
        assert record["error"]["message"].startswith(message)
    assert provider.requests == []
