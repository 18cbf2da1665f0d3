"""Blocking calls behave as Python calls: a signal handler runs while one waits, and a handler
that raises (Ctrl-C) ends the wait with its exception, abandoning the work the way a cancelled
awaitable does (the upstream connection is closed). Each case runs in a child interpreter with a
bounded wait, so a call that ignores the signal fails the test instead of hanging the run."""

import json

import pytest

from child import check_output, run_python

PRELUDE = """
import json, os, signal, threading, time
import _sorvane
from conftest import build_client, chat_request
from fake_provider import FakeProvider, OneShotUpstream, sse

REQUEST = chat_request("openai/gpt-4o")
CHUNK = sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o",
             "choices": [{"index": 0, "delta": {"content": "c0"}, "finish_reason": None}]})

# Ctrl-C raises KeyboardInterrupt here whatever the test run inherited: a run started in the
# background of a non-interactive shell has SIGINT ignored, and Python then leaves it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def client_for(url):
    return build_client({"openai": ("k", url)}, timeout_secs=120)
"""

# What the child calls, on an upstream that never answers (or answers once and then stays silent).
CALLS = {
    "chat_completions": ("None", "lambda client: client.chat_completions(REQUEST)"),
    "chat_completions_stream": ("None", "lambda client: client.chat_completions_stream(REQUEST)"),
    "next": ("CHUNK", "lambda client: (lambda s: (s.next(), s.next()))(client.chat_completions_stream(REQUEST))"),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("delivered_to", ["main thread", "another thread"])
def test_ctrl_c_interrupts_a_blocking_call(call, delivered_to):
    first_piece, body = CALLS[call]
    # A signal sent to the process lands on the main thread (waking its wait at once); one sent to
    # another thread only trips Python's flag, which the waiting main thread looks at every 50 ms.
    send = ("os.kill(os.getpid(), signal.SIGINT)" if delivered_to == "main thread"
            else "signal.pthread_kill(threading.get_ident(), signal.SIGINT)")
    proc = run_python(PRELUDE + f"""
upstream = OneShotUpstream({first_piece})
client = client_for(upstream.url)
call = {body}
sent_at = []

def interrupt():
    assert upstream.requested.wait(10)
    time.sleep(0.3)  # the call is waiting for the upstream now
    sent_at.append(time.monotonic())
    {send}

sender = threading.Thread(target=interrupt, daemon=True)
sender.start()
try:
    call(client)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
elapsed = time.monotonic() - sent_at[0]
closed = upstream.closed.wait(10)
sender.join(10)
upstream.close()
print(json.dumps({{"outcome": outcome, "elapsed": elapsed, "closed": closed}}))
""", timeout=30, what=f"{call} waiting when SIGINT came")
    result = json.loads(check_output(proc))
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["elapsed"] < 1.0, f"the interrupt took {result['elapsed']:.3f} s"
    assert result["closed"], "the abandoned call left its upstream connection open"


def test_a_handler_that_does_not_raise_runs_during_the_wait():
    proc = run_python(PRELUDE + """
ran = []
signal.signal(signal.SIGUSR1, lambda *_: ran.append(time.monotonic()))
with FakeProvider() as provider:
    provider.reply(json={"id": "x", "object": "chat.completion", "created": 1, "model": "gpt-4o",
                         "choices": [{"index": 0, "finish_reason": "stop",
                                      "message": {"role": "assistant", "content": "late"}}]}, delay=1.0)
    client = client_for(provider.url)

    def poke():
        provider.wait_for_requests(1)
        os.kill(os.getpid(), signal.SIGUSR1)

    poker = threading.Thread(target=poke, daemon=True)
    poker.start()
    reply = client.chat_completions(REQUEST)
    returned_at = time.monotonic()
    poker.join(10)
print(json.dumps({"content": json.loads(reply)["choices"][0]["message"]["content"],
                  "handled_before_return": bool(ran) and ran[0] < returned_at - 0.3}))
""", timeout=30, what="a blocking call with a signal handler that returns")
    assert json.loads(check_output(proc)) == {"content": "late", "handled_before_return": True}
