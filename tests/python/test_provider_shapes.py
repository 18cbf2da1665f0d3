"""Replies in the shapes that built-in providers send beside the usual ones, through the module
against a fake provider: each is read instead of refused and reaches the caller, whole or as
chunks, byte for byte. Also the upstream body of an assistant message with a custom tool call."""

import json

import pytest

import _sorvane
from fake_provider import DONE, sse

MISTRAL = "mistral/mistral-small-2603"
AGGREGATOR = "openrouter/auto"


def client_for(url):
    providers = {name: {"api_key": "k", "base_url": url} for name in ("mistral", "openrouter")}
    return _sorvane.Client(json.dumps({"providers": providers}))


def request(model, **members):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": "hi"}], **members})


def whole(message, finish="stop"):
    """An upstream reply holding one choice with `message` (JSON text)."""
    return ('{"id":"r1","object":"chat.completion","created":1700000000,"model":"up","choices":[{"index":0,'
            '"message":' + message + ',"finish_reason":"' + finish + '"}]}')


def caller_whole(model, message, finish="stop"):
    return ('{"id":"r1","choices":[{"finish_reason":"' + finish + '","index":0,"message":' + message +
            '}],"created":1700000000,"model":"' + model + '","object":"chat.completion"}')


def chunk(delta, finish=None):
    """An upstream chunk holding one choice with `delta` (JSON text)."""
    tail = ',"finish_reason":"' + finish + '"' if finish else ""
    return ('{"id":"s1","object":"chat.completion.chunk","created":1700000000,"model":"up","choices":[{"index":0,'
            '"delta":' + delta + tail + '}]}')


def caller_chunk(model, delta, finish=None):
    reason = '"' + finish + '"' if finish else "null"
    return ('{"id":"s1","choices":[{"delta":' + delta + ',"finish_reason":' + reason + ',"index":0}],'
            '"created":1700000000,"model":"' + model + '","object":"chat.completion.chunk"}')


MISTRAL_CALL = '{"id":"hY8Kay6xf","function":{"name":"get_file","arguments":"{}"},"index":0}'
MISTRAL_CALL_OUT = '{"id":"hY8Kay6xf","type":"function","function":{"arguments":"{}","name":"get_file"},"index":0}'
THINKING = '{"type":"thinking","thinking":[{"type":"text","text":"Two and two make four."}]}'
FILE_ANNOTATION = '{"type":"file","file":{"hash":"9f2c","name":"notes.pdf","content":[{"type":"text","text":"page 1"}]}}'
CITATION = '{"type":"url_citation","url_citation":{"url":"https://example.test/a","title":"A","start_index":0,"end_index":3}}'
CITATION_OUT = '{"type":"url_citation","url_citation":{"end_index":3,"start_index":0,"title":"A","url":"https://example.test/a"}}'

WHOLE_CASES = [
    ("tool call without type", MISTRAL,
     whole('{"role":"assistant","content":"","tool_calls":[' + MISTRAL_CALL + ']}', "tool_calls"),
     caller_whole(MISTRAL, '{"content":"","refusal":null,"role":"assistant","tool_calls":[' + MISTRAL_CALL_OUT + ']}',
                  "tool_calls")),
    ("function without arguments", AGGREGATOR,
     whole('{"role":"assistant","content":null,"tool_calls":[{"id":"call_7","type":"function",'
           '"function":{"name":"find_education_content"}}]}', "tool_calls"),
     caller_whole(AGGREGATOR, '{"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"call_7",'
                  '"type":"function","function":{"arguments":"{}","name":"find_education_content"}}]}', "tool_calls")),
    ("no type and no arguments", MISTRAL,
     whole('{"role":"assistant","content":"","tool_calls":[{"id":"a1","function":{"name":"now"},"index":0}]}',
           "tool_calls"),
     caller_whole(MISTRAL, '{"content":"","refusal":null,"role":"assistant","tool_calls":[{"id":"a1","type":"function",'
                  '"function":{"arguments":"{}","name":"now"},"index":0}]}', "tool_calls")),
    ("content as thinking and text parts", MISTRAL,
     whole('{"role":"assistant","content":[' + THINKING + ',{"type":"text","text":"4"}],"tool_calls":null}'),
     caller_whole(MISTRAL, '{"content":"4","refusal":null,"role":"assistant",'
                  '"reasoning_content":"Two and two make four."}')),
    ("content parts with a part of another kind", MISTRAL,
     whole('{"role":"assistant","content":[{"type":"text","text":"See "},{"type":"reference","reference_ids":[0]},'
           '{"type":"text","text":"the notes."}]}'),
     caller_whole(MISTRAL, '{"content":"See the notes.","refusal":null,"role":"assistant"}')),
    ("content parts beside a tool call without type", MISTRAL,
     whole('{"role":"assistant","content":[' + THINKING + '],"tool_calls":[' + MISTRAL_CALL + ']}', "tool_calls"),
     caller_whole(MISTRAL, '{"content":null,"refusal":null,"role":"assistant","tool_calls":[' + MISTRAL_CALL_OUT +
                  '],"reasoning_content":"Two and two make four."}', "tool_calls")),
    ("annotation of another kind", AGGREGATOR,
     whole('{"role":"assistant","content":"Done.","annotations":[' + FILE_ANNOTATION + "," + CITATION + ']}'),
     caller_whole(AGGREGATOR, '{"content":"Done.","refusal":null,"role":"assistant","annotations":[' + FILE_ANNOTATION +
                  "," + CITATION_OUT + ']}')),
    ("usual reply unchanged", MISTRAL,
     whole('{"role":"assistant","content":"hello","tool_calls":[{"id":"c","type":"function",'
           '"function":{"name":"f","arguments":"{\\"a\\":1}"}}]}', "tool_calls"),
     caller_whole(MISTRAL, '{"content":"hello","refusal":null,"role":"assistant","tool_calls":[{"id":"c",'
                  '"type":"function","function":{"arguments":"{\\"a\\":1}","name":"f"}}]}', "tool_calls")),
]


@pytest.mark.parametrize("name,model,upstream,expected", WHOLE_CASES, ids=[c[0] for c in WHOLE_CASES])
def test_whole_reply_shapes(provider, name, model, upstream, expected):
    provider.reply(body=upstream)
    assert client_for(provider.url).chat_completions(request(model)) == expected


STREAM_CASES = [
    ("tool call without type", MISTRAL,
     [chunk('{"role":"assistant","content":""}'),
      chunk('{"content":"","tool_calls":[' + MISTRAL_CALL + ']}', "tool_calls")],
     [caller_chunk(MISTRAL, '{"content":"","role":"assistant"}'),
      caller_chunk(MISTRAL, '{"content":"","tool_calls":[{"index":0,"id":"hY8Kay6xf","function":{"arguments":"{}",'
                   '"name":"get_file"},"type":"function"}]}', "tool_calls")]),
    ("function without arguments, then its arguments", AGGREGATOR,
     [chunk('{"role":"assistant","tool_calls":[{"index":0,"id":"call_7","type":"function",'
            '"function":{"name":"find_education_content"}}]}'),
      chunk('{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}', "tool_calls")],
     [caller_chunk(AGGREGATOR, '{"role":"assistant","tool_calls":[{"index":0,"id":"call_7",'
                   '"function":{"name":"find_education_content"},"type":"function"}]}'),
      caller_chunk(AGGREGATOR, '{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}', "tool_calls")]),
    ("content as thinking and text parts", MISTRAL,
     [chunk('{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Two and two"}]}]}'),
      chunk('{"content":[{"type":"thinking","thinking":[{"type":"text","text":" make four."}]}]}'),
      chunk('{"content":[{"type":"text","text":"4"}]}'),
      chunk('{"content":""}', "stop")],
     [caller_chunk(MISTRAL, '{"role":"assistant","reasoning_content":"Two and two"}'),
      caller_chunk(MISTRAL, '{"reasoning_content":" make four."}'),
      caller_chunk(MISTRAL, '{"content":"4"}'),
      caller_chunk(MISTRAL, '{"content":""}', "stop")]),
    ("thinking and text in one chunk, a part of another kind", MISTRAL,
     [chunk('{"content":[' + THINKING + ',{"type":"text","text":"4"},{"type":"reference","reference_ids":[0]}]}', "stop")],
     [caller_chunk(MISTRAL, '{"content":"4","reasoning_content":"Two and two make four."}', "stop")]),
]


@pytest.mark.parametrize("name,model,upstream,expected", STREAM_CASES, ids=[c[0] for c in STREAM_CASES])
def test_streamed_shapes(provider, name, model, upstream, expected):
    provider.stream([sse(data.encode()) for data in upstream] + [DONE])
    stream = client_for(provider.url).chat_completions_stream(request(model))
    got = []
    while (item := stream.next()) is not None:
        got.append(item)
    assert got == expected
    assert stream.next() is None


def test_custom_tool_call_is_sent_in_tool_calls_only(provider):
    provider.reply(body=whole('{"role":"assistant","content":"ok"}'))
    body = json.dumps({"model": MISTRAL, "messages": [
        {"role": "user", "content": "patch it"},
        {"role": "assistant", "tool_calls": [{"id": "c2", "type": "custom", "custom": {"name": "apply_patch", "input": "*** x"}}]},
        {"role": "tool", "tool_call_id": "c2", "content": "done"},
    ]}, separators=(",", ":"))
    client_for(provider.url).chat_completions(body)
    [sent] = provider.wait_for_requests(1)
    assert sent.body.decode() == (
        '{"model":"mistral-small-2603","messages":[{"role":"user","content":"patch it"},'
        '{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"input":"*** x","name":"apply_patch"}}]},'
        '{"role":"tool","content":"done","tool_call_id":"c2"}]}')


def error_record(call):
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        call()
    return json.loads(info.value.args[0])


TOOL_USE_FAILED = ('{"error":{"message":"Tool call validation failed: tool call validation failed: attempted to call '
                   'tool \'get_file\' which was not in request.tools","type":"invalid_request_error",'
                   '"code":"tool_use_failed"}}')
TOOL_USE_FAILED_RECORD = {
    "class": "bad_request", "status": 400, "headers": {},
    "error": {"message": "mistral returned HTTP 200: Tool call validation failed: tool call validation failed: "
                         "attempted to call tool 'get_file' which was not in request.tools",
              "type": "invalid_request_error", "param": None, "code": "tool_use_failed"}}

ERROR_EVENT_CASES = [
    ("named error event", [sse(TOOL_USE_FAILED.encode(), event="error")], TOOL_USE_FAILED_RECORD),
    ("error object without an event name", [sse(TOOL_USE_FAILED.encode())], TOOL_USE_FAILED_RECORD),
    ("named error event whose data is no JSON", [sse(b"upstream failure", event="error")],
     {"class": "api_status", "status": 200, "headers": {},
      "error": {"message": "mistral returned HTTP 200: upstream failure", "type": "api_error", "param": None,
                "code": None}}),
]


@pytest.mark.parametrize("name,events,record", ERROR_EVENT_CASES, ids=[c[0] for c in ERROR_EVENT_CASES])
def test_error_event_after_the_first_chunk_ends_the_stream_with_the_providers_error(provider, name, events, record):
    provider.stream([sse(chunk('{"role":"assistant","content":"Let me"}').encode())] + events + [DONE])
    stream = client_for(provider.url).chat_completions_stream(request(MISTRAL))
    assert stream.next() == caller_chunk(MISTRAL, '{"content":"Let me","role":"assistant"}')
    assert error_record(stream.next) == record
    assert stream.next() is None


def test_error_event_as_the_first_item(provider):
    # A kind that another candidate would not change ends the request: the stream is committed
    # and its first step raises the provider's error.
    provider.stream([sse(TOOL_USE_FAILED.encode(), event="error"), DONE])
    provider.stream([sse(chunk('{"content":"unused"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        json.dumps({"models": [MISTRAL, AGGREGATOR], "messages": [{"role": "user", "content": "hi"}]}))
    assert error_record(stream.next) == TOOL_USE_FAILED_RECORD
    assert stream.next() is None
    assert len(provider.requests) == 1


def test_error_event_of_a_failover_kind_moves_on_before_the_first_chunk(provider):
    provider.stream([sse(b'{"error":{"message":"Rate limit reached","type":"rate_limit_error"}}', event="error"), DONE])
    provider.stream([sse(chunk('{"content":"served"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        json.dumps({"models": [MISTRAL, AGGREGATOR], "messages": [{"role": "user", "content": "hi"}]}))
    assert stream.next() == caller_chunk(AGGREGATOR, '{"content":"served"}')
    assert stream.next() is None
    assert [json.loads(r.body)["model"] for r in provider.requests] == ["mistral-small-2603", "auto"]


INSUFFICIENT_CREDITS = {"error": {"message": "Insufficient credits. Add more using https://example.test/credits",
                                  "code": 402}}


def test_payment_required_is_exhausted_quota_and_moves_on(provider):
    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    provider.reply(body=whole('{"role":"assistant","content":"served"}'))
    reply = client_for(provider.url).chat_completions(
        json.dumps({"models": [AGGREGATOR, MISTRAL], "messages": [{"role": "user", "content": "hi"}]}))
    assert reply == caller_whole(MISTRAL, '{"content":"served","refusal":null,"role":"assistant"}')

    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    assert error_record(lambda: client_for(provider.url).chat_completions(request(AGGREGATOR))) == {
        "class": "rate_limit", "status": 429, "headers": {},
        "error": {"message": "openrouter returned HTTP 402: Insufficient credits. Add more using https://example.test/credits",
                  "type": "insufficient_quota", "param": None, "code": "insufficient_quota"}}


def test_payment_required_before_a_stream_moves_on(provider):
    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    provider.stream([sse(chunk('{"content":"served"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        json.dumps({"models": [AGGREGATOR, MISTRAL], "messages": [{"role": "user", "content": "hi"}]}))
    assert stream.next() == caller_chunk(MISTRAL, '{"content":"served"}')
    assert stream.next() is None
