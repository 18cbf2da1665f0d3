"""Hostile upstreams: a reply body that never ends or declares a huge length, a stream line or
event that never ends, a huge error body, and a body sent fast past the whole-exchange timeout.
Each request runs in a child process, which reports the record it got, how long it took and how
much its peak memory grew, so a failure cannot take the test run's memory or time with it."""

import json
import os
import subprocess
import sys
import textwrap
from itertools import repeat

import pytest

from conftest import COMPAT_ROSTER, UNDER_ASAN, chat_request, client_config
from fake_provider import FakeProvider, anthropic_event, sse

MiB = 1 << 20
LIMIT = 64 * MiB
ERROR_LIMIT = 1 * MiB
KEY = "sk-limits-0123456789abcdefghijklmnop"
# Growth of the child's peak memory allowed beyond what the limit makes it hold: libcurl and
# OpenSSL loaded on first use, the record's copies, allocator slack.
SLACK = 20 * MiB

ROSTER = COMPAT_ROSTER + """  claude:
    base_url: http://127.0.0.1:9/v1
    models:
      claude/m:
        supported_apis:
          - {api: anthropic_messages}
          - {api: anthropic_messages_stream}
"""
PROTOCOLS = {"compat": "compat/m", "claude": "claude/m"}

pytestmark = pytest.mark.usefixtures("clean_env")

# The child: builds the client, sends one request (whole, or a stream read to its end) and prints
# what happened as one JSON line.
# Peak memory is the process image's own high-water mark (VmHWM): getrusage's ru_maxrss would
# start from the parent's size at the fork, which hides what the child itself did.
CHILD = textwrap.dedent("""
    import json, sys, time
    import _sorvane

    def peak_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    config, request, streamed = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3] == "1"
    client = _sorvane.Client(json.dumps(config))
    before = peak_kib()
    start = time.monotonic()
    record = None
    try:
        if streamed:
            stream = client.chat_completions_stream(json.dumps(request))
            while stream.next() is not None:
                pass
        else:
            client.chat_completions(json.dumps(request))
    except _sorvane.SorvaneNativeError as e:
        record = json.loads(e.args[0])
    elapsed = time.monotonic() - start
    after = peak_kib()
    print(json.dumps({"record": record, "elapsed": elapsed, "growth": (after - before) * 1024}))
""")


def run_child(roster_file, urls, models, streamed=False, timeout_secs=30, **extra):
    config = client_config({name: (KEY, url) for name, url in urls.items()},
                           specs_path=roster_file, timeout_secs=timeout_secs)
    chain = {"model": models[0]} if len(models) == 1 else {"models": models}
    request = chat_request(max_tokens=16, **chain, **({"stream": True} if streamed else {}), **extra)
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(config), request,
                           "1" if streamed else "0"],
                          capture_output=True, text=True, timeout=timeout_secs + 30, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_memory(result, bound):
    if UNDER_ASAN:
        return  # the sanitizer's shadow memory and quarantine make peak memory meaningless
    assert result["growth"] < bound, f"peak memory grew by {result['growth'] / MiB:.0f} MiB"


def decode_record(provider_name, detail):
    return {"class": "internal_server", "status": 502, "headers": {},
            "error": {"message": f"could not decode {provider_name} response: {detail}", "type": "api_error",
                      "param": None, "code": "decode_error"}}


def endless(block=b"x" * 65536, count=None):
    """A body factory: `block` over and over (`count` times, else until the client goes away)."""
    return lambda: repeat(block) if count is None else repeat(block, count)


def then_endless(first, block=b"x" * 65536):
    def pieces():
        yield first
        yield from repeat(block)
    return pieces


# --- a whole reply beyond the limit -----------------------------------------------------------

@pytest.mark.parametrize("name", sorted(PROTOCOLS))
@pytest.mark.parametrize("declared", [True, False], ids=["declared-10GB", "chunked-endless"])
def test_a_whole_reply_beyond_the_limit_is_a_decode_error_without_failover(roster_file, provider, second_upstream,
                                                                           name, declared):
    provider.flood(endless(), content_length=10_000_000_000 if declared else None)
    other = "claude" if name == "compat" else "compat"
    result = run_child(roster_file, {name: provider.url, other: second_upstream.url},
                       [PROTOCOLS[name], PROTOCOLS[other]])
    assert result["record"] == decode_record(name, "the reply body is larger than the 64 MiB limit")
    assert second_upstream.requests == []  # Decode never moves on
    assert result["elapsed"] < 20
    # A declared length is refused before any of the body is held; an endless one is held up to
    # the limit and no further.
    assert_memory(result, SLACK if declared else LIMIT + SLACK)


def test_a_whole_reply_just_under_the_limit_is_read(roster_file, provider):
    reply = {"id": "x", "object": "chat.completion", "created": 1, "model": "m",
             "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
             "pad": ""}
    text = json.dumps(reply).encode()
    padded = text.replace(b'"pad": ""', b'"pad": "' + b"p" * (LIMIT - len(text)) + b'"')
    assert len(padded) == LIMIT
    provider.flood(lambda: [padded[i:i + MiB] for i in range(0, len(padded), MiB)])
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"])
    assert result["record"] is None


# --- a stream line or event beyond the limit ----------------------------------------------------

def stream_item(name, kind):
    """The first piece and the endless rest of a stream whose line (or event) never ends."""
    if kind == "line":
        return (b"event: message_start\n" if name == "claude" else b"") + b"data: ", b"x" * 65536
    line = b"data: " + b"y" * 4090 + b"\n"
    return b"data: ", line * 16


@pytest.mark.parametrize("name", sorted(PROTOCOLS))
@pytest.mark.parametrize("kind", ["line", "event"])
def test_a_stream_line_or_event_beyond_the_limit_is_a_decode_error(roster_file, provider, second_upstream,
                                                                   name, kind):
    first, block = stream_item(name, kind)
    provider.flood(then_endless(first, block), content_type="text/event-stream")
    other = "claude" if name == "compat" else "compat"
    result = run_child(roster_file, {name: provider.url, other: second_upstream.url},
                       [PROTOCOLS[name], PROTOCOLS[other]], streamed=True)
    assert result["record"] == decode_record(name, f"a stream {kind} is longer than the 64 MiB limit")
    assert second_upstream.requests == []
    assert result["elapsed"] < 20
    assert_memory(result, LIMIT + SLACK)


def test_an_endless_line_after_the_first_chunk_ends_the_open_stream(roster_file, provider):
    chunk = {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "m",
             "choices": [{"index": 0, "delta": {"content": "hi"}, "finish_reason": None}]}
    provider.flood(then_endless(sse(chunk) + b"data: "), content_type="text/event-stream")
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"], streamed=True)
    assert result["record"] == decode_record("compat", "a stream line is longer than the 64 MiB limit")
    assert_memory(result, LIMIT + SLACK)


# --- error bodies ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(PROTOCOLS))
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "stream"])
def test_a_300MB_error_body_gives_a_record_of_about_1MiB(roster_file, provider, name, streamed):
    size = 300_000_000
    provider.flood(endless(b"e" * 65536, size // 65536), status=500, content_length=size // 65536 * 65536,
                   content_type="text/plain")
    result = run_child(roster_file, {name: provider.url}, [PROTOCOLS[name]], streamed=streamed)
    record = result["record"]
    message = record["error"]["message"]
    assert record["class"] == "internal_server"  # an upstream server error, whatever status each protocol gives it
    assert message == f"{name} returned HTTP 500: " + "e" * ERROR_LIMIT
    assert result["elapsed"] < 20
    assert_memory(result, SLACK)


def long_error_event(name):
    """A stream whose first event is an error of 3 MiB, and the data text of that event."""
    if name == "compat":
        data = b"e" * (3 * MiB)
        return sse(data, event="error"), data
    data = json.dumps({"type": "error", "error": {"type": "overloaded_error", "message": "e" * (3 * MiB)}}).encode()
    return sse(data, event="error"), data


@pytest.mark.parametrize("name", sorted(PROTOCOLS))
def test_a_long_error_event_is_classified_by_its_first_MiB(roster_file, provider, name):
    event, data = long_error_event(name)
    provider.stream([event])
    result = run_child(roster_file, {name: provider.url}, [PROTOCOLS[name]], streamed=True)
    message = result["record"]["error"]["message"]
    assert message == f"{name} returned HTTP 200: " + data[:ERROR_LIMIT].decode()


def test_a_long_error_object_sent_as_a_whole_2xx_reply_is_classified_by_its_first_MiB(roster_file, provider):
    body = json.dumps({"error": {"message": "e" * (3 * MiB), "type": "server_error"}}).encode()
    provider.reply(body=body)
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"])
    assert result["record"]["error"]["message"] == "compat returned HTTP 200: " + body[:ERROR_LIMIT].decode()


@pytest.mark.parametrize("where", ["error reply", "error event"])
def test_a_key_echoed_across_the_cut_of_an_error_body_is_masked_whole(roster_file, provider, where):
    # The key starts 10 bytes before the cut: the part before the cut must not be left behind.
    body = b"e" * (ERROR_LIMIT - 10) + KEY.encode() + b"z" * (2 * MiB)
    if where == "error reply":
        provider.reply(status=401, body=body, content_type="text/plain")
        status = 401
    else:
        provider.stream([sse(body, event="error")])
        status = 200
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"], streamed=where == "error event")
    message = result["record"]["error"]["message"]
    prefix = f"compat returned HTTP {status}: "
    assert KEY[:4] not in message and KEY[:10] not in message
    assert message == prefix + "e" * (ERROR_LIMIT - 10) + "[REDACTED]"[:10]


def test_an_error_body_cut_inside_a_character_ends_before_it(roster_file, provider):
    body = b"e" * (ERROR_LIMIT - 1) + "é".encode() * 100
    provider.reply(status=503, body=body, content_type="text/plain")
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"])
    assert result["record"]["error"]["message"] == "compat returned HTTP 503: " + "e" * (ERROR_LIMIT - 1)


# --- the whole-exchange timeout, whatever the data rate -----------------------------------------

@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "stream"])
def test_the_whole_exchange_timeout_ends_a_body_still_arriving_on_time(roster_file, provider, streamed):
    if streamed:
        # Comment lines sent as fast as the client takes them: bytes keep coming, no event does.
        provider.flood(endless(b": keep-alive\n" * 5000), content_type="text/event-stream")
    else:
        # Below the size limit within the timeout: 256 KiB every 20 ms.
        provider.flood(endless(b"x" * (256 * 1024)), gap=0.02)
    result = run_child(roster_file, {"compat": provider.url}, ["compat/m"], streamed=streamed, timeout_secs=2)
    record = result["record"]
    assert record["class"] == "api_connection", record
    assert record["error"]["message"].startswith("network error talking to compat: ")
    assert 1.5 < result["elapsed"] < 4.0, result["elapsed"]
    assert_memory(result, LIMIT + SLACK)


# --- a reply or event of many tiny values within the limits -------------------------------------
#
# What a reply becomes in memory is bounded by a small multiple of its bytes, whatever its shape:
# 63 MiB of tiny JSON values (`[0,0,…]`, `[[],[],…]`, `[{},{},…]`) under a key the library does not
# know, in a whole reply or one stream event, is delivered with the process's peak memory at most
# 512 MB. The caller's text is checked by taking the (verbatim) tiny values out of it again: what
# remains must be what the writer gives for the same reply with an empty list there.

PEAK_BOUND = 512_000_000
TINY = {"zeros": "0", "lists": "[]", "maps": "{}"}
PAD = "@PAD@"
QUOTED_PAD = json.dumps(PAD)

# The child: sends `count` requests at once (threads; the calls release the GIL), then reports the
# process's peak memory and each caller text with the tiny values replaced by "[]".
TINY_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import _sorvane

    def peak():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024

    config, request, streamed, count = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
    element, n = sys.argv[5], int(sys.argv[6])
    client = _sorvane.Client(json.dumps(config))
    results = [None] * count

    def call(i):
        try:
            if streamed:
                stream = client.chat_completions_stream(json.dumps(request))
                texts = []
                while (text := stream.next()) is not None:
                    texts.append(text)
                results[i] = texts
            else:
                results[i] = [client.chat_completions(json.dumps(request))]
        except _sorvane.SorvaneNativeError as e:
            results[i] = json.loads(e.args[0])

    start = time.monotonic()
    threads = [threading.Thread(target=call, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed, top = time.monotonic() - start, peak()
    pad = "[" + (element + ",") * (n - 1) + element + "]"
    out = []
    for r in results:
        if isinstance(r, dict):
            out.append({"record": r})
        else:
            out.append({"texts": [t.replace(pad, "[]") for t in r], "found": sum(t.count(pad) for t in r)})
    print(json.dumps({"peak": top, "elapsed": elapsed, "results": out}))
""")


def tiny_body(template, kind, size=LIMIT - 4096):
    """`template` (JSON text holding QUOTED_PAD once) with the pad made of `kind` tiny values, so
    that the text is about `size` bytes; the text and the number of values."""
    return padded(template, TINY[kind], size)


def padded(template, element, size=LIMIT - 4096):
    """`template` with QUOTED_PAD replaced by a list of `element` (JSON text) that makes the text
    about `size` bytes; the text and the number of elements."""
    n = (size - (len(template) - len(QUOTED_PAD)) - 2) // (len(element) + 1)
    pad = "[" + (element + ",") * (n - 1) + element + "]"
    return template.replace(QUOTED_PAD, pad).encode(), n


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def run_tiny(roster_file, provider, name, body, kind, n, streamed, count=1):
    """Serves `body` (a whole reply, or the stream pieces) `count` times and runs the child."""
    return run_padded(roster_file, provider, name, body, TINY[kind], n, streamed, count)


def run_padded(roster_file, provider, name, body, element, n, streamed, count=1):
    """The same for a pad of `n` elements `element` (JSON text)."""
    for _ in range(count):
        if streamed:
            provider.stream(body)
        else:
            provider.flood(lambda: [body[i:i + MiB] for i in range(0, len(body), MiB)])
    config = client_config({name: (KEY, provider.url)}, specs_path=roster_file, timeout_secs=60)
    request = chat_request(PROTOCOLS[name], max_tokens=16, **({"stream": True} if streamed else {}))
    done = subprocess.run([sys.executable, "-c", TINY_CHILD, json.dumps(config), request,
                           "1" if streamed else "0", str(count), element, str(n)],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def compat_reply(where):
    """A whole OpenAI-compatible reply with PAD at `where`."""
    message = {"role": "assistant", "content": "ok"}
    choice = {"index": 0, "message": message, "finish_reason": "stop"}
    reply = {"id": "x", "object": "chat.completion", "created": 1, "model": "m", "choices": [choice],
             "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
    call = {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}
    if where == "top":
        reply["pad"] = PAD
    elif where == "choice":
        choice["pad"] = PAD
    elif where == "message":
        message["pad"] = PAD
    elif where == "tool call":
        message["tool_calls"] = [dict(call, pad=PAD)]
    elif where == "function":
        message["tool_calls"] = [dict(call, function=dict(call["function"], pad=PAD))]
    elif where == "annotation":
        message["annotations"] = [{"type": "file", "pad": PAD}]
    elif where == "usage":
        reply["usage"]["pad"] = PAD
    return compact(reply)


def compat_chunk(where):
    """One chunk of an OpenAI-compatible stream with PAD at `where`."""
    delta = {"content": "ok"}
    choice = {"index": 0, "delta": delta, "finish_reason": None}
    chunk = {"id": "x", "object": "chat.completion.chunk", "created": 1, "model": "m", "choices": [choice]}
    if where == "top":
        chunk["pad"] = PAD
    elif where == "choice":
        choice["pad"] = PAD
    elif where == "delta":
        delta["pad"] = PAD
    elif where == "tool call":
        delta["tool_calls"] = [{"index": 0, "id": "c1", "type": "function",
                                "function": {"name": "f", "arguments": ""}, "pad": PAD}]
    return compact(chunk)


def claude_message(where):
    """A whole Anthropic message with PAD at `where`."""
    block = {"type": "text", "text": "ok"}
    usage = {"input_tokens": 1, "output_tokens": 1}
    message = {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-up", "content": [block],
               "stop_reason": "end_turn", "stop_sequence": None, "usage": usage}
    if where == "top":
        message["pad"] = PAD
    elif where == "block":
        block["pad"] = PAD
    elif where == "unknown block kind":
        message["content"] = [block, {"type": "x_block", "pad": PAD}]
    elif where == "tool input":
        message["content"] = [block, {"type": "tool_use", "id": "t1", "name": "f", "input": {"pad": PAD}}]
    elif where == "usage":
        usage["pad"] = PAD
    return compact(message)


def claude_events(where):
    """An Anthropic stream with PAD at `where` in one of its events: the events' data texts."""
    start = {"type": "message_start", "message": json.loads(claude_message(None))}
    block_start = {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}
    delta = {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "ok"}}
    stop = {"type": "content_block_stop", "index": 0}
    message_delta = {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                     "usage": {"output_tokens": 1}}
    events = [start, block_start, delta, stop, message_delta, {"type": "message_stop"}]
    start["message"]["content"] = []
    if where == "message":
        start["message"]["pad"] = PAD
    elif where == "block":
        block_start["content_block"]["pad"] = PAD
    elif where == "unknown block kind":
        events[1:4] = [{"type": "content_block_start", "index": 0, "content_block": {"type": "x_block", "pad": PAD}},
                       {"type": "content_block_stop", "index": 0}]
    elif where == "text delta":
        delta["delta"]["pad"] = PAD
    elif where == "unknown delta kind":
        delta["delta"] = {"type": "x_delta", "pad": PAD}
    elif where == "message delta":
        message_delta["delta"]["pad"] = PAD
    elif where == "unknown event":
        events.insert(3, {"type": "x_event", "pad": PAD})
    return [compact(e) for e in events]


def tiny_stream(name, texts, kind):
    """The stream's pieces, the event holding PAD made of tiny values up to the event limit."""
    pieces, n = [], 0
    for text in texts:
        if QUOTED_PAD in text:
            text, n = tiny_body(text, kind)
            text = text.decode()
        event = json.loads(text)["type"] if name == "claude" else None
        pieces.append(sse(text.encode(), event=event))
    if name == "compat":
        pieces.append(b"data: [DONE]\n\n")
    return pieces, n


def tiny_case(name, streamed, where, kind, size=LIMIT - 4096):
    """The body (whole reply) or pieces (stream) of the case with its tiny values, and their count."""
    if streamed:
        texts = [compat_chunk(where)] if name == "compat" else claude_events(where)
        pieces, n = [], 0
        for text in texts:
            event = json.loads(text)["type"] if name == "claude" else None
            data, n = tiny_body(text, kind, size) if QUOTED_PAD in text else (text.encode(), n)
            pieces.append(sse(data, event=event))
        if name == "compat":
            pieces.append(b"data: [DONE]\n\n")
        return pieces, n
    return tiny_body(compat_reply(where) if name == "compat" else claude_message(where), kind, size)


def check_tiny(roster_file, provider, name, streamed, where, kind, count=1):
    """Runs the case with 63 MiB of tiny values (`count` requests at once): each is delivered within
    the memory and time bounds, its text the same as with a few tiny values, the values (where the
    caller's reply carries them) verbatim."""
    body, n = tiny_case(name, streamed, where, kind)
    big = run_tiny(roster_file, provider, name, body, kind, n, streamed, count)
    small_body, small_n = tiny_case(name, streamed, where, kind, size=1000)
    small = run_tiny(roster_file, provider, name, small_body, kind, small_n, streamed)["results"][0]
    assert "record" not in small, small
    for result in big["results"]:
        assert "record" not in result, result["record"]
        assert result == small
    # Pass-through keys of an Anthropic reply stay with the neutral reply; its tool input becomes
    # the call's arguments.
    carried = name == "compat" or where == "tool input"
    assert small["found"] == (1 if carried else 0)
    if not UNDER_ASAN:
        assert big["peak"] <= PEAK_BOUND, f"peak memory {big['peak'] / 1e6:.0f} MB"
        assert big["elapsed"] < 15, big["elapsed"]


COMPAT_WHOLE_PLACES = ["top", "choice", "message", "tool call", "function", "annotation", "usage"]
COMPAT_CHUNK_PLACES = ["top", "choice", "delta", "tool call"]
CLAUDE_WHOLE_PLACES = ["top", "block", "unknown block kind", "tool input", "usage"]
CLAUDE_EVENT_PLACES = ["message", "block", "unknown block kind", "text delta", "unknown delta kind", "message delta",
                       "unknown event"]
big_memory = pytest.mark.skipif(UNDER_ASAN, reason="63 MiB cases measure memory, meaningless under the sanitizer")


@big_memory
@pytest.mark.parametrize("kind", sorted(TINY))
@pytest.mark.parametrize("name,streamed,where", [("compat", False, "top"), ("compat", True, "delta"),
                                                 ("claude", False, "unknown block kind"), ("claude", True, "message")],
                         ids=["compat-whole", "compat-stream", "claude-whole", "claude-stream"])
def test_63MiB_of_tiny_values_under_an_unknown_key_are_delivered_in_bounded_memory(roster_file, provider, name,
                                                                                   streamed, where, kind):
    check_tiny(roster_file, provider, name, streamed, where, kind)


PLACES = ([("compat", False, w) for w in COMPAT_WHOLE_PLACES] + [("compat", True, w) for w in COMPAT_CHUNK_PLACES] +
          [("claude", False, w) for w in CLAUDE_WHOLE_PLACES] + [("claude", True, w) for w in CLAUDE_EVENT_PLACES])


@big_memory
@pytest.mark.parametrize("name,streamed,where,kind",
                         [(n, s, w, sorted(TINY)[i % 3]) for i, (n, s, w) in enumerate(PLACES)],
                         ids=[f"{n}-{'stream' if s else 'whole'}-{w}" for n, s, w in PLACES])
def test_tiny_values_anywhere_in_a_reply_or_event_are_delivered_in_bounded_memory(roster_file, provider, name,
                                                                                  streamed, where, kind):
    check_tiny(roster_file, provider, name, streamed, where, kind)


@big_memory
@pytest.mark.parametrize("name,streamed,where", [("compat", False, "message"), ("claude", True, "unknown event")],
                         ids=["compat-whole", "claude-stream"])
def test_two_replies_of_63MiB_of_tiny_values_at_once_stay_in_bounded_memory(roster_file, provider, name, streamed,
                                                                           where):
    check_tiny(roster_file, provider, name, streamed, where, "maps", count=2)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "stream"])
def test_tiny_values_reach_the_caller_as_the_writer_writes_them(roster_file, provider, streamed):
    # A small sample, byte for byte: the values keep their place and layout.
    body, n = tiny_case("compat", streamed, "tool call", "maps", size=300)
    result = run_tiny(roster_file, provider, "compat", body, "maps", n, streamed)["results"][0]
    assert result["found"] == 1
    if streamed:
        want = ('{"id":"x","choices":[{"delta":{"content":"ok","tool_calls":[{"index":0,"id":"c1","function":'
                '{"arguments":"","name":"f"},"type":"function","pad":[]}]},"finish_reason":null,"index":0}],'
                '"created":1,"model":"compat/m","object":"chat.completion.chunk"}')
    else:
        want = ('{"id":"x","choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok","refusal":null,'
                '"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{}",'
                '"name":"f"},"pad":[]}]}}],"created":1,"model":"compat/m","object":"chat.completion",'
                '"usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2}}')
    assert result["texts"] == [want]


# --- lists whose every element becomes a record of its own -----------------------------------------
#
# Under known keys too, a reply or event just under the 64 MiB limits costs a small multiple of its
# bytes whatever its shape: the log probabilities, however many, are held as their text and
# delivered (one entry whose bytes are [0,0,…], a million entries, one entry with millions of
# alternatives); lists whose elements each become a record (choices, tool calls, annotations,
# tool-call fragments, content blocks), however they are nested, are read up to 131072 items in
# all, and beyond that refused with the record naming the limit. Each within 512 MB of peak memory
# and 15 s.

ITEMS_REPLY = "a reply holds more than 131072 choices, tool calls, annotations, content parts and moderation entries in all"
ITEMS_EVENT = ("a stream event holds more than 131072 choices, tool-call fragments, content parts and moderation "
               "entries in all")
ITEMS_CLAUDE = "a reply holds more than 131072 content blocks in all"
LOGPROB = compact({"token": "a", "bytes": [97], "logprob": -0.1, "top_logprobs": []})
ALTERNATIVE = compact({"token": "", "bytes": None, "logprob": 0.0})  # as the caller's text writes it


def compat_with_choice(streamed, choice_members, message=None):
    """A compat reply (or chunk) of one choice with `choice_members` (and `message` or delta)."""
    if streamed:
        choice = {"index": 0, "delta": message or {"content": "x"}, "finish_reason": None, **choice_members}
        return compact({"id": "x", "object": "chat.completion.chunk", "created": 1, "model": "m", "choices": [choice]})
    choice = {"index": 0, "message": message or {"role": "assistant", "content": "x"}, "finish_reason": "stop",
              **choice_members}
    return compact({"id": "x", "object": "chat.completion", "created": 1, "model": "m", "choices": [choice]})


def compat_choices(streamed):
    head = {"id": "x", "object": "chat.completion.chunk" if streamed else "chat.completion", "created": 1, "model": "m",
            "choices": PAD}
    return compact(head)


# (name, streamed, where, template, element, refusal): refusal None for a reply that is delivered.
RECORD_CASES = [
    *[(name, streamed, where, template, element, None) for streamed in (False, True) for name, where, template, element in [
        ("compat", "logprob bytes", compat_with_choice(streamed, {"logprobs": {"content": [
            {"token": "a", "bytes": PAD, "logprob": 0.0, "top_logprobs": []}]}}), "0"),
        ("compat", "logprobs", compat_with_choice(streamed, {"logprobs": {"content": PAD}}), LOGPROB),
        ("compat", "alternatives", compat_with_choice(streamed, {"logprobs": {"content": [
            {"token": "a", "bytes": None, "logprob": 0.0, "top_logprobs": PAD}]}}), ALTERNATIVE),
    ]],
    ("compat", False, "choices", compat_choices(False),
     compact({"index": 0, "message": {"role": "assistant", "content": ""}, "finish_reason": "stop"}), ITEMS_REPLY),
    ("compat", True, "choices", compat_choices(True),
     compact({"index": 0, "delta": {"content": ""}, "finish_reason": None}), ITEMS_EVENT),
    ("compat", False, "tool calls",
     compat_with_choice(False, {}, {"role": "assistant", "content": None, "tool_calls": PAD}),
     compact({"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}), ITEMS_REPLY),
    ("compat", False, "annotations",
     compat_with_choice(False, {}, {"role": "assistant", "content": "x", "annotations": PAD}),
     compact({"type": "file"}), ITEMS_REPLY),
    ("compat", True, "tool-call fragments", compat_with_choice(True, {}, {"tool_calls": PAD}),
     compact({"index": 0, "function": {"arguments": "x"}}), ITEMS_EVENT),
    # Spread over lists of their own, the elements count in all.
    ("compat", False, "tool calls of many choices", compat_choices(False),
     compact({"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "tool_calls": [
         {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}] * 1500}}), ITEMS_REPLY),
    ("claude", False, "blocks of nested tool results", compact({
        "id": "m", "type": "message", "role": "assistant", "model": "c", "content": PAD, "stop_reason": "end_turn",
        "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}),
     compact({"type": "tool_result", "tool_use_id": "t", "content": [{"type": "text", "text": ""}] * 4000}), ITEMS_CLAUDE),
    ("claude", True, "blocks of the message_start", compact({"type": "message_start", "message": {
        "id": "m", "type": "message", "role": "assistant", "model": "c", "content": PAD, "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}),
     compact({"type": "text", "text": ""}), "a content list is longer than the 65536-part limit"),
]


def record_case(name, streamed, template, element, size=LIMIT - 4096):
    """The body (whole reply) or pieces (stream) of a case, and its number of elements."""
    text, n = padded(template, element, size)
    if not streamed:
        return text, n
    if name == "compat":
        return [sse(text), b"data: [DONE]\n\n"], n
    rest = [{"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
             "usage": {"output_tokens": 1}}, {"type": "message_stop"}]
    return [sse(text, event="message_start")] + [anthropic_event(e) for e in rest], n


@big_memory
@pytest.mark.parametrize("name,streamed,where,template,element,refusal", RECORD_CASES,
                         ids=[f"{c[0]}-{'stream' if c[1] else 'whole'}-{c[2]}" for c in RECORD_CASES])
def test_lists_of_records_under_the_limits_cost_a_small_multiple_of_their_bytes(roster_file, provider, name, streamed,
                                                                               where, template, element, refusal):
    body, n = record_case(name, streamed, template, element)
    big = run_padded(roster_file, provider, name, body, element, n, streamed)
    result = big["results"][0]
    if refusal is None:
        # Delivered, the list as it came (each element as the caller's text writes it).
        small_body, small_n = record_case(name, streamed, template, element, size=2000)
        small = run_padded(roster_file, provider, name, small_body, element, small_n, streamed)["results"][0]
        assert "record" not in result, result["record"]
        assert result == small and small["found"] == 1
    else:
        record = result.get("record")
        assert record is not None and record["error"]["code"] == "decode_error", result
        assert record["error"]["message"].startswith(f"could not decode {name} response: {refusal}"), record
    assert big["peak"] <= PEAK_BOUND, f"peak memory {big['peak'] / 1e6:.0f} MB"
    assert big["elapsed"] < 15, big["elapsed"]


def serve_content_list(provider, name, streamed, parts):
    """Serves a reply (or a chunk) whose content list has `parts` parts."""
    if name == "claude":
        message = json.loads(claude_message(None))
        message["content"] = [{"type": "x_block"}] * parts
        body = compact(message).encode()
    else:
        reply = json.loads(compat_chunk(None) if streamed else compat_reply(None))
        reply["choices"][0]["delta" if streamed else "message"]["content"] = [{}] * parts
        body = compact(reply).encode()
    if streamed:
        provider.stream([sse(body), b"data: [DONE]\n\n"])
    else:
        provider.reply(body=body)


CONTENT_LIST_CASES = pytest.mark.parametrize("name,streamed", [("compat", False), ("compat", True), ("claude", False)],
                                             ids=["compat-whole", "compat-stream", "claude-whole"])


@CONTENT_LIST_CASES
def test_a_content_list_beyond_the_part_limit_is_a_decode_error(roster_file, provider, name, streamed):
    # Every part of a content list becomes a block of its own: the list is read up to 65536 parts.
    serve_content_list(provider, name, streamed, 65537)
    result = run_child(roster_file, {name: provider.url}, [PROTOCOLS[name]], streamed=streamed)
    message = result["record"]["error"]["message"]
    assert message.startswith(f"could not decode {name} response: a content list is longer than the 65536-part limit"
                              " at line 1 column "), message
    assert result["record"]["error"]["code"] == "decode_error"


@CONTENT_LIST_CASES
def test_a_content_list_of_exactly_the_part_limit_is_read(roster_file, provider, name, streamed):
    serve_content_list(provider, name, streamed, 65536)
    assert run_child(roster_file, {name: provider.url}, [PROTOCOLS[name]], streamed=streamed)["record"] is None


# --- many unknown keys in one modelled object ---------------------------------------------------
#
# Each key a record does not know is kept with it as a member of its own (a key and a value, a few
# hundred bytes however small its text), and so is each member of an object read whole before its
# kind is known (a content block or part, an event of a kind of its own): a reply or event holds
# at most 1048576 of them in all, one more refused with the record naming that limit. So 64 MiB
# of `"k0":0,"k1":0,…` directly in any modelled object is refused within 512 MB of peak memory and
# 15 s; up to the limit they are delivered in bounded memory too.

MEMBERS_REPLY = "a reply holds more than 1048576 object members in all"
MEMBERS_EVENT = "a stream event holds more than 1048576 object members in all"
MAX_MEMBERS = 1048576
PAD_MEMBER = f'"pad":{QUOTED_PAD}'


def with_members(template, n=None, size=LIMIT - 4096):
    """`template` with its member "pad" replaced by `n` members `"k<i>":0` (by default as many as
    make the text about `size` bytes); the text."""
    assert PAD_MEMBER in template
    if n is None:
        room, n, width = size - len(template) + len(PAD_MEMBER), 0, 1
        while True:
            count = 10 if width == 1 else 9 * 10 ** (width - 1)  # keys of `width` digits, `"k…":0,` each
            fit = min(count, room // (width + 6))
            n, room = n + fit, room - fit * (width + 6)
            if fit < count:
                break
            width += 1
    members = ",".join(f'"k{i}":0' for i in range(n))
    return template.replace(PAD_MEMBER, members)


def members_case(name, streamed, where, n=None):
    """The body (whole reply) or pieces (stream) of the case, its members at `where`."""
    if not streamed:
        return with_members(compat_reply(where) if name == "compat" else claude_message(where), n).encode()
    texts = [compat_chunk(where)] if name == "compat" else claude_events(where)
    pieces = []
    for text in texts:
        event = json.loads(text)["type"] if name == "claude" else None
        pieces.append(sse((with_members(text, n) if PAD_MEMBER in text else text).encode(), event=event))
    if name == "compat":
        pieces.append(b"data: [DONE]\n\n")
    return pieces


# A tool's input is not modelled: it is held as its text, whatever its keys, and delivered.
MEMBER_PLACES = [(n, s, w) for n, s, w in PLACES if w not in ("tool input", "unknown event")]


@big_memory
@pytest.mark.parametrize("name,streamed,where", MEMBER_PLACES + [("claude", True, "unknown event"),
                                                                 ("claude", False, "tool input")],
                         ids=[f"{n}-{'stream' if s else 'whole'}-{w}" for n, s, w in MEMBER_PLACES] +
                             ["claude-stream-unknown event", "claude-whole-tool input"])
def test_millions_of_unknown_keys_in_a_modelled_object_are_refused_in_bounded_memory(roster_file, provider, name,
                                                                                    streamed, where):
    big = run_padded(roster_file, provider, name, members_case(name, streamed, where), "null", 1, streamed)
    record = big["results"][0].get("record")
    if where == "tool input":
        assert record is None, record
    else:
        refusal = MEMBERS_EVENT if streamed else MEMBERS_REPLY
        assert record is not None and record["error"]["code"] == "decode_error", big["results"][0]
        # (at the member beyond the limit, or unplaced when an event's top level was read whole first)
        assert record["error"]["message"].startswith(f"could not decode {name} response: {refusal}"), record
    assert big["peak"] <= PEAK_BOUND, f"peak memory {big['peak'] / 1e6:.0f} MB"
    assert big["elapsed"] < 15, big["elapsed"]


# The most unknown keys each case delivers: an Anthropic message's one content block, read whole
# before its kind is known, counts its two members too.
AT_THE_LIMIT = [("compat", False, "top", MAX_MEMBERS), ("compat", True, "delta", MAX_MEMBERS),
                ("claude", False, "top", MAX_MEMBERS - 2)]


@big_memory
@pytest.mark.parametrize("name,streamed,where,most", AT_THE_LIMIT, ids=["compat-whole", "compat-stream", "claude-whole"])
def test_unknown_keys_up_to_the_member_limit_are_delivered_in_bounded_memory(roster_file, provider, name, streamed,
                                                                            where, most):
    big = run_padded(roster_file, provider, name, members_case(name, streamed, where, n=most), "null", 1, streamed)
    result = big["results"][0]
    assert "record" not in result, result["record"]
    if name == "compat":  # carried to the caller, in arrival order after the known keys
        text = "".join(result["texts"])
        assert '"k0":0,"k1":0,' in text and f'"k{most - 1}":0' in text
    assert big["peak"] <= PEAK_BOUND, f"peak memory {big['peak'] / 1e6:.0f} MB"
    assert big["elapsed"] < 15, big["elapsed"]
    over = run_padded(roster_file, provider, name, members_case(name, streamed, where, n=most + 1), "null", 1,
                      streamed)["results"][0]
    assert over["record"]["error"]["message"].startswith(
        f"could not decode {name} response: {MEMBERS_EVENT if streamed else MEMBERS_REPLY} at line 1 column "), over
