"""Replies in the shapes that built-in providers send beside the usual ones, through the module
against a fake provider: each is read instead of refused and reaches the caller, whole or as
chunks, byte for byte. Also the upstream body of an assistant message with a custom tool call."""

import json

import pytest

from conftest import build_client, chat_request
from fake_provider import DONE, sse
from records import error_record

MISTRAL = "mistral/mistral-small-2603"
AGGREGATOR = "openrouter/auto"


BUILT_IN = ("deepseek", "kimi", "mistral", "openai", "opencode", "openrouter")  # the OpenAI-compatible ones


def client_for(url):
    """A client of every OpenAI-compatible built-in provider, all at `url`."""
    return build_client({name: ("k", url) for name in BUILT_IN})


def drain(stream):
    """Every chunk of `stream` until its end."""
    got = []
    while (item := stream.next()) is not None:
        got.append(item)
    return got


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
    assert client_for(provider.url).chat_completions(chat_request(model)) == expected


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
    stream = client_for(provider.url).chat_completions_stream(chat_request(model))
    assert drain(stream) == expected
    assert stream.next() is None


def test_custom_tool_call_is_sent_in_tool_calls_only(provider):
    provider.reply(body=whole('{"role":"assistant","content":"ok"}'))
    body = chat_request(MISTRAL, [
        {"role": "user", "content": "patch it"},
        {"role": "assistant", "tool_calls": [{"id": "c2", "type": "custom", "custom": {"name": "apply_patch", "input": "*** x"}}]},
        {"role": "tool", "tool_call_id": "c2", "content": "done"},
    ])
    client_for(provider.url).chat_completions(body)
    [sent] = provider.wait_for_requests(1)
    assert sent.body.decode() == (
        '{"model":"mistral-small-2603","messages":[{"role":"user","content":"patch it"},'
        '{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"input":"*** x","name":"apply_patch"}}]},'
        '{"role":"tool","content":"done","tool_call_id":"c2"}]}')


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
    ("error object whose code and type are null", [sse(b'{"error":{"message":"boom","type":null,"code":null}}')],
     {"class": "api_status", "status": 200, "headers": {},
      "error": {"message": "mistral returned HTTP 200: boom", "type": "api_error", "param": None, "code": None}}),
    # A numeric code is no code: the error is classified by the stream's status alone.
    ("error object whose code is a number", [sse(b'{"error":{"message":"Insufficient credits","code":402}}')],
     {"class": "api_status", "status": 200, "headers": {},
      "error": {"message": "mistral returned HTTP 200: Insufficient credits", "type": "api_error",
                "param": None, "code": None}}),
]


@pytest.mark.parametrize("name,events,record", ERROR_EVENT_CASES, ids=[c[0] for c in ERROR_EVENT_CASES])
def test_error_event_after_the_first_chunk_ends_the_stream_with_the_providers_error(provider, name, events, record):
    provider.stream([sse(chunk('{"role":"assistant","content":"Let me"}').encode())] + events + [DONE])
    stream = client_for(provider.url).chat_completions_stream(chat_request(MISTRAL))
    assert stream.next() == caller_chunk(MISTRAL, '{"content":"Let me","role":"assistant"}')
    assert error_record(stream.next) == record
    assert stream.next() is None


def test_error_event_as_the_first_item(provider):
    # A kind that another candidate would not change ends the request: the stream is committed
    # and its first step raises the provider's error.
    provider.stream([sse(TOOL_USE_FAILED.encode(), event="error"), DONE])
    provider.stream([sse(chunk('{"content":"unused"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        chat_request(models=[MISTRAL, AGGREGATOR]))
    assert error_record(stream.next) == TOOL_USE_FAILED_RECORD
    assert stream.next() is None
    assert len(provider.requests) == 1


FAILOVER_EVENTS = [
    ("rate limit type", MISTRAL,
     [sse(b'{"error":{"message":"Rate limit reached","type":"rate_limit_error"}}', event="error")]),
    # The aggregator answers 200 at once and keeps the line open with comments; when the model
    # it routed to fails first, the error comes as data.
    ("overloaded type, after comments", MISTRAL,
     [b": OPENROUTER PROCESSING\n\n", b": OPENROUTER PROCESSING\n\n",
      sse(b'{"error":{"message":"Provider overloaded","type":"overloaded_error",'
          b'"metadata":{"raw":"upstream timed out","provider_name":"Example"}}}')]),
    # The provider's own error type for a spent balance, as its error replies carry it.
    ("spent balance of opencode", "opencode/glm-5.1",
     [sse(b'{"type":"error","error":{"type":"CreditsError","message":"Insufficient balance."}}')]),
]


@pytest.mark.parametrize("name,model,events", FAILOVER_EVENTS, ids=[c[0] for c in FAILOVER_EVENTS])
def test_error_event_of_a_failover_kind_moves_on_before_the_first_chunk(provider, name, model, events):
    provider.stream(events + [DONE])
    provider.stream([sse(chunk('{"content":"served"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        chat_request(models=[model, AGGREGATOR]))
    assert stream.next() == caller_chunk(AGGREGATOR, '{"content":"served"}')
    assert stream.next() is None
    assert [json.loads(r.body)["model"] for r in provider.requests] == [model.split("/")[1], "auto"]


# A whole reply whose status already said 200 when the routed model failed: the body is the error.
PROVIDER_RETURNED_ERROR = ('{"error":{"message":"Provider returned error","code":502,'
                           '"metadata":{"raw":"upstream timed out","provider_name":"Example"}},"user_id":"user_2x"}')


def test_an_error_object_as_a_whole_reply_is_the_providers_error(provider):
    provider.reply(body="\n\n" + PROVIDER_RETURNED_ERROR, headers={"x-request-id": "req-7"})
    assert error_record(lambda: client_for(provider.url).chat_completions(chat_request(AGGREGATOR))) == {
        "class": "api_status", "status": 200, "headers": {"x-request-id": "req-7"},
        "error": {"message": "openrouter returned HTTP 200: Provider returned error", "type": "api_error",
                  "param": None, "code": None}}

    provider.reply(body=TOOL_USE_FAILED)
    record = error_record(lambda: client_for(provider.url).chat_completions(chat_request(MISTRAL)))
    assert record == TOOL_USE_FAILED_RECORD


def test_an_error_object_as_a_whole_reply_moves_on(provider):
    provider.reply(body='{"error":{"message":"Rate limit reached","type":"rate_limit_error"}}')
    provider.reply(body=whole('{"role":"assistant","content":"served"}'))
    reply = client_for(provider.url).chat_completions(
        chat_request(models=[AGGREGATOR, MISTRAL]))
    assert reply == caller_whole(MISTRAL, '{"content":"served","refusal":null,"role":"assistant"}')


INSUFFICIENT_CREDITS = {"error": {"message": "Insufficient credits. Add more using https://example.test/credits",
                                  "code": 402}}


def test_payment_required_is_exhausted_quota_and_moves_on(provider):
    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    provider.reply(body=whole('{"role":"assistant","content":"served"}'))
    reply = client_for(provider.url).chat_completions(
        chat_request(models=[AGGREGATOR, MISTRAL]))
    assert reply == caller_whole(MISTRAL, '{"content":"served","refusal":null,"role":"assistant"}')

    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    assert error_record(lambda: client_for(provider.url).chat_completions(chat_request(AGGREGATOR))) == {
        "class": "rate_limit", "status": 429, "headers": {},
        "error": {"message": "openrouter returned HTTP 402: Insufficient credits. Add more using https://example.test/credits",
                  "type": "insufficient_quota", "param": None, "code": "insufficient_quota"}}


def test_payment_required_before_a_stream_moves_on(provider):
    provider.reply(status=402, json=INSUFFICIENT_CREDITS)
    provider.stream([sse(chunk('{"content":"served"}').encode()), DONE])
    stream = client_for(provider.url).chat_completions_stream(
        chat_request(models=[AGGREGATOR, MISTRAL]))
    assert stream.next() == caller_chunk(MISTRAL, '{"content":"served"}')
    assert stream.next() is None


# ---- Recorded-style traffic of the built-in providers ----
# Replies and streams as each provider sends them (its own extra members, key orders, comments,
# whitespace), through the module: the caller gets every member, in the documented order.

OPENAI_MODEL = "openai/gpt-4o-mini"
DEEPSEEK_MODEL = "deepseek/deepseek-v4-flash"
KIMI_MODEL = "kimi/kimi-k2.6"
OPENCODE_MODEL = "opencode/glm-5.1"

OPENAI_USAGE = ('"usage":{"prompt_tokens":80,"completion_tokens":50,"total_tokens":130,"prompt_tokens_details":'
                '{"cached_tokens":64,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,'
                '"accepted_prediction_tokens":3,"rejected_prediction_tokens":1}}')
OPENAI_USAGE_OUT = ('"usage":{"completion_tokens":50,"prompt_tokens":80,"total_tokens":130,"completion_tokens_details":'
                    '{"accepted_prediction_tokens":3,"audio_tokens":0,"reasoning_tokens":0,"rejected_prediction_tokens":1},'
                    '"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":64}}')

REPLAYED_REPLIES = [
    ("openai: logprobs with bytes, usage details, tier and fingerprint", OPENAI_MODEL, """{
  "id": "chatcmpl-BQ1xYz",
  "object": "chat.completion",
  "created": 1745600000,
  "model": "gpt-4o-mini-2024-07-18",
  "choices": [
    {
      "index": 0,
      "message": {
        "role": "assistant",
        "content": "Hello! How can I help?",
        "refusal": null,
        "annotations": []
      },
      "logprobs": {
        "content": [
          {"token": "Hello", "logprob": -0.0009, "bytes": [72, 101, 108, 108, 111],
           "top_logprobs": [{"token": "Hello", "logprob": -0.0009, "bytes": [72, 101, 108, 108, 111]},
                            {"token": "Hi", "logprob": -7.1, "bytes": null}]}
        ],
        "refusal": null
      },
      "finish_reason": "stop"
    }
  ],
  "usage": {
    "prompt_tokens": 9,
    "completion_tokens": 7,
    "total_tokens": 16,
    "prompt_tokens_details": {
      "cached_tokens": 0,
      "audio_tokens": 0
    },
    "completion_tokens_details": {
      "reasoning_tokens": 0,
      "audio_tokens": 0,
      "accepted_prediction_tokens": 0,
      "rejected_prediction_tokens": 0
    }
  },
  "service_tier": "default",
  "system_fingerprint": "fp_34a54ae93c"
}
""",
     '{"id":"chatcmpl-BQ1xYz","choices":[{"finish_reason":"stop","index":0,"logprobs":{"content":[{"token":"Hello",'
     '"bytes":[72,101,108,108,111],"logprob":-0.0009,"top_logprobs":[{"token":"Hello","bytes":[72,101,108,108,111],'
     '"logprob":-0.0009},{"token":"Hi","bytes":null,"logprob":-7.1}]}],"refusal":null},"message":{"content":'
     '"Hello! How can I help?","refusal":null,"role":"assistant","annotations":[]}}],"created":1745600000,'
     '"model":"openai/gpt-4o-mini","object":"chat.completion","service_tier":"default","system_fingerprint":'
     '"fp_34a54ae93c","usage":{"completion_tokens":7,"prompt_tokens":9,"total_tokens":16,"completion_tokens_details":'
     '{"accepted_prediction_tokens":0,"audio_tokens":0,"reasoning_tokens":0,"rejected_prediction_tokens":0},'
     '"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":0}}}'),
    ("openai: refusal", OPENAI_MODEL,
     '{"id":"chatcmpl-1","object":"chat.completion","created":1745600000,"model":"gpt-4o-2024-08-06","choices":[{"index":0,'
     '"message":{"role":"assistant","content":null,"refusal":"I\'m sorry, I can\'t assist with that.","annotations":[]},'
     '"logprobs":null,"finish_reason":"stop"}],' + OPENAI_USAGE + ',"service_tier":"default","system_fingerprint":"fp_1"}',
     '{"id":"chatcmpl-1","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":null,'
     '"refusal":"I\'m sorry, I can\'t assist with that.","role":"assistant","annotations":[]}}],"created":1745600000,'
     '"model":"openai/gpt-4o-mini","object":"chat.completion","service_tier":"default","system_fingerprint":"fp_1",'
     + OPENAI_USAGE_OUT + '}'),
    ("openai: url citation", OPENAI_MODEL,
     '{"id":"chatcmpl-2","object":"chat.completion","created":1745600000,"model":"gpt-4o-search-preview-2025-03-11",'
     '"choices":[{"index":0,"message":{"role":"assistant","content":"News [example](https://example.test/a)","refusal":null,'
     '"annotations":[{"type":"url_citation","url_citation":{"end_index":38,"start_index":5,"title":"Example",'
     '"url":"https://example.test/a"}}]},"finish_reason":"stop"}],' + OPENAI_USAGE + ',"system_fingerprint":""}',
     '{"id":"chatcmpl-2","choices":[{"finish_reason":"stop","index":0,"message":{"content":'
     '"News [example](https://example.test/a)","refusal":null,"role":"assistant","annotations":[{"type":"url_citation",'
     '"url_citation":{"end_index":38,"start_index":5,"title":"Example","url":"https://example.test/a"}}]}}],'
     '"created":1745600000,"model":"openai/gpt-4o-mini","object":"chat.completion","system_fingerprint":"",'
     + OPENAI_USAGE_OUT + '}'),
    ("openai: audio", OPENAI_MODEL,
     '{"id":"chatcmpl-3","object":"chat.completion","created":1745600000,"model":"gpt-4o-audio-preview-2024-12-17",'
     '"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null,"audio":{"id":"audio_6772",'
     '"data":"UklGRg==","expires_at":1735538440,"transcript":"Hi there"},"annotations":[]},"finish_reason":"stop"}],'
     '"usage":{"prompt_tokens":17,"completion_tokens":97,"total_tokens":114,"prompt_tokens_details":{"cached_tokens":0,'
     '"audio_tokens":0,"text_tokens":17,"image_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":78,'
     '"accepted_prediction_tokens":0,"rejected_prediction_tokens":0,"text_tokens":19}},"service_tier":"default",'
     '"system_fingerprint":"fp_58887f9c5a"}',
     '{"id":"chatcmpl-3","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,'
     '"role":"assistant","annotations":[],"audio":{"id":"audio_6772","data":"UklGRg==","expires_at":1735538440,'
     '"transcript":"Hi there"}}}],"created":1745600000,"model":"openai/gpt-4o-mini","object":"chat.completion",'
     '"service_tier":"default","system_fingerprint":"fp_58887f9c5a","usage":{"completion_tokens":97,"prompt_tokens":17,'
     '"total_tokens":114,"completion_tokens_details":{"accepted_prediction_tokens":0,"audio_tokens":78,"reasoning_tokens":0,'
     '"rejected_prediction_tokens":0,"text_tokens":19},"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":0,'
     '"image_tokens":0,"text_tokens":17}}}'),
    ("openai: parallel tool calls and a custom tool call", OPENAI_MODEL,
     '{"id":"chatcmpl-4","object":"chat.completion","created":1745600000,"model":"gpt-5-2025-08-07","choices":[{"index":0,'
     '"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_a","type":"function","function":{"name":'
     '"get_weather","arguments":"{\\"city\\":\\"Paris\\"}"}},{"id":"call_b","type":"function","function":{"name":"get_weather",'
     '"arguments":"{\\"city\\":\\"Rome\\"}"}},{"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"print(1)"}}],'
     '"refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"tool_calls"}],' + OPENAI_USAGE +
     ',"service_tier":"default","system_fingerprint":null}',
     '{"id":"chatcmpl-4","choices":[{"finish_reason":"tool_calls","index":0,"logprobs":null,"message":{"content":null,'
     '"refusal":null,"role":"assistant","annotations":[],"tool_calls":[{"id":"call_a","type":"function","function":'
     '{"arguments":"{\\"city\\":\\"Paris\\"}","name":"get_weather"}},{"id":"call_b","type":"function","function":'
     '{"arguments":"{\\"city\\":\\"Rome\\"}","name":"get_weather"}},{"id":"call_c","type":"custom","custom":'
     '{"input":"print(1)","name":"code_exec"}}]}}],"created":1745600000,"model":"openai/gpt-4o-mini","object":'
     '"chat.completion","service_tier":"default",' + OPENAI_USAGE_OUT + '}'),
    # Blank lines keep the connection alive until the reply is ready.
    ("deepseek: reasoning, cache counts, keep-alive lines", DEEPSEEK_MODEL,
     '\n\n\n{"id":"930c60df","object":"chat.completion","created":1705651502,"model":"deepseek-reasoner","choices":[{"index":0,'
     '"message":{"role":"assistant","content":"9.8 is greater.","reasoning_content":"Compare 9.11 and 9.8..."},'
     '"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":16,"completion_tokens":300,"total_tokens":316,'
     '"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":250},'
     '"prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":16},"system_fingerprint":"fp_7e73fd9a08_prod0425fp8"}',
     '{"id":"930c60df","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":"9.8 is greater.",'
     '"refusal":null,"role":"assistant","reasoning_content":"Compare 9.11 and 9.8..."}}],"created":1705651502,'
     '"model":"deepseek/deepseek-v4-flash","object":"chat.completion","system_fingerprint":"fp_7e73fd9a08_prod0425fp8",'
     '"usage":{"completion_tokens":300,"prompt_tokens":16,"total_tokens":316,"completion_tokens_details":'
     '{"reasoning_tokens":250},"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_miss_tokens":16,'
     '"prompt_cache_hit_tokens":0}}'),
    ("deepseek: tool call with index, a finish reason of its own", DEEPSEEK_MODEL,
     '{"id":"d2","object":"chat.completion","created":1705651502,"model":"deepseek-chat","choices":[{"index":0,"message":'
     '{"role":"assistant","content":"","tool_calls":[{"index":0,"id":"call_0_8b2a","type":"function","function":'
     '{"name":"get_weather","arguments":"{\\"location\\": \\"Hangzhou\\"}"}}]},"logprobs":null,'
     '"finish_reason":"insufficient_system_resource"}],"usage":{"prompt_tokens":150,"completion_tokens":20,"total_tokens":170,'
     '"prompt_tokens_details":{"cached_tokens":128},"prompt_cache_hit_tokens":128,"prompt_cache_miss_tokens":22},'
     '"system_fingerprint":"fp_3a5770e1b4_prod0225"}',
     '{"id":"d2","choices":[{"finish_reason":"insufficient_system_resource","index":0,"logprobs":null,"message":'
     '{"content":"","refusal":null,"role":"assistant","tool_calls":[{"id":"call_0_8b2a","type":"function","function":'
     '{"arguments":"{\\"location\\": \\"Hangzhou\\"}","name":"get_weather"},"index":0}]}}],"created":1705651502,'
     '"model":"deepseek/deepseek-v4-flash","object":"chat.completion","system_fingerprint":"fp_3a5770e1b4_prod0225",'
     '"usage":{"completion_tokens":20,"prompt_tokens":150,"total_tokens":170,"prompt_tokens_details":{"cached_tokens":128},'
     '"prompt_cache_miss_tokens":22,"prompt_cache_hit_tokens":128}}'),
    ("kimi: tool call id, cached tokens beside the counts", KIMI_MODEL,
     '{"id":"chatcmpl-68","object":"chat.completion","created":1752000000,"model":"kimi-k2-0905-preview","choices":[{"index":0,'
     '"message":{"role":"assistant","content":"","reasoning_content":"Look it up.","tool_calls":[{"index":0,'
     '"id":"functions.get_weather:0","type":"function","function":{"name":"get_weather","arguments":"{\\"city\\": '
     '\\"Beijing\\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":20,'
     '"total_tokens":120,"cached_tokens":64,"prompt_tokens_details":{"cached_tokens":64}}}',
     '{"id":"chatcmpl-68","choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"","refusal":null,'
     '"role":"assistant","tool_calls":[{"id":"functions.get_weather:0","type":"function","function":{"arguments":'
     '"{\\"city\\": \\"Beijing\\"}","name":"get_weather"},"index":0}],"reasoning_content":"Look it up."}}],'
     '"created":1752000000,"model":"kimi/kimi-k2.6","object":"chat.completion","usage":{"completion_tokens":20,'
     '"prompt_tokens":100,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":64},"cached_tokens":64}}'),
    ("mistral: null tool_calls, null usage member", MISTRAL,
     '{"id":"cf79f7da","object":"chat.completion","model":"mistral-small-latest","usage":{"prompt_tokens":10,'
     '"total_tokens":20,"completion_tokens":10,"prompt_audio_seconds":null},"created":1745600000,"choices":[{"index":0,'
     '"message":{"role":"assistant","tool_calls":null,"content":"Bonjour"},"finish_reason":"stop"}]}',
     '{"id":"cf79f7da","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Bonjour","refusal":null,'
     '"role":"assistant"}}],"created":1745600000,"model":"mistral/mistral-small-2603","object":"chat.completion",'
     '"usage":{"completion_tokens":10,"prompt_tokens":10,"total_tokens":20,"prompt_audio_seconds":null}}'),
    ("mistral: two tool calls without type", MISTRAL,
     '{"id":"m2","object":"chat.completion","model":"mistral-large-latest","usage":{"prompt_tokens":100,"total_tokens":140,'
     '"completion_tokens":40},"created":1745600000,"choices":[{"index":0,"message":{"role":"assistant","tool_calls":['
     '{"id":"D681PevKs","function":{"name":"retrieve_payment_status","arguments":"{\\"transaction_id\\": \\"T1001\\"}"},'
     '"index":0},{"id":"Ab12CdEf3","function":{"name":"retrieve_payment_date","arguments":"{\\"transaction_id\\": '
     '\\"T1001\\"}"},"index":1}],"content":""},"finish_reason":"tool_calls"}]}',
     '{"id":"m2","choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"","refusal":null,"role":"assistant",'
     '"tool_calls":[{"id":"D681PevKs","type":"function","function":{"arguments":"{\\"transaction_id\\": \\"T1001\\"}",'
     '"name":"retrieve_payment_status"},"index":0},{"id":"Ab12CdEf3","type":"function","function":{"arguments":'
     '"{\\"transaction_id\\": \\"T1001\\"}","name":"retrieve_payment_date"},"index":1}]}}],"created":1745600000,'
     '"model":"mistral/mistral-small-2603","object":"chat.completion","usage":{"completion_tokens":40,"prompt_tokens":100,'
     '"total_tokens":140}}'),
    ("openrouter: provider, native finish reason, reasoning details, cost", AGGREGATOR,
     '{"id":"gen-1745600000-abc","provider":"Anthropic","model":"anthropic/claude-sonnet-4","object":"chat.completion",'
     '"created":1745600000,"choices":[{"logprobs":null,"finish_reason":"stop","native_finish_reason":"end_turn","index":0,'
     '"message":{"role":"assistant","content":"4","refusal":null,"reasoning":"2+2 is 4.","reasoning_details":[{"type":'
     '"reasoning.text","text":"2+2 is 4.","signature":"EqQB","format":"anthropic-claude-v1","index":0}]}}],'
     '"usage":{"prompt_tokens":40,"completion_tokens":30,"total_tokens":70,"cost":0.0005,"is_byok":false,'
     '"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"cost_details":{"upstream_inference_cost":null},'
     '"completion_tokens_details":{"reasoning_tokens":12,"image_tokens":0}}}',
     '{"id":"gen-1745600000-abc","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":"4",'
     '"refusal":null,"role":"assistant","reasoning":"2+2 is 4.","reasoning_details":[{"type":"reasoning.text",'
     '"text":"2+2 is 4.","signature":"EqQB","format":"anthropic-claude-v1","index":0}]},"native_finish_reason":"end_turn"}],'
     '"created":1745600000,"model":"openrouter/auto","object":"chat.completion","usage":{"completion_tokens":30,'
     '"prompt_tokens":40,"total_tokens":70,"completion_tokens_details":{"reasoning_tokens":12,"image_tokens":0},'
     '"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":0},"cost_details":{"upstream_inference_cost":null},'
     '"is_byok":false,"cost":0.0005},"provider":"Anthropic"}'),
    ("openrouter: a choice that failed", AGGREGATOR,
     '{"id":"gen-5","provider":"Mistral","model":"mistralai/mistral-large","object":"chat.completion","created":1745600000,'
     '"choices":[{"logprobs":null,"finish_reason":"error","native_finish_reason":"error","index":0,"message":{"role":'
     '"assistant","content":"","refusal":null,"reasoning":null},"error":{"code":502,"message":"Upstream error"}}],'
     '"usage":{"prompt_tokens":10,"completion_tokens":0,"total_tokens":10}}',
     '{"id":"gen-5","choices":[{"finish_reason":"error","index":0,"logprobs":null,"message":{"content":"","refusal":null,'
     '"role":"assistant","reasoning":null},"error":{"code":502,"message":"Upstream error"},"native_finish_reason":"error"}],'
     '"created":1745600000,"model":"openrouter/auto","object":"chat.completion","usage":{"completion_tokens":0,'
     '"prompt_tokens":10,"total_tokens":10},"provider":"Mistral"}'),
    ("opencode: reasoning text and a request id", OPENCODE_MODEL,
     '{"id":"chatcmpl-o1","object":"chat.completion","created":1760000000,"model":"glm-4.6","choices":[{"index":0,'
     '"finish_reason":"stop","message":{"content":"Hello","reasoning_content":"User greets.","role":"assistant"}}],'
     '"usage":{"completion_tokens":20,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":30},'
     '"request_id":"2025"}',
     '{"id":"chatcmpl-o1","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","refusal":null,'
     '"role":"assistant","reasoning_content":"User greets."}}],"created":1760000000,"model":"opencode/glm-5.1",'
     '"object":"chat.completion","usage":{"completion_tokens":20,"prompt_tokens":10,"total_tokens":30,'
     '"prompt_tokens_details":{"cached_tokens":0}},"request_id":"2025"}'),
    # Usage counts a provider does not know, sent as null; structured output sent as the object itself.
    ("databricks: usage counts sent as null", AGGREGATOR,
     '{"id":"chatcmpl_db2","object":"chat.completion","created":1760000000,"model":"databricks-claude-sonnet-4",'
     '"choices":[{"index":0,"message":{"role":"assistant","content":"Hi!"},"finish_reason":"stop"}],'
     '"usage":{"prompt_tokens":26,"completion_tokens":null,"total_tokens":null,'
     '"prompt_tokens_details":{"cached_tokens":null}}}',
     '{"id":"chatcmpl_db2","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi!","refusal":null,'
     '"role":"assistant"}}],"created":1760000000,"model":"openrouter/auto","object":"chat.completion",'
     '"usage":{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"prompt_tokens_details":{}}}'),
    ("cloudflare workers ai: a json_schema answer as the object itself", AGGREGATOR,
     '{"id":"id-1760000000","object":"chat.completion","created":1760000000,"model":"@cf/meta/llama-3.3-70b",'
     '"choices":[{"index":0,"message":{"role":"assistant","content":{"name":"Emily Wilson","age":32},'
     '"tool_calls":[]},"logprobs":null,"finish_reason":"stop"}],'
     '"usage":{"prompt_tokens":61,"completion_tokens":14,"total_tokens":75}}',
     '{"id":"id-1760000000","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":'
     '"{\\"name\\":\\"Emily Wilson\\",\\"age\\":32}","refusal":null,"role":"assistant","tool_calls":[]}}],'
     '"created":1760000000,"model":"openrouter/auto","object":"chat.completion",'
     '"usage":{"completion_tokens":14,"prompt_tokens":61,"total_tokens":75}}'),
]


@pytest.mark.parametrize("name,model,upstream,expected", REPLAYED_REPLIES, ids=[c[0] for c in REPLAYED_REPLIES])
def test_replayed_replies(provider, name, model, upstream, expected):
    provider.reply(body=upstream)
    assert client_for(provider.url).chat_completions(chat_request(model)) == expected


def head(**members):
    """The members of an upstream chunk before its choices, as JSON text (in the given order)."""
    return ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in members.items())


OPENAI_HEAD = head(id="chatcmpl-S1", object="chat.completion.chunk", created=1745600000, model="gpt-4o-mini-2024-07-18",
                   service_tier="default", system_fingerprint="fp_1")
OPENAI_TAIL = ('"created":1745600000,"model":"openai/gpt-4o-mini","object":"chat.completion.chunk",'
               '"service_tier":"default","system_fingerprint":"fp_1"')
DEEPSEEK_HEAD = head(id="d-1", object="chat.completion.chunk", created=1705651502, model="deepseek-reasoner",
                     system_fingerprint="fp_7e73")
DEEPSEEK_TAIL = ('"created":1705651502,"model":"deepseek/deepseek-v4-flash","object":"chat.completion.chunk",'
                 '"system_fingerprint":"fp_7e73"')
KIMI_HEAD = head(id="chatcmpl-k1", object="chat.completion.chunk", created=1752000000, model="kimi-k2-0905-preview")
KIMI_TAIL = ('"created":1752000000,"model":"kimi/kimi-k2.6","object":"chat.completion.chunk",'
             '"system_fingerprint":"fpv0_ff52a3ef"')
MISTRAL_HEAD = head(id="m-1", object="chat.completion.chunk", created=1745600000, model="mistral-small-latest")
MISTRAL_TAIL = '"created":1745600000,"model":"mistral/mistral-small-2603","object":"chat.completion.chunk"'
ROUTER_HEAD = head(id="gen-1", provider="OpenAI", model="openai/gpt-4o", object="chat.completion.chunk", created=1745600000)
ROUTER_TAIL = '"created":1745600000,"model":"openrouter/auto","object":"chat.completion.chunk"'
ZEN_HEAD = head(id="c1", object="chat.completion.chunk", created=1760000000, model="glm-4.6")
ZEN_TAIL = '"created":1760000000,"model":"opencode/glm-5.1","object":"chat.completion.chunk"'


def ev(text):
    return sse(text.encode())


def fragment(i, **function):
    """A streamed tool-call fragment that carries only a piece of the arguments."""
    return '{"index":%d,"function":%s}' % (i, json.dumps(function, separators=(",", ":")))


REPLAYED_STREAMS = [
    ("openai: obfuscation, logprobs, a usage chunk without choices", OPENAI_MODEL, [
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null,'
           '"annotations":[]},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"abc12"}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"content":"Hi"},"logprobs":{"content":[{"token":"Hi",'
           '"logprob":-0.1,"bytes":[72,105],"top_logprobs":[]}],"refusal":null},"finish_reason":null}],"usage":null,'
           '"obfuscation":"Zz"}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null,'
           '"obfuscation":"q"}'),
        ev('{' + OPENAI_HEAD + ',"choices":[],' + OPENAI_USAGE + ',"obfuscation":"x"}'),
    ], [
        '{"id":"chatcmpl-S1","choices":[{"delta":{"content":"","refusal":null,"role":"assistant","annotations":[]},'
        '"finish_reason":null,"index":0,"logprobs":null}],' + OPENAI_TAIL + ',"usage":null,"obfuscation":"abc12"}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"content":"Hi"},"finish_reason":null,"index":0,"logprobs":{"content":'
        '[{"token":"Hi","bytes":[72,105],"logprob":-0.1,"top_logprobs":[]}],"refusal":null}}],' + OPENAI_TAIL +
        ',"usage":null,"obfuscation":"Zz"}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{},"finish_reason":"stop","index":0,"logprobs":null}],' + OPENAI_TAIL +
        ',"usage":null,"obfuscation":"q"}',
        '{"id":"chatcmpl-S1","choices":[],' + OPENAI_TAIL + ',' + OPENAI_USAGE_OUT + ',"obfuscation":"x"}',
    ]),
    ("openai: two tool calls, their arguments interleaved", OPENAI_MODEL, [
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,'
           '"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}],"refusal":null},'
           '"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[' + fragment(0, arguments='{"ci') + ']},'
           '"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function",'
           '"function":{"name":"get_weather","arguments":""}}]},"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[' + fragment(0, arguments='ty":"Paris"}') +
           ']},"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[' + fragment(1, arguments='{"city":"Rome"}') +
           ']},"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}'),
    ], [
        '{"id":"chatcmpl-S1","choices":[{"delta":{"content":null,"refusal":null,"role":"assistant","tool_calls":[{"index":0,'
        '"id":"call_a","function":{"arguments":"","name":"get_weather"},"type":"function"}]},"finish_reason":null,"index":0}],'
        + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\\"ci"}}]},'
        '"finish_reason":null,"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"arguments":"",'
        '"name":"get_weather"},"type":"function"}]},"finish_reason":null,"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\\":\\"Paris\\"}"}}]},'
        '"finish_reason":null,"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\\"city\\":\\"Rome\\"}"}}]},'
        '"finish_reason":null,"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],' + OPENAI_TAIL + '}',
    ]),
    ("openai: streamed refusal and annotations", OPENAI_MODEL, [
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""},'
           '"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"refusal":"I can\'t"},"finish_reason":null}]}'),
        ev('{' + OPENAI_HEAD + ',"choices":[{"index":0,"delta":{"annotations":[' + CITATION + ']},"finish_reason":"stop"}]}'),
    ], [
        '{"id":"chatcmpl-S1","choices":[{"delta":{"content":null,"refusal":"","role":"assistant"},"finish_reason":null,'
        '"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"refusal":"I can\'t"},"finish_reason":null,"index":0}],' + OPENAI_TAIL + '}',
        '{"id":"chatcmpl-S1","choices":[{"delta":{"annotations":[' + CITATION + ']},"finish_reason":"stop","index":0}],'
        + OPENAI_TAIL + '}',
    ]),
    ("deepseek: keep-alive comments, reasoning then content, usage on the last chunk", DEEPSEEK_MODEL, [
        b": keep-alive\n\n",
        ev('{' + DEEPSEEK_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""},'
           '"logprobs":null,"finish_reason":null}]}'),
        b": keep-alive\n\n",
        ev('{' + DEEPSEEK_HEAD + ',"choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Compare"},'
           '"logprobs":null,"finish_reason":null}]}'),
        ev('{' + DEEPSEEK_HEAD + ',"choices":[{"index":0,"delta":{"content":"9.8","reasoning_content":null},'
           '"logprobs":null,"finish_reason":null}]}'),
        ev('{' + DEEPSEEK_HEAD + ',"choices":[{"index":0,"delta":{"content":"","reasoning_content":null},"logprobs":null,'
           '"finish_reason":"stop"}],"usage":{"prompt_tokens":16,"completion_tokens":3,"total_tokens":19,'
           '"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":1},'
           '"prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":16}}'),
    ], [
        '{"id":"d-1","choices":[{"delta":{"content":null,"role":"assistant","reasoning_content":""},"finish_reason":null,'
        '"index":0,"logprobs":null}],' + DEEPSEEK_TAIL + '}',
        '{"id":"d-1","choices":[{"delta":{"content":null,"reasoning_content":"Compare"},"finish_reason":null,"index":0,'
        '"logprobs":null}],' + DEEPSEEK_TAIL + '}',
        '{"id":"d-1","choices":[{"delta":{"content":"9.8","reasoning_content":null},"finish_reason":null,"index":0,'
        '"logprobs":null}],' + DEEPSEEK_TAIL + '}',
        '{"id":"d-1","choices":[{"delta":{"content":"","reasoning_content":null},"finish_reason":"stop","index":0,'
        '"logprobs":null}],' + DEEPSEEK_TAIL + ',"usage":{"completion_tokens":3,"prompt_tokens":16,"total_tokens":19,'
        '"completion_tokens_details":{"reasoning_tokens":1},"prompt_tokens_details":{"cached_tokens":0},'
        '"prompt_cache_miss_tokens":16,"prompt_cache_hit_tokens":0}}',
    ]),
    ("kimi: tool call id, usage inside the last choice", KIMI_MODEL, [
        ev('{' + KIMI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],'
           '"system_fingerprint":"fpv0_ff52a3ef"}'),
        ev('{' + KIMI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"functions.get_weather:0",'
           '"type":"function","function":{"name":"get_weather","arguments":""}}]},"finish_reason":null}],'
           '"system_fingerprint":"fpv0_ff52a3ef"}'),
        ev('{' + KIMI_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[' + fragment(0, arguments='{"city":"B"}') +
           ']},"finish_reason":null}],"system_fingerprint":"fpv0_ff52a3ef"}'),
        ev('{' + KIMI_HEAD + ',"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls","usage":{"prompt_tokens":19,'
           '"completion_tokens":13,"total_tokens":32,"cached_tokens":8}}],"system_fingerprint":"fpv0_ff52a3ef"}'),
    ], [
        '{"id":"chatcmpl-k1","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],'
        + KIMI_TAIL + '}',
        '{"id":"chatcmpl-k1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"functions.get_weather:0","function":'
        '{"arguments":"","name":"get_weather"},"type":"function"}]},"finish_reason":null,"index":0}],' + KIMI_TAIL + '}',
        '{"id":"chatcmpl-k1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\\"city\\":\\"B\\"}"}}]},'
        '"finish_reason":null,"index":0}],' + KIMI_TAIL + '}',
        '{"id":"chatcmpl-k1","choices":[{"delta":{},"finish_reason":"tool_calls","index":0,"usage":{"prompt_tokens":19,'
        '"completion_tokens":13,"total_tokens":32,"cached_tokens":8}}],' + KIMI_TAIL + '}',
    ]),
    ("mistral: padding, tool calls without type in every fragment", MISTRAL, [
        ev('{' + MISTRAL_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],'
           '"p":"abcdef"}'),
        ev('{' + MISTRAL_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[{"id":"D681PevKs","function":{"name":"f",'
           '"arguments":"{\\"a\\""},"index":0}]},"finish_reason":null}],"p":"ab"}'),
        ev('{' + MISTRAL_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[' + fragment(0, arguments=': 1}') + ']},'
           '"finish_reason":null}]}'),
        ev('{' + MISTRAL_HEAD + ',"choices":[{"index":0,"delta":{"tool_calls":[{"id":"Ab12CdEf3","function":{"name":"g",'
           '"arguments":"{}"},"index":1}]},"finish_reason":null}]}'),
        ev('{' + MISTRAL_HEAD + ',"choices":[{"index":0,"delta":{"content":""},"finish_reason":"tool_calls"}],'
           '"usage":{"prompt_tokens":10,"total_tokens":20,"completion_tokens":10}}'),
    ], [
        '{"id":"m-1","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],' + MISTRAL_TAIL +
        ',"p":"abcdef"}',
        '{"id":"m-1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"D681PevKs","function":{"arguments":"{\\"a\\"",'
        '"name":"f"},"type":"function"}]},"finish_reason":null,"index":0}],' + MISTRAL_TAIL + ',"p":"ab"}',
        '{"id":"m-1","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":": 1}"}}]},"finish_reason":null,'
        '"index":0}],' + MISTRAL_TAIL + '}',
        '{"id":"m-1","choices":[{"delta":{"tool_calls":[{"index":1,"id":"Ab12CdEf3","function":{"arguments":"{}",'
        '"name":"g"},"type":"function"}]},"finish_reason":null,"index":0}],' + MISTRAL_TAIL + '}',
        '{"id":"m-1","choices":[{"delta":{"content":""},"finish_reason":"tool_calls","index":0}],' + MISTRAL_TAIL +
        ',"usage":{"completion_tokens":10,"prompt_tokens":10,"total_tokens":20}}',
    ]),
    ("openrouter: processing comments, reasoning details, cost, a failed choice", AGGREGATOR, [
        b": OPENROUTER PROCESSING\n\n",
        b": OPENROUTER PROCESSING\n\n",
        ev('{' + ROUTER_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning":"Think",'
           '"reasoning_details":[{"type":"reasoning.text","text":"Think","format":"unknown","index":0}]},"finish_reason":null,'
           '"native_finish_reason":null,"logprobs":null}],"system_fingerprint":"fp_1"}'),
        ev('{' + ROUTER_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel","reasoning":null,'
           '"reasoning_details":[]},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]}'),
        # A failure after the first chunk: the chunk keeps its choice, finished with "error".
        ev('{"id":"gen-1","object":"chat.completion.chunk","created":1745600001,"model":"openai/gpt-4o","provider":"OpenAI",'
           '"error":{"code":"server_error","message":"Provider disconnected unexpectedly"},"choices":[{"index":0,'
           '"delta":{"content":""},"finish_reason":"error"}]}'),
        ev('{' + ROUTER_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null,'
           '"native_finish_reason":null,"logprobs":null}],"usage":{"prompt_tokens":8,"completion_tokens":3,"total_tokens":11,'
           '"cost":0.00001,"is_byok":false,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"cost_details":'
           '{"upstream_inference_cost":null},"completion_tokens_details":{"reasoning_tokens":0,"image_tokens":0}}}'),
    ], [
        '{"id":"gen-1","choices":[{"delta":{"content":"","role":"assistant","reasoning":"Think","reasoning_details":[{"type":'
        '"reasoning.text","text":"Think","format":"unknown","index":0}]},"finish_reason":null,"index":0,"logprobs":null,'
        '"native_finish_reason":null}],' + ROUTER_TAIL + ',"system_fingerprint":"fp_1","provider":"OpenAI"}',
        '{"id":"gen-1","choices":[{"delta":{"content":"Hel","role":"assistant","reasoning":null,"reasoning_details":[]},'
        '"finish_reason":null,"index":0,"logprobs":null,"native_finish_reason":null}],' + ROUTER_TAIL + ',"provider":"OpenAI"}',
        '{"id":"gen-1","choices":[{"delta":{"content":""},"finish_reason":"error","index":0}],"created":1745600001,'
        '"model":"openrouter/auto","object":"chat.completion.chunk","error":{"code":"server_error","message":'
        '"Provider disconnected unexpectedly"},"provider":"OpenAI"}',
        '{"id":"gen-1","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0,"logprobs":null,'
        '"native_finish_reason":null}],' + ROUTER_TAIL + ',"usage":{"completion_tokens":3,"prompt_tokens":8,"total_tokens":11,'
        '"completion_tokens_details":{"reasoning_tokens":0,"image_tokens":0},"prompt_tokens_details":{"audio_tokens":0,'
        '"cached_tokens":0},"cost_details":{"upstream_inference_cost":null},"is_byok":false,"cost":0.00001},'
        '"provider":"OpenAI"}',
    ]),
    ("opencode: reasoning, a role on every delta, an id that changes", OPENCODE_MODEL, [
        ev('{' + ZEN_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"R"}}]}'),
        ev('{' + ZEN_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"}}]}'),
        ev('{' + ZEN_HEAD.replace('"c1"', '"c2"') + ',"choices":[{"index":0,"finish_reason":"stop","delta":{"role":"assistant",'
           '"content":""}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":'
           '{"cached_tokens":0}}}'),
    ], [
        '{"id":"c1","choices":[{"delta":{"role":"assistant","reasoning_content":"R"},"finish_reason":null,"index":0}],'
        + ZEN_TAIL + '}',
        '{"id":"c1","choices":[{"delta":{"content":"Hi","role":"assistant"},"finish_reason":null,"index":0}],' + ZEN_TAIL + '}',
        '{"id":"c2","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":"stop","index":0}],' + ZEN_TAIL +
        ',"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":0}}}',
    ]),
]


@pytest.mark.parametrize("name,model,upstream,expected", REPLAYED_STREAMS, ids=[c[0] for c in REPLAYED_STREAMS])
def test_replayed_streams(provider, name, model, upstream, expected):
    provider.stream(upstream + [DONE])
    stream = client_for(provider.url).chat_completions_stream(chat_request(model))
    assert drain(stream) == expected


# ---- Recorded-style replies of shapes once refused ----
# Each of these used to fail as an unreadable reply (502) and stop a failover chain.

AZURE_SAFE = '{"hate":{"filtered":false,"severity":"safe"},"self_harm":{"filtered":false,"severity":"safe"}}'
AZURE_FILTERED = ('{"hate":{"filtered":false,"severity":"safe"},"sexual":{"filtered":true,"severity":"medium"},'
                  '"violence":{"filtered":false,"severity":"safe"}}')
AZURE_PROMPT_RESULTS = '[{"prompt_index":0,"content_filter_results":' + AZURE_SAFE + '}]'

ONCE_REFUSED_REPLIES = [
    ("openrouter: a null finish reason (DeepSeek-R1 served by Nebius)", AGGREGATOR,
     '{"id":"gen-1750000000-n1","provider":"Nebius","model":"deepseek/deepseek-r1","object":"chat.completion",'
     '"created":1750000000,"choices":[{"logprobs":null,"finish_reason":null,"native_finish_reason":null,"index":0,'
     '"message":{"role":"assistant","content":"4","refusal":null,"reasoning":"2+2 is 4."}}],'
     '"usage":{"prompt_tokens":12,"completion_tokens":80,"total_tokens":92}}',
     '{"id":"gen-1750000000-n1","choices":[{"finish_reason":null,"index":0,"logprobs":null,"message":{"content":"4",'
     '"refusal":null,"role":"assistant","reasoning":"2+2 is 4."},"native_finish_reason":null}],"created":1750000000,'
     '"model":"openrouter/auto","object":"chat.completion","usage":{"completion_tokens":80,"prompt_tokens":12,'
     '"total_tokens":92},"provider":"Nebius"}'),
    ("openai: no finish reason at all (an older reply)", OPENAI_MODEL,
     '{"id":"chatcmpl-7Qa","object":"chat.completion","created":1686000000,"model":"gpt-3.5-turbo-0301",'
     '"usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21},'
     '"choices":[{"message":{"role":"assistant","content":"Hello there!"},"index":0}]}',
     '{"id":"chatcmpl-7Qa","choices":[{"finish_reason":null,"index":0,"message":{"content":"Hello there!",'
     '"refusal":null,"role":"assistant"}}],"created":1686000000,"model":"openai/gpt-4o-mini","object":"chat.completion",'
     '"usage":{"completion_tokens":12,"prompt_tokens":9,"total_tokens":21}}'),
    ("azure: filtered on output, no message", OPENAI_MODEL,
     '{"choices":[{"content_filter_results":' + AZURE_FILTERED + ',"finish_reason":"content_filter","index":0,'
     '"logprobs":null}],"created":1745600000,"id":"chatcmpl-Az1","model":"gpt-4o-2024-11-20","object":"chat.completion",'
     '"prompt_filter_results":' + AZURE_PROMPT_RESULTS + ',"system_fingerprint":"fp_ee1d74bde0",'
     '"usage":{"completion_tokens":120,"prompt_tokens":20,"total_tokens":140}}',
     '{"id":"chatcmpl-Az1","choices":[{"finish_reason":"content_filter","index":0,"logprobs":null,"message":'
     '{"content":null,"refusal":null,"role":"assistant"},"content_filter_results":' + AZURE_FILTERED + '}],'
     '"created":1745600000,"model":"openai/gpt-4o-mini","object":"chat.completion","system_fingerprint":"fp_ee1d74bde0",'
     '"usage":{"completion_tokens":120,"prompt_tokens":20,"total_tokens":140},"prompt_filter_results":' +
     AZURE_PROMPT_RESULTS + '}'),
]


@pytest.mark.parametrize("name,model,upstream,expected", ONCE_REFUSED_REPLIES, ids=[c[0] for c in ONCE_REFUSED_REPLIES])
def test_once_refused_replies(provider, name, model, upstream, expected):
    provider.reply(body=upstream)
    assert client_for(provider.url).chat_completions(chat_request(model)) == expected
    # Delivered by the first candidate of a chain: nothing moves on.
    provider.reply(body=upstream)
    chain = chat_request(models=[model, MISTRAL])
    assert json.loads(client_for(provider.url).chat_completions(chain)) == json.loads(expected)
    assert len(provider.requests) == 2


AZURE_HEAD = head(id="chatcmpl-Az2", model="gpt-4o-2024-11-20", object="chat.completion.chunk", created=1745600000,
                  system_fingerprint="fp_ee1d74bde0")
AZURE_TAIL = ('"created":1745600000,"model":"openai/gpt-4o-mini","object":"chat.completion.chunk",'
              '"system_fingerprint":"fp_ee1d74bde0"')
GEMINI_HEAD = head(id="gen-2", provider="Google", model="google/gemini-2.5-flash", object="chat.completion.chunk",
                   created=1750000000)
GEMINI_TAIL = '"created":1750000000,"model":"openrouter/auto","object":"chat.completion.chunk"'
NEBIUS_HEAD = head(id="gen-3", provider="Nebius", model="deepseek/deepseek-r1", object="chat.completion.chunk",
                   created=1750000000)
NEBIUS_TAIL = '"created":1750000000,"model":"openrouter/auto","object":"chat.completion.chunk"'

ONCE_REFUSED_STREAMS = [
    ("azure: prompt filter results first, a choice with only its filter results", OPENAI_MODEL, [
        ev('{"choices":[],"created":0,"id":"","model":"","object":"","prompt_filter_results":' + AZURE_PROMPT_RESULTS + '}'),
        ev('{"choices":[{"content_filter_results":{},"delta":{"content":"","refusal":null,"role":"assistant"},'
           '"finish_reason":null,"index":0,"logprobs":null}],' + AZURE_HEAD + '}'),
        ev('{"choices":[{"content_filter_results":' + AZURE_SAFE + ',"delta":{"content":"Hi"},"finish_reason":null,'
           '"index":0,"logprobs":null}],' + AZURE_HEAD + '}'),
        ev('{"choices":[{"content_filter_results":' + AZURE_SAFE + ',"finish_reason":null,"index":0}],' + AZURE_HEAD + '}'),
        ev('{"choices":[{"content_filter_results":{},"delta":{},"finish_reason":"stop","index":0,"logprobs":null}],'
           + AZURE_HEAD + ',"usage":null}'),
    ], [
        '{"id":"","choices":[],"created":0,"model":"openai/gpt-4o-mini","object":"","prompt_filter_results":' +
        AZURE_PROMPT_RESULTS + '}',
        '{"id":"chatcmpl-Az2","choices":[{"delta":{"content":"","refusal":null,"role":"assistant"},"finish_reason":null,'
        '"index":0,"logprobs":null,"content_filter_results":{}}],' + AZURE_TAIL + '}',
        '{"id":"chatcmpl-Az2","choices":[{"delta":{"content":"Hi"},"finish_reason":null,"index":0,"logprobs":null,'
        '"content_filter_results":' + AZURE_SAFE + '}],' + AZURE_TAIL + '}',
        '{"id":"chatcmpl-Az2","choices":[{"delta":{},"finish_reason":null,"index":0,"content_filter_results":' +
        AZURE_SAFE + '}],' + AZURE_TAIL + '}',
        '{"id":"chatcmpl-Az2","choices":[{"delta":{},"finish_reason":"stop","index":0,"logprobs":null,'
        '"content_filter_results":{}}],' + AZURE_TAIL + ',"usage":null}',
    ]),
    ("azure: filtered on output, the last choice without delta", OPENAI_MODEL, [
        ev('{"choices":[{"content_filter_results":{},"delta":{"content":"Once","role":"assistant"},"finish_reason":null,'
           '"index":0}],' + AZURE_HEAD + '}'),
        ev('{"choices":[{"content_filter_results":' + AZURE_FILTERED + ',"finish_reason":"content_filter","index":0}],'
           + AZURE_HEAD + '}'),
    ], [
        '{"id":"chatcmpl-Az2","choices":[{"delta":{"content":"Once","role":"assistant"},"finish_reason":null,"index":0,'
        '"content_filter_results":{}}],' + AZURE_TAIL + '}',
        '{"id":"chatcmpl-Az2","choices":[{"delta":{},"finish_reason":"content_filter","index":0,"content_filter_results":'
        + AZURE_FILTERED + '}],' + AZURE_TAIL + '}',
    ]),
    ("openrouter: tool-call fragments without index (Gemini)", AGGREGATOR, [
        ev('{' + GEMINI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":['
           '{"id":"tool_0_get_weather","type":"function","function":{"name":"get_weather","arguments":"{\\"city\\":\\"Paris\\"}"}},'
           '{"id":"tool_1_get_weather","type":"function","function":{"name":"get_weather","arguments":"{\\"city\\":\\"Rome\\"}"}}]},'
           '"finish_reason":null,"native_finish_reason":null,"logprobs":null}]}'),
        ev('{' + GEMINI_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"tool_calls",'
           '"native_finish_reason":"STOP","logprobs":null}]}'),
    ], [
        '{"id":"gen-2","choices":[{"delta":{"content":null,"role":"assistant","tool_calls":[{"index":0,'
        '"id":"tool_0_get_weather","function":{"arguments":"{\\"city\\":\\"Paris\\"}","name":"get_weather"},'
        '"type":"function"},{"index":1,"id":"tool_1_get_weather","function":{"arguments":"{\\"city\\":\\"Rome\\"}",'
        '"name":"get_weather"},"type":"function"}]},"finish_reason":null,"index":0,"logprobs":null,'
        '"native_finish_reason":null}],' + GEMINI_TAIL + ',"provider":"Google"}',
        '{"id":"gen-2","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":"tool_calls","index":0,'
        '"logprobs":null,"native_finish_reason":"STOP"}],' + GEMINI_TAIL + ',"provider":"Google"}',
    ]),
    # The streamed form of a reply without a finish reason: read the same way before, kept so.
    ("openrouter: no finish reason in any chunk (DeepSeek-R1 served by Nebius)", AGGREGATOR, [
        ev('{' + NEBIUS_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"4","reasoning":null},'
           '"native_finish_reason":null,"logprobs":null}]}'),
        ev('{' + NEBIUS_HEAD + ',"choices":[{"index":0,"delta":{"content":""},"finish_reason":null}],'
           '"usage":{"prompt_tokens":12,"completion_tokens":80,"total_tokens":92}}'),
    ], [
        '{"id":"gen-3","choices":[{"delta":{"content":"4","role":"assistant","reasoning":null},"finish_reason":null,'
        '"index":0,"logprobs":null,"native_finish_reason":null}],' + NEBIUS_TAIL + ',"provider":"Nebius"}',
        '{"id":"gen-3","choices":[{"delta":{"content":""},"finish_reason":null,"index":0}],' + NEBIUS_TAIL +
        ',"usage":{"completion_tokens":80,"prompt_tokens":12,"total_tokens":92},"provider":"Nebius"}',
    ]),
]


@pytest.mark.parametrize("name,model,upstream,expected", ONCE_REFUSED_STREAMS, ids=[c[0] for c in ONCE_REFUSED_STREAMS])
def test_once_refused_streams(provider, name, model, upstream, expected):
    provider.stream(upstream + [DONE])
    stream = client_for(provider.url).chat_completions_stream(chat_request(model))
    assert drain(stream) == expected


# ---- More streams of shapes once refused ----
# Usage counts a provider does not know, sent as null, in a stream's first chunk; streams whose body
# ends after the last choice finished, without "data: [DONE]". (Whole replies with null counts or an
# object as content are among the replayed ones above.)

DATABRICKS_HEAD = head(id="chatcmpl_db1", object="chat.completion.chunk", created=1760000000,
                       model="databricks-claude-sonnet-4")
DATABRICKS_TAIL = '"created":1760000000,"model":"openrouter/auto","object":"chat.completion.chunk"'
NULL_USAGE = '{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"cache_read_input_tokens":0}'

def test_a_stream_whose_first_chunk_carries_null_counts(provider):
    # Databricks serving Claude: the first chunk of every stream.
    provider.stream([
        ev('{' + DATABRICKS_HEAD + ',"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},'
           '"finish_reason":null}],"usage":' + NULL_USAGE + '}'),
        ev('{' + DATABRICKS_HEAD + ',"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}],'
           '"usage":{"completion_tokens":2,"prompt_tokens":26,"total_tokens":28}}'),
        DONE])
    got = drain(client_for(provider.url).chat_completions_stream(chat_request(AGGREGATOR)))
    assert got == [
        '{"id":"chatcmpl_db1","choices":[{"delta":{"content":"Hel","role":"assistant"},"finish_reason":null,'
        '"index":0}],' + DATABRICKS_TAIL + ',"usage":' + NULL_USAGE + '}',
        '{"id":"chatcmpl_db1","choices":[{"delta":{"content":"lo"},"finish_reason":"stop","index":0}],' +
        DATABRICKS_TAIL + ',"usage":{"completion_tokens":2,"prompt_tokens":26,"total_tokens":28}}',
    ]


def crlf(text):
    return b"data: " + text.encode() + b"\r\n\r\n"


PERPLEXITY = '"id":"pplx-1","model":"sonar","created":1760000000'
PERPLEXITY_OUT = '"created":1760000000,"model":"openrouter/auto"'

# Bodies that end without "data: [DONE]": complete once every choice seen has finished.
ENDING_WITHOUT_DONE = [
    ("perplexity: CRLF framing, a last event of its own kind", [
        crlf('{' + PERPLEXITY + ',"object":"chat.completion.chunk","choices":[{"index":0,"finish_reason":null,'
             '"delta":{"role":"assistant","content":"Paris."}}],"citations":["https://example.test/paris"]}'),
        crlf('{' + PERPLEXITY + ',"object":"chat.completion.done","choices":[{"index":0,"finish_reason":"stop",'
             '"message":{"role":"assistant","content":"Paris."},"delta":{"role":"assistant","content":""}}],'
             '"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}}'),
    ], [
        '{"id":"pplx-1","choices":[{"delta":{"content":"Paris.","role":"assistant"},"finish_reason":null,"index":0}],' +
        PERPLEXITY_OUT + ',"object":"chat.completion.chunk","citations":["https://example.test/paris"]}',
        '{"id":"pplx-1","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":"stop","index":0,'
        '"message":{"role":"assistant","content":"Paris."}}],' + PERPLEXITY_OUT + ',"object":"chat.completion.done",'
        '"usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}}',
    ]),
    ("hugging face router: the body ends after the finishing chunk", [
        ev('{"id":"hf-1","object":"chat.completion.chunk","created":1760000000,"model":"Qwen/Qwen3-8B","choices":'
           '[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]}'),
        ev('{"id":"hf-1","object":"chat.completion.chunk","created":1760000000,"model":"Qwen/Qwen3-8B","choices":'
           '[{"index":0,"delta":{},"finish_reason":"length"}]}'),
    ], [
        '{"id":"hf-1","choices":[{"delta":{"content":"Hi","role":"assistant"},"finish_reason":null,"index":0}],'
        '"created":1760000000,"model":"openrouter/auto","object":"chat.completion.chunk"}',
        '{"id":"hf-1","choices":[{"delta":{},"finish_reason":"length","index":0}],"created":1760000000,'
        '"model":"openrouter/auto","object":"chat.completion.chunk"}',
    ]),
    ("gpustack: a usage chunk after the finishing one", [
        ev('{"id":"gs-1","object":"chat.completion.chunk","created":1760000000,"model":"qwen3","choices":'
           '[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]}'),
        ev('{"id":"gs-1","object":"chat.completion.chunk","created":1760000000,"model":"qwen3","choices":[],'
           '"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}}'),
    ], [
        '{"id":"gs-1","choices":[{"delta":{"content":"ok"},"finish_reason":"stop","index":0}],"created":1760000000,'
        '"model":"openrouter/auto","object":"chat.completion.chunk"}',
        '{"id":"gs-1","choices":[],"created":1760000000,"model":"openrouter/auto","object":"chat.completion.chunk",'
        '"usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}}',
    ]),
]


@pytest.mark.parametrize("name,pieces,expected", ENDING_WITHOUT_DONE, ids=[c[0] for c in ENDING_WITHOUT_DONE])
def test_a_stream_that_ends_once_every_choice_finished_is_complete(provider, name, pieces, expected):
    provider.stream(pieces)
    stream = client_for(provider.url).chat_completions_stream(chat_request(AGGREGATOR))
    assert drain(stream) == expected
    assert stream.next() is None


def two_choices(first, second):
    def choice(index, finish):
        return '{"index":' + str(index) + ',"delta":{"content":"x"},"finish_reason":' + (
            '"' + finish + '"' if finish else "null") + '}'
    return ev('{"id":"t","object":"chat.completion.chunk","created":1,"model":"m","choices":[' +
              ",".join(choice(i, f) for i, f in ((0, first), (1, second)) if f != "absent") + ']}')


@pytest.mark.parametrize("pieces,close_early,code", [
    pytest.param([two_choices(None, "absent")], False, "stream_truncated", id="no finish reason"),
    pytest.param([two_choices(None, None), two_choices("stop", "absent")], False, "stream_truncated",
                 id="one of two choices finished"),
    pytest.param([two_choices("stop", "absent")], True, "connection_error", id="a broken connection"),
])
def test_a_stream_that_ends_before_every_choice_finished_is_not(provider, pieces, close_early, code):
    provider.stream(pieces, close_early=close_early)
    stream = client_for(provider.url).chat_completions_stream(chat_request(AGGREGATOR))
    for _ in pieces:
        assert stream.next() is not None
    assert error_record(stream.next)["error"]["code"] == code
    assert stream.next() is None
