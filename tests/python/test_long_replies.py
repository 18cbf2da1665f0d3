"""Long replies: their text reaches Python exactly, whatever characters it holds, whole and streamed,
blocking and awaited; and in a fresh process a long reply costs no new memory pages per call once
the first calls are done (its buffers are kept between calls, its str made at its exact size)."""

import asyncio
import json

import pytest

from child import check_output, run_python
from conftest import COMPAT_ROSTER, UNDER_ASAN, build_client, chat_request, client_config
from fake_provider import Reply, sse

ROSTER = COMPAT_ROSTER

pytestmark = pytest.mark.usefixtures("clean_env")


def long_text(unit: str, size: int = 70_000) -> str:
    """`unit` over and over, to at least `size` bytes of UTF-8."""
    return unit * (size // len(unit.encode()) + 1)


# Texts long enough for the str to be made from code points (32 KiB to 1 MiB of UTF-8), of every
# width a str can have, with the widest character first, last or alone, and with what the writer
# escapes; and texts just outside those lengths.
TEXTS = {
    "ascii": long_text("plain words "),
    "latin-1": long_text("café crème "),
    "two-byte str": long_text("an em dash — here "),
    "four-byte str": long_text("a face 😀 and é "),
    "widest last": "a" * 50_000 + "€",
    "widest first": "😀" + "b" * 50_000,
    "escapes": long_text('quote " backslash \\ tab \t newline \n bell \x07 — '),
    "at the length": "é" * (16 << 10),  # exactly 32 KiB of UTF-8
    "just below": "é" * ((16 << 10) - 1) + "a",
    "under 1 MiB": "€" * (((1 << 20) - 400) // 3),  # the reply's whole text too
    "over 1 MiB": "€" * ((1 << 20) // 3 + 1),
}


def reply_with(content: str) -> dict:
    return {"id": "chatcmpl-long", "object": "chat.completion", "created": 1, "model": "m",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}]}


def chunk_with(content: str) -> dict:
    return {"id": "chatcmpl-long", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": [{"index": 0, "delta": {"content": content}, "finish_reason": None}]}


def written(content: str) -> str:
    """The content member as the caller's text holds it: UTF-8 kept, control characters escaped."""
    return '"content":' + json.dumps(content, ensure_ascii=False)


@pytest.mark.parametrize("road", ["blocking", "awaited", "streamed"])
@pytest.mark.parametrize("name", sorted(TEXTS))
def test_a_long_text_reaches_python_exactly(roster_file, provider, name, road):
    content = TEXTS[name]
    client = build_client({"compat": ("sk-long", provider.url)}, specs_path=roster_file)
    if road == "streamed":
        provider.stream([sse(json.dumps(chunk_with(content))), sse("[DONE]")])
        stream = client.chat_completions_stream(chat_request("compat/m", stream=True))
        text = stream.next()
        while stream.next() is not None:
            pass
    else:
        provider.reply(json=reply_with(content))
        request = chat_request("compat/m")
        if road == "awaited":
            async def awaited():
                return await asyncio.wait_for(client.async_chat_completions(request), 30)
            text = asyncio.run(awaited())
        else:
            text = client.chat_completions(request)
    assert written(content) in text
    first = json.loads(text)["choices"][0]
    assert (first["delta"] if road == "streamed" else first["message"])["content"] == content


# The child: a client, then CALLS whole requests of the same ~200 KB reply; prints the minor page
# faults of each call.
FAULTS_CHILD = """
import json, resource, sys
import _sorvane
client = _sorvane.Client(sys.argv[1])
request = sys.argv[2]
faults = []
for _ in range(int(sys.argv[3])):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    reply = client.chat_completions(request)
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    del reply
print(json.dumps(faults))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps freed memory out of use on purpose")
def test_a_long_reply_costs_no_new_pages_per_call_in_a_fresh_process(roster_file, provider):
    # ~200 KB of an answer beyond Latin-1: the str Python's own decoder makes of it is sized by
    # guess and shrunk, and each of the road's buffers is as large as the reply. Before they were
    # kept and sized exactly, every call faulted in ~190 pages (about four copies of the reply).
    content = long_text("Words, a list — «quoted» and a path C:\\dir\\file\twith a tab.\n", 200_000)
    provider.serve_default(Reply(status=200, headers=[("Content-Type", "application/json")],
                                 body=json.dumps(reply_with(content), ensure_ascii=False).encode()))
    config = json.dumps(client_config({"compat": ("sk-long", provider.url)}, specs_path=roster_file))
    calls = 10
    out = check_output(run_python(
        f"import sys; sys.argv = ['-', {config!r}, {chat_request('compat/m')!r}, '{calls}']\n" + FAULTS_CHILD))
    faults = json.loads(out.strip().splitlines()[-1])
    settled = faults[3:]  # the first calls set things up: threads, connections, the kept buffers
    # A call that faulted in one full copy of the reply would take ~50 pages.
    assert sum(settled) / len(settled) < 20, faults
