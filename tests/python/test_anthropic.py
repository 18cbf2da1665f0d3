"""The Anthropic messages protocol end to end, against the fake provider in its Anthropic mode:
the exact upstream request (path, headers, body) for each request shape, the refusals made before
anything is sent, the caller's reply for each kind of upstream reply and error, the caller's
chunks for each event sequence of a stream, and failover across both protocols in both orders,
blocking and awaitable."""

import asyncio
import json

import pytest

from conftest import build_client, chat_request
from fake_provider import (DONE, FakeProvider, anthropic_error_body, anthropic_message,
                           anthropic_recorded_event, anthropic_text_events, anthropic_usage, sse)
from records import error_record

pytestmark = pytest.mark.usefixtures("clean_env")

# proxy speaks the messages protocol under a name of its own (so it sends "authorization"), with a
# model that has an output ceiling and one that has none; compat speaks the OpenAI-compatible one.
ROSTER = """providers:
  proxy:
    base_url: http://127.0.0.1:9/v1
    models:
      proxy/claude:
        model: claude-up
        supported_apis:
          - {api: anthropic_messages}
          - {api: anthropic_messages_stream}
        capabilities:
          max_output_tokens: 1024
      proxy/bare:
        supported_apis:
          - {api: anthropic_messages}
          - {api: anthropic_messages_stream}
  compat:
    base_url: http://127.0.0.1:9/v1
    models:
      compat/m:
        model: m-up
        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
"""

CLAUDE = "proxy/claude"
COMPAT = "compat/m"

COMPAT_REPLY = {
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m-up",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "from compat"}, "finish_reason": "stop"}],
}
COMPAT_CHUNK = ('{"id":"chatcmpl-1","choices":[{"delta":{"content":"from compat"},"finish_reason":null,"index":0}],'
                '"created":1700000000,"model":"m-up","object":"chat.completion.chunk"}')


@pytest.fixture
def compat():
    with FakeProvider() as p:
        yield p


def make_client(roster_file, proxy_url, compat_url="http://127.0.0.1:9", anthropic_url="http://127.0.0.1:9",
                **settings):
    """The module's client: the providers proxy, anthropic and compat (a closed port unless given)."""
    return build_client({"proxy": ("sk-proxy", proxy_url), "anthropic": ("sk-ant", anthropic_url),
                         "compat": ("sk-compat", compat_url)}, specs_path=roster_file, **settings)


def run_async(make):
    """Runs the awaitable that `make` returns (made inside the running loop), bounded in time."""
    async def main():
        return await asyncio.wait_for(make(), 30)
    return asyncio.run(main())


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------------------------
# The upstream request

SENT_HEADERS = {"anthropic-version", "content-type", "authorization", "x-api-key"}


@pytest.mark.parametrize("model,base_suffix,path,credential,body", [
    (CLAUDE, "/v1///", "/v1/messages", ("authorization", "Bearer sk-proxy"),
     b'{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":1024}'),
    (CLAUDE, "", "/messages", ("authorization", "Bearer sk-proxy"),
     b'{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":1024}'),
    # The provider named anthropic sends its bare key in x-api-key; the built-in model's upstream
    # name and output ceiling come from the built-in roster.
    ("anthropic/claude-haiku-4-5", "/v1/", "/v1/messages", ("x-api-key", "sk-ant"),
     b'{"model":"claude-haiku-4-5-20251001","messages":[{"role":"user","content":"hi"}],"max_tokens":64000}'),
])
def test_path_headers_and_credential(roster_file, provider, model, base_suffix, path, credential, body):
    provider.reply(json=anthropic_message())
    base = provider.url + base_suffix
    client = make_client(roster_file, base, anthropic_url=base)
    client.chat_completions(chat_request(model))
    (sent,) = provider.requests
    assert sent.method == "POST"
    assert sent.path == path
    ours = [(n.lower(), v) for n, v in sent.headers if n.lower() in SENT_HEADERS]
    assert ours == [("anthropic-version", "2023-06-01"), ("content-type", "application/json"), credential]
    assert sent.body == body


TOOL = {"type": "function", "function": {"name": "get", "parameters": {"type": "object"}}}
TOOL_OUT = '"tools":[{"name":"get","input_schema":{"type":"object"}}]'
HEAD = '{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":1024'


def call(call_id, arguments, name="get"):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


# (label, request fields, the whole body sent)
BODY_CASES = [
    ("minimal", {}, HEAD + "}"),
    ("max_tokens from the request", {"max_tokens": 16},
     '{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":16}'),
    ("max_completion_tokens wins, 0 included", {"max_tokens": 50, "max_completion_tokens": 0},
     '{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":0}'),
    ("one system text is a string",
     {"messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]},
     HEAD + ',"system":"be brief"}'),
    ("system and developer messages lead as a list",
     {"messages": [{"role": "system", "content": "be brief"}, {"role": "developer", "content": [
         {"type": "text", "text": "in French"}]}, {"role": "user", "content": "hi"}]},
     HEAD + ',"system":[{"type":"text","text":"be brief"},{"type":"text","text":"in French"}]}'),
    ("turns in order, none merged",
     {"messages": [{"role": "assistant", "content": "a"}, {"role": "user", "content": "b"},
                   {"role": "user", "content": "c \u00e9\u001f\"q\""}, {"role": "user", "content": ""}]},
     '{"model":"claude-up","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"},'
     '{"role":"user","content":"c \u00e9\\u001f\\"q\\""},{"role":"user","content":""}],"max_tokens":1024}'),
    ("tool calls and merged tool results",
     {"messages": [
         {"role": "user", "content": "weather?"},
         {"role": "assistant", "content": "checking",
          "tool_calls": [call("call_1", '{"city": "Paris"}'), call("call_2", " \n")]},
         {"role": "tool", "tool_call_id": "call_1", "content": "sunny"},
         {"role": "tool", "tool_call_id": "call_2",
          "content": [{"type": "text", "text": "rain"}, {"type": "text", "text": "cold"}]},
         {"role": "assistant", "content": None, "tool_calls": [call("call_3", "{}", "put")]},
         {"role": "tool", "tool_call_id": "call_3", "content": ""},
         {"role": "user", "content": "thanks"}]},
     '{"model":"claude-up","messages":[{"role":"user","content":"weather?"},'
     '{"role":"assistant","content":[{"type":"text","text":"checking"},'
     '{"type":"tool_use","id":"call_1","name":"get","input":{"city":"Paris"}},'
     '{"type":"tool_use","id":"call_2","name":"get","input":{}}]},'
     '{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},'
     '{"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"rain"},'
     '{"type":"text","text":"cold"}]}]},'
     '{"role":"assistant","content":[{"type":"tool_use","id":"call_3","name":"put","input":{}}]},'
     '{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_3","content":""}]},'
     '{"role":"user","content":"thanks"}],"max_tokens":1024}'),
    ("images by URL and inline",
     {"messages": [{"role": "user", "content": [
         {"type": "text", "text": "what?"},
         {"type": "image_url", "image_url": {"url": "https://x.test/a.png", "detail": "high"}},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBO"}},
         {"type": "image_url", "image_url": {"url": "data:text/plain,hello"}}]}]},
     '{"model":"claude-up","messages":[{"role":"user","content":[{"type":"text","text":"what?"},'
     '{"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},'
     '{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},'
     '{"type":"image","source":{"type":"url","url":"data:text/plain,hello"}}]}],"max_tokens":1024}'),
    ("a tool with everything",
     {"tools": [{"type": "function", "function": {
         "name": "get", "description": "Weather", "strict": False,
         "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]},
     HEAD + ',"tools":[{"name":"get","description":"Weather","input_schema":{"type":"object","properties":'
            '{"city":{"type":"string"}},"required":["city"]},"strict":false}]}'),
    ("tools and no tool choice", {"tools": [TOOL]}, HEAD + "," + TOOL_OUT + "}"),
    ("tool choice auto", {"tools": [TOOL], "tool_choice": "auto"},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"auto"}}'),
    ("tool choice none", {"tools": [TOOL], "tool_choice": "none"},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"none"}}'),
    ("tool choice required", {"tools": [TOOL], "tool_choice": "required"},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"any"}}'),
    ("tool choice by name", {"tools": [TOOL], "tool_choice": {"type": "function", "function": {"name": "get"}}},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"tool","name":"get"}}'),
    ("a tool choice no form names", {"tools": [TOOL], "tool_choice": "any"}, HEAD + "," + TOOL_OUT + "}"),
    ("parallel off, no tool choice", {"tools": [TOOL], "parallel_tool_calls": False},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"auto","disable_parallel_tool_use":true}}'),
    ("parallel off, auto", {"tools": [TOOL], "tool_choice": "auto", "parallel_tool_calls": False},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"auto","disable_parallel_tool_use":true}}'),
    ("parallel off, none", {"tools": [TOOL], "tool_choice": "none", "parallel_tool_calls": False},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"none"}}'),
    ("parallel off, required", {"tools": [TOOL], "tool_choice": "required", "parallel_tool_calls": False},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"any","disable_parallel_tool_use":true}}'),
    ("parallel off, by name", {"tools": [TOOL], "tool_choice": {"type": "function", "function": {"name": "get"}},
                               "parallel_tool_calls": False},
     HEAD + "," + TOOL_OUT + ',"tool_choice":{"type":"tool","name":"get","disable_parallel_tool_use":true}}'),
    ("parallel on, no tool choice", {"tools": [TOOL], "parallel_tool_calls": True}, HEAD + "," + TOOL_OUT + "}"),
    ("parallel off without tools", {"parallel_tool_calls": False}, HEAD + "}"),
    ("stop as one text", {"stop": "END"}, HEAD + ',"stop_sequences":["END"]}'),
    ("stop as a list", {"stop": ["a", "b"]}, HEAD + ',"stop_sequences":["a","b"]}'),
    ("stop as the empty text", {"stop": ""}, HEAD + ',"stop_sequences":[""]}'),
    ("an empty stop list", {"stop": []}, HEAD + "}"),
    ("sampling fields, top_k last, unknown keys dropped",
     {"temperature": 1, "top_p": 0.5, "top_k": 40, "stop": "x", "user": "u1", "metadata": {"a": 1}},
     HEAD + ',"temperature":1.0,"top_p":0.5,"stop_sequences":["x"],"top_k":40}'),
    ("OpenAI-only parameters at values that change nothing",
     {"n": 1, "frequency_penalty": 0, "presence_penalty": 0.0, "logprobs": False, "top_logprobs": 0,
      "logit_bias": {}, "seed": None},
     HEAD + "}"),
    ("reasoning effort", {"reasoning_effort": "high"}, HEAD + ',"output_config":{"effort":"high"}}'),
    ("response format json_schema",
     {"response_format": {"type": "json_schema", "json_schema": {
         "name": "x", "description": "d", "schema": {"type": "object", "b": 1, "a": 2}, "strict": True}}},
     HEAD + ',"output_config":{"format":{"type":"json_schema","schema":{"type":"object","b":1,"a":2}}}}'),
    ("response format json_schema and an effort",
     {"response_format": {"type": "json_schema", "json_schema": {"name": "x", "schema": {"type": "object"}}},
      "reasoning_effort": "low"},
     HEAD + ',"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}},"effort":"low"}}'),
    ("response format text", {"response_format": {"type": "text"}}, HEAD + "}"),
    ("every member in its place",
     {"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "hi"}],
      "top_k": 5, "tools": [TOOL], "tool_choice": "required", "stop": ["z"], "top_p": 0.25, "temperature": 0.5,
      "max_tokens": 7, "reasoning_effort": "medium",
      "response_format": {"type": "json_schema", "json_schema": {"name": "x", "schema": {}}}},
     '{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":7,"system":"s",'
     '"temperature":0.5,"top_p":0.25,"stop_sequences":["z"],' + TOOL_OUT + ',"tool_choice":{"type":"any"},'
     '"output_config":{"format":{"type":"json_schema","schema":{}},"effort":"medium"},"top_k":5}'),
]


@pytest.mark.parametrize("label,fields,body", BODY_CASES, ids=[c[0] for c in BODY_CASES])
def test_request_body(roster_file, provider, label, fields, body):
    provider.reply(json=anthropic_message())
    client = make_client(roster_file, provider.url)
    client.chat_completions(chat_request(CLAUDE, **fields))
    (sent,) = provider.requests
    assert sent.body == body.encode()


def test_streamed_body_carries_the_flag_in_its_place(roster_file, provider):
    provider.anthropic_stream(anthropic_text_events(["x"]))
    client = make_client(roster_file, provider.url)
    stream = client.chat_completions_stream(chat_request(CLAUDE, stop="z", tools=[TOOL],
                                                         stream_options={"include_usage": True}))
    while stream.next() is not None:
        pass
    (sent,) = provider.requests
    assert sent.body == (HEAD + ',"stop_sequences":["z"],"stream":true,' + TOOL_OUT + "}").encode()


def only_param(name):
    return (f"invalid input: `{name}` has no equivalent on Anthropic's Messages API, which is what serves this "
            "model; sorvane refuses it rather than answering as though it were never written")


LATE_SYSTEM = "not implemented: a system message after the conversation has started on the anthropic renderer"
AUDIO = "not implemented: an audio block on the anthropic renderer"
INLINE = "not implemented: inline bytes with no media type on the anthropic renderer"
THINKING = ("not implemented: extended thinking with a tool result on the anthropic renderer: Anthropic wants the "
            "assistant turn holding a tool call to open with its own signed thinking block, and chat completions "
            "has no field to carry one back")
NO_SCHEMA = "not implemented: a tool with no arguments schema on the anthropic renderer"
JSON_OBJECT = "not implemented: a schema-less json_object response format on the anthropic renderer"
NO_MAX_TOKENS = ("invalid input: 'bare' needs a max_tokens: Anthropic requires one and the roster documents no "
                 "output ceiling for this model")

USER = {"role": "user", "content": "hi"}
LATE = {"role": "system", "content": "late"}
AUDIO_PART = {"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}}]}
NO_MEDIA_TYPE = {"role": "user", "content": [{"type": "file", "file": {"file_data": "JVBERi0=", "filename": "a.pdf"}}]}
CALLED = {"role": "assistant", "content": None, "tool_calls": [call("call_1", '{"a":1}')]}


def bad_call(arguments):
    return {"role": "assistant", "content": None, "tool_calls": [call("call_1", arguments)]}


# (label, model, request fields, message of the record, its status)
REFUSAL_CASES = [
    ("n above 1", CLAUDE, {"n": 2}, only_param("n"), 400),
    ("the first parameter in table order", CLAUDE, {"seed": 7, "frequency_penalty": -0.1}, only_param("frequency_penalty"),
     400),
    ("a seed of 0", CLAUDE, {"seed": 0}, only_param("seed"), 400),
    ("logit_bias", CLAUDE, {"logit_bias": {"50256": -100}}, only_param("logit_bias"), 400),
    ("parameters before the renderer", CLAUDE, {"presence_penalty": 1, "messages": [USER, LATE]},
     only_param("presence_penalty"), 400),
    ("audio", CLAUDE, {"messages": [AUDIO_PART]}, AUDIO, 501),
    ("audio inside a tool result", CLAUDE, {"messages": [USER, CALLED, {
        "role": "tool", "tool_call_id": "call_1",
        "content": [{"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}}]}]}, AUDIO, 501),
    ("audio before a late system message", CLAUDE, {"messages": [USER, LATE, AUDIO_PART]}, AUDIO, 501),
    ("thinking on and a tool call without reasoning", CLAUDE,
     {"reasoning_effort": "high", "messages": [USER, CALLED, NO_MEDIA_TYPE]}, THINKING, 501),
    ("inline bytes without a media type", CLAUDE, {"messages": [NO_MEDIA_TYPE]}, INLINE, 501),
    ("an image without a media type", CLAUDE,
     {"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:;base64,AA"}}]}]},
     INLINE, 501),
    ("inline bytes before a late system message", CLAUDE, {"messages": [USER, LATE, NO_MEDIA_TYPE]}, INLINE, 501),
    ("a late system message", CLAUDE, {"messages": [USER, LATE]}, LATE_SYSTEM, 501),
    ("a late developer message", CLAUDE, {"messages": [USER, {"role": "developer", "content": "x"}]}, LATE_SYSTEM,
     501),
    ("a late system message before bad arguments", CLAUDE, {"messages": [USER, bad_call("[1]"), LATE]}, LATE_SYSTEM,
     501),
    ("arguments that are not an object", CLAUDE, {"messages": [USER, bad_call(" [1] ")]},
     "invalid input: tool call 'call_1' to 'get' has arguments that are valid JSON but not an object, which "
     "Anthropic requires:  [1] ", 400),
    ("arguments that are not JSON", CLAUDE, {"messages": [USER, bad_call('{"a":')]},
     "invalid input: tool call 'call_1' to 'get' has arguments that are not JSON, which Anthropic requires: {\"a\":",
     400),
    ("arguments with a no-break space after them", CLAUDE, {"messages": [USER, bad_call("{}\u00a0")]},
     "invalid input: tool call 'call_1' to 'get' has arguments that are not JSON, which Anthropic requires: {}\u00a0",
     400),
    ("arguments nested too deep", CLAUDE, {"messages": [USER, bad_call('{"a":' + "[" * 200 + "]" * 200 + "}")]},
     "invalid input: tool call 'call_1' to 'get' has arguments that are not JSON, which Anthropic requires: "
     '{"a":' + "[" * 200 + "]" * 200 + "}", 400),
    ("another provider's file", CLAUDE,
     {"messages": [{"role": "user", "content": [{"type": "file", "file": {"file_id": "file-abc"}}]}]},
     "invalid input: file reference 'file-abc' was issued by another provider's files API, which Anthropic cannot "
     "resolve", 400),
    ("a refusal part", CLAUDE,
     {"messages": [USER, {"role": "assistant", "content": [{"type": "refusal", "refusal": "no"}]}]},
     "invalid input: a 'refusal' content block has no Anthropic form: it came from another protocol and Anthropic "
     "would reject it", 400),
    ("a part of no known kind", CLAUDE, {"messages": [{"role": "user", "content": [{"kind": 1}]}]},
     "invalid input: a '{\"kind\":1}' content block has no Anthropic form: it came from another protocol and "
     "Anthropic would reject it", 400),
    ("bad arguments before a tool without a schema", CLAUDE,
     {"messages": [USER, bad_call("1")], "tools": [{"type": "function", "function": {"name": "f"}}]},
     "invalid input: tool call 'call_1' to 'get' has arguments that are valid JSON but not an object, which "
     "Anthropic requires: 1", 400),
    ("a tool without a schema", CLAUDE, {"tools": [TOOL, {"type": "function", "function": {"name": "f"}}]}, NO_SCHEMA,
     501),
    ("a tool without a schema before max_tokens", "proxy/bare",
     {"tools": [{"type": "function", "function": {"name": "f"}}]}, NO_SCHEMA, 501),
    ("no max_tokens anywhere", "proxy/bare", {}, NO_MAX_TOKENS, 400),
    ("max_tokens before a json_object format", "proxy/bare", {"response_format": {"type": "json_object"}},
     NO_MAX_TOKENS, 400),
    ("a json_object format", CLAUDE, {"response_format": {"type": "json_object"}}, JSON_OBJECT, 501),
]


@pytest.mark.parametrize("label,model,fields,message,status", REFUSAL_CASES, ids=[c[0] for c in REFUSAL_CASES])
def test_refusals_send_nothing(roster_file, provider, compat, label, model, fields, message, status):
    client = make_client(roster_file, provider.url, compat.url)
    code = "invalid_request" if status == 400 else "not_implemented"
    kind = ("bad_request", "invalid_request_error") if status == 400 else ("internal_server", "api_error")
    expected = {"class": kind[0], "status": status, "headers": {},
                "error": {"message": message, "type": kind[1], "param": None, "code": code}}
    assert error_record(lambda: client.chat_completions(chat_request(model, **fields))) == expected
    # Streamed alike; and a candidate after the refused one is never tried.
    chain = chat_request(models=[model, COMPAT], **fields)
    assert error_record(lambda: client.chat_completions_stream(chain)) == expected
    assert provider.requests == []
    assert compat.requests == []


def test_a_refusal_ends_the_chain_even_after_a_failover(roster_file, provider, compat):
    compat.reply(status=503, json={"error": {"message": "busy"}})
    client = make_client(roster_file, provider.url, compat.url)
    record = error_record(lambda: client.chat_completions(chat_request(models=[COMPAT, CLAUDE], seed=3)))
    assert record["error"]["message"] == only_param("seed")
    # The OpenAI-compatible candidate received the parameter as written.
    assert compat.requests[0].json()["seed"] == 3
    assert provider.requests == []


# ---------------------------------------------------------------------------------------------
# Whole replies

def caller_reply(message, finish_reason, usage='{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}',
                 model=CLAUDE):
    return ('{"id":"msg_1","choices":[{"finish_reason":' + json.dumps(finish_reason) + ',"index":0,"message":' +
            message + '}],"created":0,"model":"' + model + '","object":"chat.completion","usage":' + usage + "}")


HELLO = '{"content":"hello","refusal":null,"role":"assistant"}'

# (label, the upstream message, the caller's reply)
REPLY_CASES = [
    ("text", anthropic_message(), caller_reply(HELLO, "stop")),
    ("texts joined, unknown keys and blocks left out",
     anthropic_message([{"type": "text", "text": "a \u00e9", "citations": []}, {"type": "mystery", "v": 1},
                        {"type": "text", "text": "b\u001f"}], container={"id": "c"}),
     caller_reply('{"content":"a \u00e9\\nb\\u001f","refusal":null,"role":"assistant"}', "stop")),
    ("thinking as reasoning",
     anthropic_message([{"type": "redacted_thinking", "data": "xx"}, {"type": "thinking", "thinking": "a"},
                        {"type": "thinking", "thinking": "b", "signature": "s"}, {"type": "text", "text": "c"}]),
     caller_reply('{"content":"c","refusal":null,"role":"assistant","reasoning_content":"a\\nb"}', "stop")),
    ("tool_use blocks as tool calls, any input",
     anthropic_message([{"type": "text", "text": "calling"},
                        {"type": "tool_use", "id": "toolu_1", "name": "get", "input": {"b": 1, "a": [True, None]}},
                        {"type": "tool_use", "id": "toolu_2", "name": "put", "input": "s"}], stop_reason="tool_use"),
     caller_reply('{"content":"calling","refusal":null,"role":"assistant","tool_calls":['
                  '{"id":"toolu_1","type":"function","function":{"arguments":"{\\"b\\":1,\\"a\\":[true,null]}",'
                  '"name":"get"}},{"id":"toolu_2","type":"function","function":{"arguments":"\\"s\\"",'
                  '"name":"put"}}]}', "tool_calls")),
    ("input nested to the limit",
     anthropic_message([{"type": "tool_use", "id": "t", "name": "n", "input": json.loads("[" * 124 + "]" * 124)}]),
     caller_reply('{"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"t","type":"function",'
                  '"function":{"arguments":"' + "[" * 124 + "]" * 124 + '","name":"n"}}]}', "stop")),
    ("no content", anthropic_message([], role="user"),
     caller_reply('{"content":null,"refusal":null,"role":"user"}', "stop")),
    ("stop_sequence", anthropic_message(stop_reason="stop_sequence", stop_sequence="END"), caller_reply(HELLO, "stop")),
    ("max_tokens", anthropic_message(stop_reason="max_tokens"), caller_reply(HELLO, "length")),
    ("context window", anthropic_message(stop_reason="model_context_window_exceeded"), caller_reply(HELLO, "length")),
    ("refusal", anthropic_message(stop_reason="refusal"), caller_reply(HELLO, "content_filter")),
    ("a stop reason no table names", anthropic_message(stop_reason="pause_turn"), caller_reply(HELLO, "pause_turn")),
    ("no stop reason", anthropic_message(stop_reason=None), caller_reply(HELLO, "")),
    ("usage with cache counts", anthropic_message(usage=anthropic_usage(
        10, 3, cache_creation_input_tokens=5, cache_read_input_tokens=7, service_tier="standard")),
     caller_reply(HELLO, "stop", '{"completion_tokens":3,"prompt_tokens":22,"total_tokens":25,'
                                 '"prompt_tokens_details":{"cache_write_tokens":5,"cached_tokens":7}}')),
    ("cache counts of 0", anthropic_message(usage=anthropic_usage(
        4, 2, cache_creation_input_tokens=0, cache_read_input_tokens=0)),
     caller_reply(HELLO, "stop", '{"completion_tokens":2,"prompt_tokens":4,"total_tokens":6,'
                                 '"prompt_tokens_details":{"cache_write_tokens":0,"cached_tokens":0}}')),
    ("null cache counts and thinking tokens", anthropic_message(usage=anthropic_usage(
        4, 2, cache_creation_input_tokens=None, cache_read_input_tokens=None,
        output_tokens_details={"thinking_tokens": 12})),
     caller_reply(HELLO, "stop", '{"completion_tokens":2,"prompt_tokens":4,"total_tokens":6,'
                                 '"completion_tokens_details":{"reasoning_tokens":12}}')),
    # Recorded traffic: a reply as the API sends it, with a web search run on the server (its
    # call and results are kept out of the caller's reply), cited text, a tool without input, and
    # the usage's cache breakdown, service tier and server tool count.
    ("recorded: a web search, citations and tool calls", {
        "id": "msg_01Aq9w938a90dw8q", "type": "message", "role": "assistant", "model": "claude-sonnet-4-20250514",
        "content": [
            {"type": "thinking", "thinking": "I should search.", "signature": "EqQBCgIYAhIM1gbcDa9GJwZA2b3h"},
            {"type": "text", "text": "Let me search."},
            {"type": "server_tool_use", "id": "srvtoolu_01", "name": "web_search", "input": {"query": "weather NYC"}},
            {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_01", "content": [
                {"type": "web_search_result", "title": "NYC weather", "url": "https://weather.test/nyc",
                 "encrypted_content": "Eu8BCioIAhgBIiQ", "page_age": None}]},
            {"type": "text", "text": "It is 72\u00b0F.", "citations": [
                {"type": "web_search_result_location", "cited_text": "72\u00b0F and sunny",
                 "url": "https://weather.test/nyc", "title": "NYC weather", "encrypted_index": "Eo8BCioIAhgB"}]},
            {"type": "tool_use", "id": "toolu_01T1x1fJ34qAmk2tNTrN7Up6", "name": "get_time", "input": {}},
            {"type": "tool_use", "id": "toolu_01A09q90qw90lq917835lq9", "name": "get_weather",
             "input": {"location": "San Francisco, CA", "unit": "\u00b0C"}}],
        "stop_reason": "tool_use", "stop_sequence": None,
        "usage": {"input_tokens": 472, "cache_creation_input_tokens": 10, "cache_read_input_tokens": 2048,
                  "cache_creation": {"ephemeral_5m_input_tokens": 10, "ephemeral_1h_input_tokens": 0},
                  "output_tokens": 89, "service_tier": "standard", "server_tool_use": {"web_search_requests": 1}},
        "container": None},
     '{"id":"msg_01Aq9w938a90dw8q","choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":'
     '"Let me search.\\nIt is 72\u00b0F.","refusal":null,"role":"assistant","tool_calls":['
     '{"id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","type":"function","function":{"arguments":"{}","name":"get_time"}},'
     '{"id":"toolu_01A09q90qw90lq917835lq9","type":"function","function":{"arguments":'
     '"{\\"location\\":\\"San Francisco, CA\\",\\"unit\\":\\"\u00b0C\\"}","name":"get_weather"}}],'
     '"reasoning_content":"I should search."}}],"created":0,"model":"proxy/claude","object":"chat.completion",'
     '"usage":{"completion_tokens":89,"prompt_tokens":2530,"total_tokens":2619,'
     '"prompt_tokens_details":{"cache_write_tokens":10,"cached_tokens":2048}}}'),
    # A count sent as null is read as no count: the caller's counts follow from the others (0
    # where none is known, as for any count the reply does not give).
    ("counts sent as null", anthropic_message(usage=anthropic_usage(None, 3, cache_read_input_tokens=2)),
     caller_reply(HELLO, "stop", '{"completion_tokens":3,"prompt_tokens":0,"total_tokens":0,'
                                 '"prompt_tokens_details":{"cached_tokens":2}}')),
    ("the largest counts", anthropic_message(usage=anthropic_usage(
        4294967295, 4294967295, cache_read_input_tokens=1)),
     # The caller's counts are 32-bit: the low 32 bits of each sum.
     caller_reply(HELLO, "stop", '{"completion_tokens":4294967295,"prompt_tokens":0,"total_tokens":4294967295,'
                                 '"prompt_tokens_details":{"cached_tokens":1}}')),
]


@pytest.mark.parametrize("label,message,reply", REPLY_CASES, ids=[c[0] for c in REPLY_CASES])
def test_whole_reply(roster_file, provider, label, message, reply):
    provider.reply(json=message)
    provider.reply(json=message)
    client = make_client(roster_file, provider.url)
    assert client.chat_completions(chat_request(CLAUDE)) == reply
    assert run_async(lambda: client.async_chat_completions(chat_request(CLAUDE))) == reply


# (label, body, message of the Decode record, or a test of it)
UNREADABLE_CASES = [
    ("empty", b"", "could not decode proxy response: EOF while parsing a value at line 1 column 0"),
    ("an array", b" []", "could not decode proxy response: invalid type: sequence, expected struct Message at line 1 "
                         "column 1"),
    ("an OpenAI-shaped reply", compact(COMPAT_REPLY).encode(),
     f"could not decode proxy response: missing field `type` at line 1 column {len(compact(COMPAT_REPLY))}"),
    ("trailing text", json.dumps(anthropic_message()).encode() + b" x",
     lambda m: m.startswith("could not decode proxy response: trailing characters at line 1 column ")),
    ("a byte-order mark", b"\xef\xbb\xbf" + json.dumps(anthropic_message()).encode(),
     "could not decode proxy response: expected value at line 1 column 1"),
    ("a content element without type", json.dumps(anthropic_message([{"text": "x"}])).encode(),
     lambda m: m.startswith("could not decode proxy response: missing field `type` at line 1 column ")),
    ("a repeated id", b'{"id":"a","id":"b"}', "could not decode proxy response: duplicate field `id` at line 1 "
                                               "column 14"),
    ("nested too deep", json.dumps(anthropic_message([{"type": "tool_use", "id": "t", "name": "n",
                                                       "input": json.loads("[" * 125 + "]" * 125)}])).encode(),
     lambda m: m.startswith("could not decode proxy response: recursion limit exceeded at line 1 column ")),
]


@pytest.mark.parametrize("label,body,message", UNREADABLE_CASES, ids=[c[0] for c in UNREADABLE_CASES])
def test_an_unreadable_2xx_reply_ends_the_request(roster_file, provider, compat, label, body, message):
    provider.reply(body=body)
    compat.reply(json=COMPAT_REPLY)
    client = make_client(roster_file, provider.url, compat.url)
    record = error_record(lambda: client.chat_completions(chat_request(models=[CLAUDE, COMPAT])))
    assert (record["class"], record["status"], record["error"]["type"], record["error"]["code"]) == (
        "internal_server", 502, "api_error", "decode_error")
    if callable(message):
        assert message(record["error"]["message"]), record["error"]["message"]
    else:
        assert record["error"]["message"] == message
    assert compat.requests == []


# (status, body, headers, the record of a single model, whether a chain moves on)
def record(cls, status, message, etype, code, headers=None):
    return {"class": cls, "status": status, "headers": headers or {},
            "error": {"message": "proxy returned HTTP " + message, "type": etype, "param": None, "code": code}}


LONG = "x" * 3000
ERROR_STATUS_CASES = [
    (401, anthropic_error_body("authentication_error", "bad key"), None,
     record("authentication", 401, "401: bad key", "invalid_request_error", "invalid_api_key"), True),
    (402, anthropic_error_body("billing_error", "no credit"), None,
     record("rate_limit", 429, "402: no credit", "insufficient_quota", "insufficient_quota"), True),
    (403, anthropic_error_body("permission_error", "forbidden"), None,
     record("permission_denied", 403, "403: forbidden", "invalid_request_error", None), True),
    (404, anthropic_error_body("not_found_error", "no such model"), None,
     record("not_found", 404, "404: no such model", "invalid_request_error", "model_not_found"), True),
    (404, b"", None, record("not_found", 404, "404: ", "invalid_request_error", "model_not_found"), True),
    (413, anthropic_error_body("request_too_large", "too big"), None,
     record("bad_request", 400, "413: too big", "invalid_request_error", "context_length_exceeded"), False),
    (429, anthropic_error_body("rate_limit_error", "slow down"),
     {"retry-after": "7", "request-id": "req_h"},
     record("rate_limit", 429, "429: slow down", "rate_limit_error", "rate_limit_exceeded",
            {"retry-after": "7", "x-request-id": "req_h"}), True),
    (529, anthropic_error_body("overloaded_error", "busy"), None,
     record("internal_server", 503, "529: busy", "server_error", "server_error"), True),
    (500, anthropic_error_body("api_error", "boom"), None,
     record("internal_server", 500, "500: boom", "server_error", None), True),
    (400, anthropic_error_body("timeout_error", "slow upstream"), None,
     record("bad_request", 400, "400: slow upstream", "server_error", None), True),
    (400, anthropic_error_body("overloaded_error", "busy"), None,
     record("internal_server", 503, "400: busy", "server_error", "server_error"), True),
    (400, anthropic_error_body("invalid_request_error", "bad"), None,
     record("bad_request", 400, "400: bad", "invalid_request_error", None), False),
    (400, anthropic_error_body("invalid_request_error", LONG), None,
     record("bad_request", 400, "400: " + LONG, "invalid_request_error", None), False),
    (422, b"", None, record("bad_request", 400, "422: ", "invalid_request_error", None), False),
    (418, anthropic_error_body("teapot_error", "short and stout", request_id="req_body"), None,
     record("api_status", 418, "418: short and stout", "teapot_error", None, {"x-request-id": "req_body"}), False),
    (503, b"<html>down</html>", {"x-request-id": "req_h"},
     record("internal_server", 503, "503: <html>down</html>", "server_error", None, {"x-request-id": "req_h"}), True),
    (500, anthropic_error_body("api_error", "boom", request_id="req_body"), {"request-id": "req_h"},
     record("internal_server", 500, "500: boom", "server_error", None, {"x-request-id": "req_h"}), True),
    (302, b"", None, record("api_status", 302, "302: ", "api_error", None), False),
]


@pytest.mark.parametrize("status,body,headers,expected,moves_on", ERROR_STATUS_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ERROR_STATUS_CASES)])
def test_error_status(roster_file, provider, compat, status, body, headers, expected, moves_on):
    reply = dict(json=body) if isinstance(body, dict) else dict(body=body)
    provider.reply(status=status, headers=headers, **reply)
    provider.reply(status=status, headers=headers, **reply)
    compat.reply(json=COMPAT_REPLY)
    compat.stream([sse(COMPAT_CHUNK.encode()), DONE])
    client = make_client(roster_file, provider.url, compat.url)
    assert error_record(lambda: client.chat_completions(chat_request(CLAUDE))) == expected
    if moves_on:
        assert json.loads(client.chat_completions(chat_request(models=[CLAUDE, COMPAT])))["model"] == COMPAT
        stream = client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))
        assert json.loads(stream.next())["model"] == COMPAT
        assert len(compat.requests) == 2
    else:
        assert error_record(lambda: client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))) == expected
        assert compat.requests == []


# ---------------------------------------------------------------------------------------------
# Streams

def chunk(delta, finish_reason=None, model=CLAUDE, mid="msg_1"):
    return ('{"id":"' + mid + '","choices":[{"delta":' + delta + ',"finish_reason":' + json.dumps(finish_reason) +
            ',"index":0}],"created":0,"model":"' + model + '","object":"chat.completion.chunk"}')


def bare_chunk(tail="", model=CLAUDE, mid="msg_1"):
    return '{"id":"' + mid + '","choices":[],"created":0,"model":"' + model + '","object":"chat.completion.chunk"' + tail + "}"


def start(usage=None, mid="msg_1", role="assistant"):
    return {"type": "message_start",
            "message": anthropic_message([], id=mid, stop_reason=None, usage=usage or anthropic_usage(3, 1), role=role)}


def block_start(index, block):
    return {"type": "content_block_start", "index": index, "content_block": block}


def delta(index, body):
    return {"type": "content_block_delta", "index": index, "delta": body}


def text_delta(index, text):
    return delta(index, {"type": "text_delta", "text": text})


def json_delta(index, partial):
    return delta(index, {"type": "input_json_delta", "partial_json": partial})


def block_stop(index):
    return {"type": "content_block_stop", "index": index}


def message_delta(stop_reason="end_turn", usage=None, **delta_fields):
    return {"type": "message_delta", "delta": {"stop_reason": stop_reason, **delta_fields},
            "usage": usage or {"output_tokens": 2}}


STOP = {"type": "message_stop"}
PING = {"type": "ping"}

recorded = anthropic_recorded_event


# A message_start as the API sends it: the model before the content, the usage with its cache
# counts, the cache_creation breakdown and the service tier.
RECORDED_START = recorded(
    '{"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant",'
    '"model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":'
    '{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,"cache_creation":'
    '{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"output_tokens":2,"service_tier":"standard"}}}')
RECORDED_PING = recorded('{"type": "ping"}')
RECORDED_STOP = recorded('{"type":"message_stop"}')


def recorded_chunk(delta, finish_reason=None):
    return chunk(delta, finish_reason, mid="msg_01XFDUDYJgAACzvnptvVoYEL")


def recorded_tool_chunk(index, call_id=None, name=None, arguments=None):
    return tool_chunk(index, call_id, name, arguments).replace('"msg_1"', '"msg_01XFDUDYJgAACzvnptvVoYEL"')


RECORDED_ROLE = recorded_chunk('{"role":"assistant"}')
RECORDED_EMPTY = recorded_chunk("{}")
ROLE = chunk('{"role":"assistant"}')
EMPTY = chunk("{}")


def tool_chunk(index, call_id=None, name=None, arguments=None):
    call = {"index": index}
    if call_id is not None:
        call["id"] = call_id
    function = {}
    if arguments is not None:
        function["arguments"] = arguments
    if name is not None:
        function["name"] = name
    call["function"] = function
    if call_id is not None:
        call["type"] = "function"
    return chunk('{"tool_calls":[' + compact(call) + "]}")


# (label, include_usage, upstream events, the caller's chunks)
STREAM_CASES = [
    ("text with pings and an unknown event", False,
     [start(), PING, block_start(0, {"type": "text", "text": ""}), text_delta(0, "Hel"), PING,
      text_delta(0, "lo \u00e9\n"), {"type": "mystery_event", "x": 1}, block_stop(0), message_delta(), STOP],
     [ROLE, chunk('{"content":""}'), chunk('{"content":"Hel"}'), chunk('{"content":"lo \u00e9\\n"}'), bare_chunk(),
      chunk("{}", "stop")]),
    ("thinking, its signature and a text", False,
     [start(), block_start(0, {"type": "thinking", "thinking": ""}),
      delta(0, {"type": "thinking_delta", "thinking": "hmm"}), delta(0, {"type": "signature_delta", "signature": "s"}),
      block_stop(0), block_start(1, {"type": "text", "text": "ok"}), block_stop(1), message_delta(), STOP],
     [ROLE, chunk('{"reasoning_content":""}'), chunk('{"reasoning_content":"hmm"}'), EMPTY, chunk('{"content":"ok"}'),
      chunk("{}", "stop")]),
    ("tool_use blocks get the caller's own indexes", False,
     [start(), block_start(0, {"type": "text", "text": ""}), block_stop(0),
      block_start(1, {"type": "tool_use", "id": "toolu_1", "name": "get", "input": {}}),
      json_delta(1, '{"city":'), block_start(2, {"type": "redacted_thinking", "data": "xx"}),
      block_start(3, {"type": "tool_use", "id": "toolu_2", "name": "put", "input": {}}), json_delta(3, "{}"),
      json_delta(1, '"Paris"}'), delta(3, {"type": "mystery_delta"}),
      message_delta("tool_use"), STOP],
     [ROLE, chunk('{"content":""}'), tool_chunk(0, "toolu_1", "get"), tool_chunk(0, arguments='{"city":'), EMPTY,
      tool_chunk(1, "toolu_2", "put"), tool_chunk(1, arguments="{}"), tool_chunk(0, arguments='"Paris"}'), EMPTY,
      chunk("{}", "tool_calls")]),
    ("usage at the end, with cache counts", True,
     [start(anthropic_usage(10, 1, cache_read_input_tokens=7, cache_creation_input_tokens=2)),
      block_start(0, {"type": "text", "text": "a"}), message_delta(usage={"output_tokens": 3}), STOP],
     [ROLE, chunk('{"content":"a"}'), chunk("{}", "stop"),
      bare_chunk(',"usage":{"completion_tokens":3,"prompt_tokens":19,"total_tokens":22,'
                 '"prompt_tokens_details":{"cache_write_tokens":2,"cached_tokens":7}}')]),
    ("the last message_delta's usage, its counts over the start's", True,
     [start(anthropic_usage(10, 1, cache_read_input_tokens=None)),
      message_delta(None, {"output_tokens": 3, "input_tokens": 100}),
      message_delta("max_tokens", {"output_tokens": 5, "cache_read_input_tokens": 4}), STOP],
     [ROLE, EMPTY, chunk("{}", "length"),
      bare_chunk(',"usage":{"completion_tokens":5,"prompt_tokens":14,"total_tokens":19,'
                 '"prompt_tokens_details":{"cached_tokens":4}}')]),
    ("counts sent as null", True,
     [start(anthropic_usage(None, None)), block_start(0, {"type": "text", "text": "a"}),
      message_delta(usage={"output_tokens": None, "input_tokens": 7}), STOP],
     [ROLE, chunk('{"content":"a"}'), chunk("{}", "stop"),
      bare_chunk(',"usage":{"completion_tokens":0,"prompt_tokens":7,"total_tokens":0}')]),
    ("no usage unless asked", False,
     [start(anthropic_usage(10, 1)), message_delta("refusal"), STOP], [ROLE, chunk("{}", "content_filter")]),
    ("usage asked but no message_delta", True, [start(), STOP], [ROLE]),
    ("stop reasons", False,
     [start(), message_delta("stop_sequence", stop_sequence="END"), message_delta("model_context_window_exceeded"),
      message_delta("pause_turn"), {"type": "message_delta", "delta": {}, "usage": {"output_tokens": 1}}, STOP],
     [ROLE, chunk("{}", "stop"), chunk("{}", "length"), chunk("{}", "pause_turn"), EMPTY]),
    ("events before message_start and another role", False,
     [text_delta(0, "early"), start(mid="msg_2", role="robot"), text_delta(0, "x"), STOP],
     [chunk('{"content":"early"}', mid=""), chunk('{"role":"user"}', mid="msg_2"),
      chunk('{"content":"x"}', mid="msg_2")]),
    ("nothing after message_stop is read", False,
     [start(), STOP, text_delta(0, "never"), b"data: {not json}\n\n"], [ROLE]),
    ("only message_stop", False, [PING, STOP], []),
    # Recorded traffic: events as the API sends them.
    ("recorded: text, pings, cumulative usage with cache counts", True,
     [RECORDED_START,
      recorded('{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
      RECORDED_PING,
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}}'),
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"! How can I help?"}}'),
      recorded('{"type":"content_block_stop","index":0}'),
      recorded('{"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":'
               '{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,'
               '"output_tokens":15}}'),
      RECORDED_STOP],
     [RECORDED_ROLE, recorded_chunk('{"content":""}'), recorded_chunk('{"content":"Hello"}'),
      recorded_chunk('{"content":"! How can I help?"}'), recorded_chunk("{}", "stop"),
      bare_chunk(',"usage":{"completion_tokens":15,"prompt_tokens":2520,"total_tokens":2535,'
                 '"prompt_tokens_details":{"cache_write_tokens":0,"cached_tokens":2048}}',
                 mid="msg_01XFDUDYJgAACzvnptvVoYEL")]),
    ("recorded: thinking with its signature, redacted thinking, a text", False,
     [RECORDED_START,
      recorded('{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"",'
               '"signature":""}}'),
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":'
               '"The user greets me."}}'),
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":'
               '"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}}'),
      recorded('{"type":"content_block_stop","index":0}'),
      recorded('{"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":'
               '"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qyH"}}'),
      recorded('{"type":"content_block_stop","index":1}'),
      recorded('{"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}}'),
      recorded('{"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi there."}}'),
      recorded('{"type":"content_block_stop","index":2}'),
      recorded('{"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},'
               '"usage":{"output_tokens":64}}'),
      RECORDED_STOP],
     [RECORDED_ROLE, recorded_chunk('{"reasoning_content":""}'),
      recorded_chunk('{"reasoning_content":"The user greets me."}'), RECORDED_EMPTY, RECORDED_EMPTY,
      recorded_chunk('{"content":""}'), recorded_chunk('{"content":"Hi there."}'), recorded_chunk("{}", "length")]),
    # A web search runs on the server: its call and its results are no calls of the caller's
    # tools, so the caller's two tools get the indexes 0 and 1; a tool without input streams one
    # empty piece.
    ("recorded: a web search, citations, then two tool calls", False,
     [RECORDED_START,
      recorded('{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me search."}}'),
      recorded('{"type":"content_block_stop","index":0}'),
      recorded('{"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":'
               '"srvtoolu_014hJH82Qum7Td6UV8gDXThB","name":"web_search","input":{}}}'),
      recorded('{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}}'),
      recorded('{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":'
               '"{\\"query\\": \\"weather NYC\\"}"}}'),
      recorded('{"type":"content_block_stop","index":1}'),
      recorded('{"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result",'
               '"tool_use_id":"srvtoolu_014hJH82Qum7Td6UV8gDXThB","content":[{"type":"web_search_result",'
               '"title":"NYC weather","url":"https://weather.test/nyc","encrypted_content":"Eu8BCioIAhgBIiQ",'
               '"page_age":null}]}}'),
      recorded('{"type":"content_block_stop","index":2}'),
      recorded('{"type":"content_block_start","index":3,"content_block":{"type":"text","text":"","citations":[]}}'),
      recorded('{"type":"content_block_delta","index":3,"delta":{"type":"citations_delta","citation":{"type":'
               '"web_search_result_location","cited_text":"72\u00b0F and sunny","url":"https://weather.test/nyc",'
               '"title":"NYC weather","encrypted_index":"Eo8BCioIAhgB"}}}'),
      recorded('{"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"It is 72\u00b0F."}}'),
      recorded('{"type":"content_block_stop","index":3}'),
      recorded('{"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":'
               '"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_time","input":{}}}'),
      recorded('{"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":""}}'),
      recorded('{"type":"content_block_stop","index":4}'),
      recorded('{"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":'
               '"toolu_01A09q90qw90lq917835lq9","name":"get_weather","input":{}}}'),
      recorded('{"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":""}}'),
      recorded('{"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":'
               '"{\\"location\\": \\"San Fra"}}'),
      recorded('{"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":'
               '"ncisco, CA\\"}"}}'),
      recorded('{"type":"content_block_stop","index":5}'),
      recorded('{"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":'
               '{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,'
               '"output_tokens":89,"server_tool_use":{"web_search_requests":1}}}'),
      RECORDED_STOP],
     [RECORDED_ROLE, recorded_chunk('{"content":""}'), recorded_chunk('{"content":"Let me search."}'),
      RECORDED_EMPTY, RECORDED_EMPTY, RECORDED_EMPTY, RECORDED_EMPTY,
      recorded_chunk('{"content":""}'), RECORDED_EMPTY, recorded_chunk('{"content":"It is 72\u00b0F."}'),
      recorded_tool_chunk(0, "toolu_01T1x1fJ34qAmk2tNTrN7Up6", "get_time"), recorded_tool_chunk(0, arguments=""),
      recorded_tool_chunk(1, "toolu_01A09q90qw90lq917835lq9", "get_weather"), recorded_tool_chunk(1, arguments=""),
      recorded_tool_chunk(1, arguments='{"location": "San Fra'), recorded_tool_chunk(1, arguments='ncisco, CA"}'),
      recorded_chunk("{}", "tool_calls")]),
    ("recorded: a stop sequence", False,
     [RECORDED_START,
      recorded('{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
      recorded('{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"1, 2, 3"}}'),
      recorded('{"type":"content_block_stop","index":0}'),
      recorded('{"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"4"},'
               '"usage":{"output_tokens":7}}'),
      RECORDED_STOP],
     [RECORDED_ROLE, recorded_chunk('{"content":""}'), recorded_chunk('{"content":"1, 2, 3"}'),
      recorded_chunk("{}", "stop")]),
]


def drain(stream):
    out = []
    while (item := stream.next()) is not None:
        out.append(item)
    return out


async def drain_async(client, text):
    stream = await client.async_chat_completions_stream(text)
    out = []
    while (item := await stream.async_next()) is not None:
        out.append(item)
    return out, await stream.async_next()


@pytest.mark.parametrize("label,include_usage,events,chunks", STREAM_CASES, ids=[c[0] for c in STREAM_CASES])
def test_stream_chunks(roster_file, provider, label, include_usage, events, chunks):
    provider.anthropic_stream(events)
    provider.anthropic_stream(events)
    client = make_client(roster_file, provider.url)
    text = chat_request(CLAUDE, stream_options={"include_usage": include_usage})
    stream = client.chat_completions_stream(text)
    assert drain(stream) == chunks
    assert stream.next() is None
    assert run_async(lambda: drain_async(client, text)) == (chunks, None)


def event_error(error_type, message):
    return {"type": "error", "error": {"type": error_type, "message": message}}


def stream_record(cls, status, message, etype, code):
    return {"class": cls, "status": status, "headers": {},
            "error": {"message": message, "type": etype, "param": None, "code": code}}


def connection_error(record):
    return ((record["class"], record["status"], record["error"]["code"]) == ("api_connection", None, "connection_error")
            and record["error"]["message"].startswith("network error talking to proxy: "))


A = chunk('{"content":"a"}')

# (label, the upstream reply, the chunks before the error, the error's record or a test of it)
MID_STREAM_CASES = [
    ("an error event", lambda p: p.anthropic_stream([start(), text_delta(0, "a"), event_error("api_error", "boom"),
                                                     text_delta(0, "never"), STOP]),
     [ROLE, A], stream_record("api_status", 200, "proxy returned HTTP 200: boom", "server_error", None)),
    ("an overloaded event", lambda p: p.anthropic_stream([start(), text_delta(0, "a"),
                                                          event_error("overloaded_error", "busy")]),
     [ROLE, A], stream_record("internal_server", 503, "proxy returned HTTP 200: busy", "server_error", "server_error")),
    ("a recorded overloaded event", lambda p: p.anthropic_stream(
        [start(), text_delta(0, "a"), recorded('{"type": "error", "error": {"details": null, "type": "overloaded_error", '
                                               '"message": "Overloaded"}, "request_id": "req_011CSHoEeqs5C35K2UUqR7Fy"}')]),
     [ROLE, A], {"class": "internal_server", "status": 503, "headers": {"x-request-id": "req_011CSHoEeqs5C35K2UUqR7Fy"},
                 "error": {"message": "proxy returned HTTP 200: Overloaded", "type": "server_error", "param": None,
                           "code": "server_error"}}),
    ("an error event of an unknown type", lambda p: p.anthropic_stream(
        [start(), text_delta(0, "a"), {"type": "error", "error": {"type": "odd", "message": "m", "x": 1}, "y": 2}]),
     [ROLE, A], stream_record("api_status", 200, "proxy returned HTTP 200: m", "odd", None)),
    ("an event that does not read",
     lambda p: p.anthropic_stream([start(), text_delta(0, "a"), b"data: {\"type\":5}\n\n"]),
     [ROLE, A], stream_record("internal_server", 502, "could not decode proxy response: `type` must be a string "
                                                      "naming the variant, found 5", "api_error", "decode_error")),
    ("trailing characters",
     lambda p: p.anthropic_stream([start(), text_delta(0, "a"), b'data: {"type":"ping"} x\n\n']),
     [ROLE, A], stream_record("internal_server", 502, "could not decode proxy response: trailing characters at line "
                                                      "1 column 17", "api_error", "decode_error")),
    ("a body that ends before message_stop",
     lambda p: p.anthropic_stream([start(), text_delta(0, "a"), block_stop(0)]),
     [ROLE, A], stream_record("internal_server", 502, "proxy ended the stream before it was complete", "api_error",
                              "stream_truncated")),
    ("a broken body", lambda p: p.anthropic_stream([start(), text_delta(0, "a")], close_early=True),
     [ROLE, A], connection_error),
    ("silence", lambda p: p.anthropic_stream([start(), text_delta(0, "a"), STOP], gap=2.5),
     [ROLE], stream_record("internal_server", 504, "proxy sent nothing for 1s", "api_error", "stream_stalled")),
]


@pytest.mark.parametrize("label,reply,before,expected", MID_STREAM_CASES, ids=[c[0] for c in MID_STREAM_CASES])
def test_stream_ends_with_an_error_after_its_first_chunk(roster_file, provider, compat, label, reply, before,
                                                         expected):
    reply(provider)
    compat.stream([sse(COMPAT_CHUNK.encode()), DONE])
    client = make_client(roster_file, provider.url, compat.url, stream_read_timeout_secs=1)
    stream = client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))
    assert [stream.next() for _ in before] == before
    got = error_record(stream.next)
    assert expected(got) if callable(expected) else got == expected
    assert stream.next() is None
    assert stream.next() is None
    assert compat.requests == []


COMPAT_CALLER_CHUNK = COMPAT_CHUNK.replace('"model":"m-up"', '"model":"compat/m"')

# The ways an anthropic candidate fails before its first chunk that move on to the next one.
BEFORE_FIRST_CHUNK_MOVES_ON = [
    pytest.param(lambda p: p.reply(status=529, json=anthropic_error_body("overloaded_error", "busy")), id="529"),
    pytest.param(lambda p: p.reply(status=429, json=anthropic_error_body("rate_limit_error", "slow")), id="429"),
    pytest.param(lambda p: p.reply(status=401, json=anthropic_error_body("authentication_error", "key")), id="401"),
    pytest.param(lambda p: p.anthropic_stream([PING, event_error("overloaded_error", "busy")]), id="overloaded-event"),
    pytest.param(lambda p: p.anthropic_stream([event_error("rate_limit_error", "slow")]), id="rate-limit-event"),
    pytest.param(lambda p: p.anthropic_stream([PING, block_stop(0)]), id="truncated"),
    pytest.param(lambda p: p.anthropic_stream([PING], close_early=True), id="broken"),
    pytest.param(lambda p: p.anthropic_stream([PING, start(), STOP], gap=2.5), id="stalled"),
]


@pytest.mark.parametrize("first_reply", BEFORE_FIRST_CHUNK_MOVES_ON)
def test_failures_before_the_first_chunk_move_on(roster_file, provider, compat, first_reply):
    first_reply(provider)
    compat.stream([sse(COMPAT_CHUNK.encode()), DONE])
    client = make_client(roster_file, provider.url, compat.url, stream_read_timeout_secs=1)
    stream = client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))
    assert drain(stream) == [COMPAT_CALLER_CHUNK]
    assert len(provider.requests) == 1 and len(compat.requests) == 1


@pytest.mark.parametrize("first_reply,expected", [
    pytest.param(lambda p: p.anthropic_stream([PING, event_error("invalid_request_error", "bad"), start()]),
                 stream_record("bad_request", 400, "proxy returned HTTP 200: bad", "invalid_request_error", None),
                 id="invalid-request-event"),
    pytest.param(lambda p: p.anthropic_stream([b"data: [DONE]\n\n"]),
                 stream_record("internal_server", 502, "could not decode proxy response: expected value at line 1 "
                                                       "column 2", "api_error", "decode_error"),
                 id="undecodable-event"),
])
def test_other_first_errors_commit_and_are_raised_by_the_first_next(roster_file, provider, compat, first_reply,
                                                                    expected):
    first_reply(provider)
    client = make_client(roster_file, provider.url, compat.url)
    stream = client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))
    assert error_record(stream.next) == expected
    assert stream.next() is None
    assert compat.requests == []


def test_a_stream_that_only_stops_commits_with_the_end(roster_file, provider, compat):
    provider.anthropic_stream([PING, STOP])
    client = make_client(roster_file, provider.url, compat.url)
    stream = client.chat_completions_stream(chat_request(models=[CLAUDE, COMPAT]))
    assert stream.next() is None
    assert compat.requests == []


def test_a_lone_candidate_reports_its_own_stream_failure(roster_file, provider):
    provider.anthropic_stream([PING, event_error("overloaded_error", "busy")])
    client = make_client(roster_file, provider.url)
    assert error_record(lambda: client.chat_completions_stream(chat_request(CLAUDE))) == stream_record(
        "internal_server", 503, "proxy returned HTTP 200: busy", "server_error", "server_error")


# ---------------------------------------------------------------------------------------------
# Chains across both protocols

CLAUDE_CHUNKS = [ROLE, chunk('{"content":""}'), chunk('{"content":"hi"}'), chunk("{}", "stop")]


def compat_fails(p):
    p.reply(status=503, json={"error": {"message": "busy"}})


def claude_fails(p):
    p.reply(status=529, json=anthropic_error_body("overloaded_error", "busy"))


@pytest.mark.parametrize("order", ["compat-then-claude", "claude-then-compat"])
@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_mixed_chain_whole(roster_file, provider, compat, order, awaitable):
    if order == "compat-then-claude":
        models, expected = [COMPAT, CLAUDE], caller_reply(HELLO, "stop")
        compat_fails(compat)
        provider.reply(json=anthropic_message())
    else:
        models = [CLAUDE, COMPAT]
        expected = ('{"id":"chatcmpl-1","choices":[{"finish_reason":"stop","index":0,"message":{"content":'
                    '"from compat","refusal":null,"role":"assistant"}}],"created":1700000000,"model":"compat/m",'
                    '"object":"chat.completion"}')
        claude_fails(provider)
        compat.reply(json=COMPAT_REPLY)
    client = make_client(roster_file, provider.url, compat.url)
    text = chat_request(models=models, max_tokens=9)
    reply = run_async(lambda: client.async_chat_completions(text)) if awaitable else client.chat_completions(text)
    assert reply == expected
    assert len(provider.requests) == 1 and len(compat.requests) == 1
    # Each candidate received the request in its own protocol.
    assert compat.requests[0].path == "/chat/completions"
    assert compat.requests[0].body == b'{"model":"m-up","messages":[{"role":"user","content":"hi"}],"max_tokens":9}'
    assert provider.requests[0].path == "/messages"
    assert provider.requests[0].body == (
        b'{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":9}')


@pytest.mark.parametrize("order", ["compat-then-claude", "claude-then-compat"])
@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_mixed_chain_streamed(roster_file, provider, compat, order, awaitable):
    if order == "compat-then-claude":
        models, expected = [COMPAT, CLAUDE], CLAUDE_CHUNKS
        compat.stream([b": warming up\n\n"])  # truncated before its first chunk
        provider.anthropic_stream(anthropic_text_events(["hi"], ping=True))
    else:
        models, expected = [CLAUDE, COMPAT], [COMPAT_CALLER_CHUNK]
        provider.anthropic_stream([PING, event_error("overloaded_error", "busy")])
        compat.stream([sse(COMPAT_CHUNK.encode()), DONE])
    client = make_client(roster_file, provider.url, compat.url)
    text = chat_request(models=models)
    if awaitable:
        assert run_async(lambda: drain_async(client, text)) == (expected, None)
    else:
        stream = client.chat_completions_stream(text)
        assert drain(stream) == expected
        assert stream.next() is None
    assert compat.requests[0].json()["stream"] is True
    assert provider.requests[0].body == (
        b'{"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":1024,"stream":true}')


def test_every_candidate_of_both_protocols_failing(roster_file, provider, compat):
    claude_fails(provider)
    compat_fails(compat)
    client = make_client(roster_file, provider.url, compat.url)
    record = error_record(lambda: client.chat_completions(chat_request(models=[CLAUDE, COMPAT])))
    assert record["error"]["message"] == 'all candidates exhausted for the ["proxy/claude", "compat/m"] chain (2 attempted)'
    assert record["error"]["code"] == "candidates_exhausted"
