"""The bridge between the shared runtime and Python: blocking waits with the GIL released,
futures of the caller's asyncio loop completed from the runtime, and awaitable opens that the
caller's loop itself waits on, and awaitable whole calls it waits on while it has few pending
(`_loop_watched_runs(loop)`, test builds only: how many it watches).

The probes (`_probe_block`, `_probe_async`, `_probe_counts`, `_probe_unheard`) exist in test builds
only. They run made-up work through the same bridge as the request methods: wait `delay` seconds on
the runtime, then end with a text, None, an error record or a defect (raised by the work itself, or
by a job it waits for on the blocking pool or on a loop); `_probe_unheard` posts a handler that
raises a defect with no completion to take it.
"""

import asyncio
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _sorvane
from child import Ticker, check_output, in_thread, run_python
from conftest import build_client, chat_request, client_config
from fake_provider import DONE, OneShotUpstream, Reply, sse

probes = pytest.mark.skipif(not hasattr(_sorvane, "_probe_block"), reason="test hooks not built")


def eventually(pred, timeout=10.0):
    """Waits (bounded) until `pred()` holds; for sequencing, not for timing."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


async def async_eventually(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        await asyncio.sleep(0.005)
    return pred()


async def settled(awaitable, timeout=10.0):
    """Awaits a future the runtime must set, failing clearly when it is left pending."""
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"a future was still pending after {timeout} s") from None


def refusing_future(start, refusals):
    """Calls `start()` (on a running loop), which makes one future of that loop: the future made
    refuses (RuntimeError "refused") the first calls of the named setters, e.g. {"set_exception": 1}.
    Returns what `start` returns."""
    loop = asyncio.get_running_loop()

    class RefusingFuture(asyncio.Future):
        def __init__(self):
            super().__init__(loop=loop)
            self.left = dict(refusals)

        def _refuse(self, name):
            if self.left.get(name, 0) > 0:
                self.left[name] -= 1
                raise RuntimeError("refused")

        def set_result(self, result):
            self._refuse("set_result")
            super().set_result(result)

        def set_exception(self, exception):
            self._refuse("set_exception")
            super().set_exception(exception)

    loop.create_future = RefusingFuture
    try:
        return start()
    finally:
        del loop.create_future


def joined(threads, timeout=30.0):
    """Joins `threads` within one overall bound; fails clearly when one is still running."""
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads still running after {timeout} s: {stuck}"


def counts():
    started, finished, abandoned = _sorvane._probe_counts()
    return {"started": started, "finished": finished, "abandoned": abandoned}


def delta(before):
    now = counts()
    return {k: now[k] - before[k] for k in now}


ERROR_TEXT = '{"class":"bad_request","status":400,"headers":{},"error":{"message":"b\\u00e4d \\"x\\"","type":"t"}}'


@probes
class TestBlocking:
    @pytest.mark.parametrize("outcome, text, expected", [
        ("text", "h\u00e9llo \u2014 \U0001F600", "h\u00e9llo \u2014 \U0001F600"),
        ("text", "", ""),
        ("none", "ignored", None),
    ])
    def test_values(self, outcome, text, expected):
        assert _sorvane._probe_block(outcome, 0.01, text) == expected

    def test_error_text_arrives_unchanged(self):
        with pytest.raises(_sorvane.SorvaneNativeError) as info:
            _sorvane._probe_block("error", 0.0, ERROR_TEXT)
        assert info.value.args == (ERROR_TEXT,)

    def test_defect_is_the_panic_exception_and_the_lock_comes_back(self):
        with pytest.raises(BaseException) as info:
            _sorvane._probe_block("defect", 0.01, "an invariant failed")
        assert not isinstance(info.value, Exception)
        assert type(info.value).__name__ == "PanicException"
        assert info.value.args == ("an invariant failed",)
        # The thread holds the interpreter lock again and the next call works.
        assert _sorvane._probe_block("text", 0.0, "after") == "after"

    def test_two_threads_wait_at_once_while_a_third_runs(self):
        before = counts()
        results = {}

        def call(name):
            results[name] = _sorvane._probe_block("text", 1.0, name)

        with Ticker() as ticker:
            callers = [threading.Thread(target=call, args=(n,), daemon=True) for n in ("a", "b")]
            start = time.monotonic()
            for t in callers:
                t.start()
            # Both pieces of work are in flight together: neither caller waits for the other's lock.
            assert eventually(lambda: delta(before)["started"] == 2)
            assert delta(before)["finished"] == 0
            seen = ticker.ticks
            assert eventually(lambda: ticker.ticks > seen + 10)  # the third thread keeps running meanwhile
            joined(callers)
            elapsed = time.monotonic() - start
        assert results == {"a": "a", "b": "b"}
        assert elapsed < 1.9

    def test_blocking_inside_a_coroutine_returns_the_value(self):
        async def main():
            return _sorvane._probe_block("text", 0.01, "in a coroutine")

        assert asyncio.run(main()) == "in a coroutine"


@probes
class TestAwaitable:
    @pytest.mark.parametrize("outcome, text, expected", [
        ("text", "h\u00e9llo \u2014 \U0001F600", "h\u00e9llo \u2014 \U0001F600"),
        ("none", "ignored", None),
    ])
    def test_values(self, outcome, text, expected):
        async def main():
            future = _sorvane._probe_async(outcome, 0.01, text)
            assert isinstance(future, asyncio.Future)
            assert future.get_loop() is asyncio.get_running_loop()
            return await settled(future)

        assert asyncio.run(main()) == expected

    def test_results_finishing_together_on_every_loop_all_arrive(self):
        # Loops finish calls while the loop's thread is taking the ones before: every result must
        # still wake the loop, round after round (one left without a wake-up stays pending).
        async def main():
            for round_ in range(1000):
                texts = [f"{round_}.{i}" for i in range(8)]
                # Finishing a few tens of microseconds apart, as the loop's thread takes them.
                calls = [_sorvane._probe_async("text", i * 0.00003, t) for i, t in enumerate(texts)]
                assert await settled(asyncio.gather(*calls), 5) == texts

        asyncio.run(main())

    def test_error_text_arrives_unchanged(self):
        async def main():
            await settled(_sorvane._probe_async("error", 0.0, ERROR_TEXT))

        with pytest.raises(_sorvane.SorvaneNativeError) as info:
            asyncio.run(main())
        assert info.value.args == (ERROR_TEXT,)

    def test_defect_is_the_bridge_panic_exception(self):
        async def main():
            await settled(_sorvane._probe_async("defect", 0.0, "an invariant failed"))

        with pytest.raises(Exception) as info:
            asyncio.run(main())
        assert type(info.value).__name__ == "TaskPanicError"
        assert not isinstance(info.value, _sorvane.SorvaneNativeError)
        (message,) = info.value.args
        assert "panicked" in message and message.endswith("an invariant failed")

    def test_a_value_that_cannot_be_made_is_the_panic_not_a_pending_future(self):
        async def main():
            await settled(_sorvane._probe_async("throwing value", 0.01, "the converter threw"))

        with pytest.raises(Exception) as info:
            asyncio.run(main())
        assert type(info.value).__name__ == "TaskPanicError"
        assert info.value.args[0].endswith("the converter threw")

    @pytest.mark.parametrize("outcome", ["pool defect", "loop defect"])
    def test_a_job_that_throws_on_the_pool_or_a_loop_reaches_its_waiter_as_the_panic(self, outcome):
        async def main():
            await settled(_sorvane._probe_async(outcome, 0.01, f"the {outcome} job threw"))

        with pytest.raises(Exception) as info:
            asyncio.run(main())
        assert type(info.value).__name__ == "TaskPanicError"
        assert info.value.args[0].endswith(f"the {outcome} job threw")

    @pytest.mark.parametrize("refused, outcome, text", [
        ("set_exception", "defect", "an invariant failed"),
        ("set_result", "text", "a value"),
    ])
    def test_a_future_that_refuses_its_outcome_gets_the_panic_instead(self, refused, outcome, text, capfd):
        # The refusal's error becomes the cause of the panic set in its place; nothing is left pending.
        async def main():
            return await settled(refusing_future(lambda: _sorvane._probe_async(outcome, 0.01, text), {refused: 1}))

        with pytest.raises(Exception) as info:
            asyncio.run(main())
        assert type(info.value).__name__ == "TaskPanicError"
        assert "could not be set on the future" in info.value.args[0]
        assert isinstance(info.value.__cause__, RuntimeError) and info.value.__cause__.args == ("refused",)
        assert capfd.readouterr().err == ""

    def test_a_future_that_refuses_every_exception_is_cancelled_and_the_errors_printed(self, capfd):
        async def main():
            future = refusing_future(lambda: _sorvane._probe_async("defect", 0.01, "an invariant failed"),
                                     {"set_exception": 2})
            with pytest.raises(asyncio.CancelledError):
                await settled(asyncio.shield(future))
            return future

        future = asyncio.run(main())
        assert future.cancelled()
        err = capfd.readouterr().err
        assert err.count("RuntimeError: refused") == 2, err

    def test_a_handler_that_throws_with_no_one_waiting_is_reported(self):
        if not hasattr(_sorvane, "_log_capture"):
            pytest.skip("log hooks not built")
        _sorvane._log_capture(True)
        try:
            _sorvane._probe_unheard("a handler threw")
            assert eventually(lambda: any(level == "ERROR" for _, level, _, _ in _sorvane._log_events()))
            events = _sorvane._log_events()
        finally:
            _sorvane._log_capture(False)
        assert events == [("sorvane::runtime", "ERROR", "a failure on a runtime thread had no one to hear it",
                           [("where", "runtime loop"), ("error", "a handler threw")])]
        assert _sorvane._probe_block("text", 0.01, "the loops go on") == "the loops go on"

    def test_outside_a_running_loop_raises_runtime_error_and_starts_nothing(self):
        before = counts()
        with pytest.raises(RuntimeError, match="no running event loop"):
            _sorvane._probe_async("text", 0.0, "x")
        assert _sorvane._probe_block("text", 0.0, "y") == "y"  # later work still runs...
        assert delta(before)["started"] == 1  # ...and the refused call never started its own

    def test_many_concurrent_calls_on_one_loop(self):
        async def main():
            return await settled(asyncio.gather(*[_sorvane._probe_async("text", 0.05, str(i)) for i in range(200)]))

        assert asyncio.run(main()) == [str(i) for i in range(200)]

    def test_loops_on_several_threads(self):
        results = {}

        def run(n):
            async def main():
                return await settled(asyncio.gather(*[_sorvane._probe_async("text", 0.01, f"{n}-{i}") for i in range(50)]))

            results[n] = asyncio.run(main())

        threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(4)]
        for t in threads:
            t.start()
        joined(threads)
        assert results == {n: [f"{n}-{i}" for i in range(50)] for n in range(4)}

    def test_a_future_never_awaited_still_gets_its_result(self):
        async def main():
            future = _sorvane._probe_async("text", 0.01, "unawaited")
            assert await async_eventually(future.done)
            return future.result()

        assert asyncio.run(main()) == "unawaited"

    def test_cancelling_abandons_the_work_quietly(self, capfd):
        before = counts()
        handled = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: handled.append(ctx))
            future = _sorvane._probe_async("text", 30.0, "never")
            assert await async_eventually(lambda: delta(before)["started"] == 1)
            future.cancel()
            assert await async_eventually(lambda: delta(before)["abandoned"] == 1)
            await asyncio.sleep(0.1)  # room for a (wrong) delivery to show up
            with pytest.raises(asyncio.CancelledError):
                await future
            return future

        future = asyncio.run(main())
        assert future.cancelled()
        assert delta(before) == {"started": 1, "finished": 0, "abandoned": 1}
        assert handled == []
        out, err = capfd.readouterr()
        assert err == ""

    def test_a_result_scheduled_before_the_cancel_is_not_set(self, capfd):
        handled = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: handled.append(ctx))
            future = _sorvane._probe_async("text", 0.0, "too late")
            time.sleep(0.3)  # hold the loop: the result is queued for it meanwhile
            future.cancel()
            await asyncio.sleep(0.1)  # the queue is drained now and must leave the future alone
            return future

        future = asyncio.run(main())
        assert future.cancelled()
        assert handled == []
        assert capfd.readouterr().err == ""

    def test_a_result_for_a_closed_loop_is_dropped_silently(self):
        # As asyncio's own futures do: no traceback, nothing recorded in sys, the process goes on.
        proc = run_python("""
            import asyncio, sys, time
            import _sorvane

            def counts():
                return dict(zip(("started", "finished", "abandoned"), _sorvane._probe_counts()))

            loop = asyncio.new_event_loop()

            async def start():
                return _sorvane._probe_async("text", 0.2, "orphan")

            future = loop.run_until_complete(start())
            loop.close()
            end = time.monotonic() + 10
            while counts()["finished"] < 1 and time.monotonic() < end:
                time.sleep(0.01)
            assert counts()["finished"] == 1
            time.sleep(2.5)  # a loop that stopped taking results is looked at after a second
            assert not future.done()
            assert not hasattr(sys, "last_value")
            print("dropped")
        """, timeout=60, what="a result delivered to a closed loop")
        assert check_output(proc) == "dropped\n"
        assert proc.stderr == b""


@probes
def test_exit_with_work_in_flight_is_clean():
    """The interpreter may shut down while awaitable deliveries and blocking waits are in flight;
    the process still exits normally."""
    script = textwrap.dedent("""
        import asyncio, threading, time
        import _sorvane

        for i in range(20):
            threading.Thread(target=_sorvane._probe_block, args=("text", 0.02 + i * 0.002, "x"),
                             daemon=True).start()

        async def main():
            futures = [_sorvane._probe_async("text", 0.05 + i * 0.0001, "x" * 100) for i in range(2000)]
            await asyncio.sleep(0.049)
            return futures

        loop = asyncio.new_event_loop()
        futures = loop.run_until_complete(main())
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_sorvane.__file__)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# ---- the request methods against a fake provider ----

REQUEST = chat_request("openai/gpt-4o")


def reply_body(content="hello"):
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "gpt-4o",
            "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": content}}]}


def client_for(base_url):
    return build_client({"openai": ("test-key", base_url)})


def content_of(reply_text):
    reply = json.loads(reply_text)
    assert reply["model"] == "openai/gpt-4o"
    return reply["choices"][0]["message"]["content"]


@pytest.fixture(params=["http", "https"])
def any_provider(request, monkeypatch):
    """The fake provider over plain HTTP and over TLS (trusted through SSL_CERT_FILE)."""
    if request.param == "http":
        return request.getfixturevalue("provider")
    p = request.getfixturevalue("tls_provider")
    monkeypatch.setenv("SSL_CERT_FILE", p.ca_file)
    return p


def test_two_blocking_calls_wait_in_parallel_while_python_runs(any_provider):
    provider = any_provider
    provider.reply(json=reply_body("first"), delay=1.0)
    provider.reply(json=reply_body("second"), delay=1.0)
    client = client_for(provider.url)
    results = []

    def call():
        results.append(content_of(client.chat_completions(REQUEST)))

    with Ticker() as ticker:
        callers = [threading.Thread(target=call, daemon=True) for _ in range(2)]
        start = time.monotonic()
        for t in callers:
            t.start()
        provider.wait_for_requests(2)  # both requests are upstream at once
        seen = ticker.ticks
        assert eventually(lambda: ticker.ticks > seen + 10)  # and a third Python thread keeps running
        joined(callers)
        elapsed = time.monotonic() - start
    assert sorted(results) == ["first", "second"]
    assert elapsed < 1.9


# The provider answers from this process; the blocking call runs in a child, so a call that kept
# the interpreter lock across its wait shows as a thread that did not run, not as a hung run.
LOCK_CASES = {
    "chat_completions": (lambda p: p.reply(json=reply_body("slow"), delay=0.5),
                         "prepared = None",
                         "client.chat_completions(REQUEST)"),
    "chat_completions_stream": (lambda p: p.stream([sse(upstream_chunk("c0")), DONE], delay=0.5),
                                "prepared = None",
                                "client.chat_completions_stream(REQUEST)"),
    "next": (lambda p: p.stream([sse(upstream_chunk("c0")), sse(upstream_chunk("c1")), DONE], gap=0.5),
             "prepared = client.chat_completions_stream(REQUEST); prepared.next()",
             "prepared.next()"),
}


@pytest.mark.parametrize("case", sorted(LOCK_CASES))
def test_a_blocking_call_lets_other_python_threads_run_while_it_waits(provider, case):
    script, prepare, call = LOCK_CASES[case]
    script(provider)
    proc = run_python(f"""
        import json, time
        import _sorvane

        client = _sorvane.Client({json.dumps(client_config({"openai": ("k", provider.url)}))!r})
        REQUEST = {REQUEST!r}
        from child import Ticker
        {prepare}
        with Ticker() as ticker:
            time.sleep(0.05)
            before = ticker.ticks
            {call}
            print(ticker.ticks - before)
    """, timeout=30, what=f"a blocking {case}")
    ticks = int(check_output(proc))
    assert ticks > 10, f"another Python thread ran {ticks} times during a 0.5 s {case}: the interpreter lock was held"


def test_many_awaitable_calls_on_one_loop(provider):
    n = 200
    for i in range(n):
        provider.reply(json=reply_body(f"r{i}"))
    client = client_for(provider.url)

    async def main():
        return await settled(asyncio.gather(*[client.async_chat_completions(REQUEST) for _ in range(n)]), 30)

    replies = asyncio.run(main())
    assert sorted(content_of(r) for r in replies) == sorted(f"r{i}" for i in range(n))


@pytest.mark.parametrize("method", ["async_chat_completions", "async_chat_completions_stream"])
def test_cancelling_an_awaitable_closes_its_upstream_connection(capfd, method):
    upstream = OneShotUpstream()
    try:
        client = client_for(upstream.url)
        handled = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: handled.append(ctx))
            future = getattr(client, method)(REQUEST)
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.requested.wait, 10)
            future.cancel()
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.closed.wait, 10)
            await asyncio.sleep(0.1)
            return future

        future = asyncio.run(main())
        assert future.cancelled()
        assert handled == []
        assert capfd.readouterr().err == ""
    finally:
        upstream.close()


def test_awaitable_outside_a_running_loop(provider):
    client = client_for(provider.url)
    with pytest.raises(TypeError):  # the argument is checked before the loop is looked for
        client.async_chat_completions(b"{}")
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.async_chat_completions(REQUEST)
    with pytest.raises(RuntimeError):
        client.async_chat_completions(request_json=REQUEST)
    time.sleep(0.1)
    assert provider.requests == []


@pytest.mark.parametrize("script, request_text", [
    (lambda p: p.reply(status=429, json={"error": {"message": "slow \u00e9 \"down\""}}, headers={"retry-after": "3"}),
     REQUEST),
    (lambda p: None, "{"),
    (lambda p: None, chat_request("openai/gpt-4o", messages=[], stream=True)),
])
def test_error_text_is_the_same_in_both_forms(provider, script, request_text):
    client = client_for(provider.url)
    script(provider)
    with pytest.raises(_sorvane.SorvaneNativeError) as blocking:
        client.chat_completions(request_text)
    script(provider)

    async def main():
        await client.async_chat_completions(request_text)

    with pytest.raises(_sorvane.SorvaneNativeError) as awaited:
        asyncio.run(main())
    assert len(blocking.value.args) == 1
    assert awaited.value.args == blocking.value.args
    record = json.loads(blocking.value.args[0])
    assert list(record) == ["class", "status", "headers", "error"]


def test_a_call_outlives_its_client_object(provider):
    provider.reply(json=reply_body("kept"), delay=0.2)

    async def main():
        client = client_for(provider.url)
        future = client.async_chat_completions(REQUEST)
        del client
        return await future

    assert content_of(asyncio.run(main())) == "kept"


# ---- ChatStream steps ----

def upstream_chunk(content):
    return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o",
            "choices": [{"index": 0, "delta": {"content": content}, "finish_reason": None}]}


def chunk_content(chunk_text):
    chunk = json.loads(chunk_text)
    assert chunk["model"] == "openai/gpt-4o"
    return chunk["choices"][0]["delta"]["content"]


def stream_reply(provider, n, gap=0.0):
    provider.stream([sse(upstream_chunk(f"c{i}")) for i in range(n)] + [DONE], gap=gap)


def test_a_stream_opened_for_a_cancelled_future_is_closed_unread(capfd):
    upstream = OneShotUpstream(sse(upstream_chunk("c0")))
    try:
        client = client_for(upstream.url)
        handled = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: handled.append(ctx))
            future = client.async_chat_completions_stream(REQUEST)
            assert upstream.sent.wait(10)
            time.sleep(0.3)  # hold the loop: the open stream is on its way to the future
            future.cancel()
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.closed.wait, 10)
            return future

        future = asyncio.run(main())
        assert future.cancelled()
        assert handled == []
        assert capfd.readouterr().err == ""
    finally:
        upstream.close()


def test_awaitable_opens_wait_on_the_loop_while_it_runs_other_tasks(any_provider):
    # The opens wait for their heads on the caller's loop (over TLS a handshake each first), which
    # keeps running the other tasks meanwhile.
    provider = any_provider
    for i in range(3):
        provider.stream([sse(upstream_chunk(f"s{i}")), DONE], delay=0.5)
    client = client_for(provider.url)

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticking = asyncio.create_task(ticker())
        streams = await asyncio.gather(*[client.async_chat_completions_stream(REQUEST) for _ in range(3)])
        seen = ticks
        ticking.cancel()
        chunks = [[chunk_content(c) async for c in iterate(s)] for s in streams]
        return seen, chunks

    async def iterate(stream):
        while (item := await stream.async_next()) is not None:
            yield item

    ticks, chunks = in_thread(lambda: asyncio.run(main()), 30, "awaitable opens")
    assert sorted(chunks) == [["s0"], ["s1"], ["s2"]]
    assert ticks > 10, f"the loop ran its other task {ticks} times while the opens waited 0.5 s"


def assert_a_closed_loop_gives_the_room_back(start):
    """`start(client)` begins a call its loop waits on, to a provider that never answers; closing
    the loop gives back the call's room on it."""
    silent = OneShotUpstream()
    try:
        client = build_client({"openai": ("test-key", silent.url)}, timeout_secs=1)
        loop = asyncio.new_event_loop()

        async def begin():
            return start(client)

        loop.run_until_complete(begin())
        assert silent.requested.wait(10)
        assert _sorvane._loop_watched_runs(loop) == 1
        loop.close()
        assert _sorvane._loop_watched_runs(loop) == 0
    finally:
        silent.close()


def test_the_loop_watches_a_few_opens_and_every_way_one_ends_gives_its_room_back(provider, capfd):
    # 20 opens wait at once: the loop watches 16 itself, the runtime's loops the rest. An open that
    # is answered, one that fails, one cancelled and one whose loop is closed each give back their
    # room on the loop.
    watched = _sorvane._loop_watched_runs
    for i in range(20):
        provider.stream([sse(upstream_chunk(f"s{i}")), DONE], delay=0.5)
    provider.reply(status=500, json={"error": {"message": "boom"}}, delay=0.2)
    silent = OneShotUpstream()  # takes the request and never answers
    try:
        client = client_for(provider.url)
        client_silent = client_for(silent.url)

        async def main():
            loop = asyncio.get_running_loop()
            opening = [client.async_chat_completions_stream(REQUEST) for _ in range(20)]
            await asyncio.sleep(0.2)
            during = watched(loop)
            streams = await asyncio.gather(*opening)
            answered = watched(loop)
            with pytest.raises(_sorvane.SorvaneNativeError):
                await client.async_chat_completions_stream(REQUEST)
            failed = watched(loop)
            waiting = client_silent.async_chat_completions_stream(REQUEST)
            assert await loop.run_in_executor(None, silent.requested.wait, 10)
            held = watched(loop)
            waiting.cancel()
            await asyncio.sleep(0)
            cancelled = watched(loop)
            chunks = sorted([chunk_content(await s.async_next()) for s in streams])
            return during, answered, failed, held, cancelled, chunks

        during, answered, failed, held, cancelled, chunks = in_thread(lambda: asyncio.run(main()), 30, "opens")
        assert (during, answered, failed, held, cancelled) == (16, 0, 0, 1, 0)
        assert chunks == sorted(f"s{i}" for i in range(20))
        assert silent.closed.wait(10)
    finally:
        silent.close()

    assert_a_closed_loop_gives_the_room_back(lambda client: client.async_chat_completions_stream(REQUEST))
    assert capfd.readouterr().err == ""


def test_awaitable_whole_calls_wait_on_their_loop_while_it_keeps_few_pending(provider):
    # A whole call waits for its reply on the caller's loop while that loop keeps two calls pending
    # at most, itself included; beyond that the calls go on on the runtime's loops, and go on there
    # for a while after a burst (a lone call then may well be the first of the next one).
    watched = _sorvane._loop_watched_runs
    for i in range(6):
        provider.reply(json=reply_body(f"r{i}"), delay=0.3)
    client = client_for(provider.url)

    async def burst():
        loop = asyncio.get_running_loop()
        alone = client.async_chat_completions(REQUEST)
        lone = watched(loop)
        replies = [await alone]
        calls = [client.async_chat_completions(REQUEST) for _ in range(5)]
        busy = watched(loop)
        replies += await asyncio.gather(*calls)
        return lone, busy, watched(loop), replies

    lone, busy, after, replies = in_thread(lambda: asyncio.run(burst()), 30, "whole calls")
    assert (lone, busy, after) == (1, 2, 0)
    assert sorted(json.loads(r)["choices"][0]["message"]["content"] for r in replies) == [f"r{i}" for i in range(6)]

    for i in range(4):
        provider.reply(json=reply_body(f"b{i}"), delay=0.2)
    for i in range(80):
        provider.reply(json=reply_body(f"n{i}"))

    async def after_a_burst():
        loop = asyncio.get_running_loop()
        await asyncio.gather(*[client.async_chat_completions(REQUEST) for _ in range(4)])
        seen = []
        for _ in range(80):
            call = client.async_chat_completions(REQUEST)
            seen.append(watched(loop))
            await call
        return seen

    seen = in_thread(lambda: asyncio.run(after_a_burst()), 30, "lone calls after a burst")
    assert seen[0] == 0 and seen[-1] == 1, seen


def test_calls_on_their_loop_over_a_new_connection_each(provider):
    # Every reply ends its connection ("Connection: close"), so each call's socket may take the
    # number of the one before: whole calls and opens, one at a time, each waited on by the loop.
    close = {"Connection": "close"}
    for i in range(8):
        provider.reply(json=reply_body(f"r{i}"), headers=close, delay=0.05)
        provider.stream([sse(upstream_chunk(f"s{i}")), DONE], headers=close, delay=0.05)
    client = client_for(provider.url)
    watched = _sorvane._loop_watched_runs

    async def main():
        loop = asyncio.get_running_loop()
        seen = []
        for _ in range(8):
            call = client.async_chat_completions(REQUEST)
            waited = watched(loop)
            reply = json.loads(await call)["choices"][0]["message"]["content"]
            stream = client.async_chat_completions_stream(REQUEST)
            waited += watched(loop)
            stream = await stream
            seen.append((waited, reply, chunk_content(await stream.async_next()), await stream.async_next()))
        return seen, watched(loop)

    seen, after = in_thread(lambda: asyncio.run(main()), 30, "calls over new connections")
    assert seen == [(2, f"r{i}", f"s{i}", None) for i in range(8)]
    assert after == 0
    assert provider.connections == 16


def test_every_way_a_whole_call_on_its_loop_ends_gives_its_room_back(provider, capfd):
    # Answered, failed, refused before anything is sent, cancelled, and with the loop closed.
    watched = _sorvane._loop_watched_runs
    provider.reply(json=reply_body("r"), delay=0.2)
    provider.reply(status=500, json={"error": {"message": "boom"}}, delay=0.2)
    silent = OneShotUpstream()  # takes the request and never answers
    try:
        client = client_for(provider.url)
        client_silent = client_for(silent.url)

        async def main():
            loop = asyncio.get_running_loop()
            counts = []
            for request in (REQUEST, REQUEST, '{"model": "openai/gpt-4o"}'):
                call = client.async_chat_completions(request)
                try:
                    await call
                except _sorvane.SorvaneNativeError:
                    pass
                counts.append(watched(loop))
            waiting = client_silent.async_chat_completions(REQUEST)
            assert await loop.run_in_executor(None, silent.requested.wait, 10)
            counts.append(watched(loop))
            waiting.cancel()
            await asyncio.sleep(0)
            counts.append(watched(loop))
            return counts

        assert in_thread(lambda: asyncio.run(main()), 30, "whole calls") == [0, 0, 0, 1, 0]
        assert silent.closed.wait(10)
    finally:
        silent.close()

    assert_a_closed_loop_gives_the_room_back(lambda client: client.async_chat_completions(REQUEST))
    assert capfd.readouterr().err == ""


def test_a_blocking_call_on_the_loop_thread_while_an_awaitable_open_waits(provider, second_upstream):
    # The stream's head arrives while the loop's thread is held by a blocking call of its own.
    provider.stream([sse(upstream_chunk("c0")), DONE], delay=0.2)
    second_upstream.reply(json=reply_body("whole"), delay=0.5)
    client = build_client({"openai": ("test-key", provider.url), "deepseek": ("other-key", second_upstream.url)})

    async def main():
        loop = asyncio.get_running_loop()
        opening = client.async_chat_completions_stream(REQUEST)
        assert _sorvane._loop_watched_runs(loop) == 1
        whole = client.chat_completions(chat_request("deepseek/deepseek-flash"))
        # The loop's thread handed the open over to the runtime before it blocked.
        assert _sorvane._loop_watched_runs(loop) == 0
        stream = await opening
        return whole, await stream.async_next(), await stream.async_next()

    whole, first, end = in_thread(lambda: asyncio.run(main()), 30, "a blocking call beside an awaitable open")
    assert json.loads(whole)["choices"][0]["message"]["content"] == "whole"
    assert chunk_content(first) == "c0"
    assert end is None


def test_a_loop_closed_while_an_open_waits_leaves_no_work_behind(capfd):
    # The loop lets go of what it watched for the open: the work goes on on the runtime, opens the
    # stream when the answer comes, and the stream, which no future can take, is closed unread;
    # nothing is reported.
    upstream = OneShotUpstream(sse(upstream_chunk("c0")), delay=0.5)
    try:
        client = client_for(upstream.url)
        loop = asyncio.new_event_loop()

        async def start():
            return client.async_chat_completions_stream(REQUEST)

        future = loop.run_until_complete(start())
        assert upstream.requested.wait(10)
        loop.close()
        assert upstream.closed.wait(10)
        assert not future.done()
        time.sleep(1.5)  # the bridge finds the loop closed and drops the outcome quietly
        assert capfd.readouterr().err == ""
    finally:
        upstream.close()


def test_a_blocking_step_on_the_loop_thread_while_an_awaitable_step_waits(provider):
    stream_reply(provider, 4, gap=0.3)
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        first = stream.next()  # the chunk that opened the stream
        pending = stream.async_next()  # waits for upstream data, holding the stream's lock
        blocking = stream.next()  # waits for that step on the loop's own thread
        return first, await pending, blocking, await stream.async_next(), stream.next()

    first, pending, blocking, fourth, end = in_thread(lambda: asyncio.run(main()), 30, "steps on the loop's thread")
    assert chunk_content(first) == "c0"
    assert {chunk_content(pending), chunk_content(blocking)} == {"c1", "c2"}
    assert chunk_content(fourth) == "c3"
    assert end is None


def test_many_awaitable_steps_on_one_stream_take_distinct_chunks(provider):
    n = 20
    stream_reply(provider, n, gap=0.01)
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        return await asyncio.gather(*[stream.async_next() for _ in range(n + 3)])

    items = in_thread(lambda: asyncio.run(main()), 30, "concurrent awaitable steps on one stream")
    assert items.count(None) == 3
    assert sorted(chunk_content(i) for i in items if i is not None) == sorted(f"c{i}" for i in range(n))


def test_a_pending_step_outlives_the_stream_object(provider):
    stream_reply(provider, 2, gap=0.3)
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        assert chunk_content(await stream.async_next()) == "c0"
        pending = stream.async_next()
        del stream
        return await pending

    assert chunk_content(asyncio.run(main())) == "c1"


def test_stream_errors_are_the_same_in_both_forms(provider):
    client = client_for(provider.url)
    provider.reply(status=401, json={"error": {"message": "bad key"}})
    with pytest.raises(_sorvane.SorvaneNativeError) as blocking:
        client.chat_completions_stream(REQUEST)
    provider.reply(status=401, json={"error": {"message": "bad key"}})

    async def main():
        await client.async_chat_completions_stream(REQUEST)

    with pytest.raises(_sorvane.SorvaneNativeError) as awaited:
        asyncio.run(main())
    assert len(blocking.value.args) == 1
    assert awaited.value.args == blocking.value.args
    assert json.loads(blocking.value.args[0])["status"] == 401


def test_timeouts_around_async_next_lose_no_chunk(provider):
    # A retry loop around wait_for: each timeout cancels a step, which may already have taken its
    # chunk (while it waited to be set on its future); that chunk is the next step's result.
    n = 2000
    pieces = []
    for i in range(n):
        pieces.append(sse(upstream_chunk(f"c{i}")))
        if i % 50 == 49:
            pieces += [b""] * 20  # a pause of 20 gaps: steps wait for data there, whatever the machine's pace
    provider.stream(pieces + [DONE], gap=0.0005)
    client = client_for(provider.url)
    rng = random.Random(2026)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        got, timeouts = [], 0
        while True:
            try:
                item = await asyncio.wait_for(stream.async_next(), rng.choice([0.0001, 0.0002, 0.0005, 0.001, 0.002]))
            except asyncio.TimeoutError:
                timeouts += 1
                continue
            if item is None:
                return got, timeouts
            got.append(chunk_content(item))

    got, timeouts = in_thread(lambda: asyncio.run(main()), 120, "reading the stream through wait_for")
    assert timeouts > 0
    assert got == [f"c{i}" for i in range(n)]


# ---- many streams, cancellation, exit, several threads and loops ----

def test_a_buffered_chunk_is_a_done_future(provider):
    stream_reply(provider, 3)
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        first = stream.async_next()  # the chunk that opened the stream: nothing to wait for
        assert first.done()
        taken = [await first]
        while (item := await stream.async_next()) is not None:
            taken.append(item)
        late = stream.async_next()  # the stream has ended: nothing to wait for either
        assert late.done() and late.result() is None
        return taken

    assert [chunk_content(c) for c in asyncio.run(main())] == ["c0", "c1", "c2"]


def test_many_concurrent_streams_on_one_client_with_a_slow_server(provider):
    n, chunks = 40, 4
    for _ in range(2 * n):
        stream_reply(provider, chunks, gap=0.05)
    client = client_for(provider.url)
    expected = [f"c{i}" for i in range(chunks)]

    async def read_all(stream):
        out = []
        while (item := await stream.async_next()) is not None:
            out.append(chunk_content(item))
        return out

    async def main():
        streams = await asyncio.gather(*[client.async_chat_completions_stream(REQUEST) for _ in range(n)])
        return await asyncio.gather(*[read_all(s) for s in streams])

    assert asyncio.run(main()) == [expected] * n

    results = {}

    def blocking(k):
        stream = client.chat_completions_stream(REQUEST)
        out = []
        while (item := stream.next()) is not None:
            out.append(chunk_content(item))
        results[k] = out

    threads = [threading.Thread(target=blocking, args=(k,), daemon=True) for k in range(n)]
    for t in threads:
        t.start()
    joined(threads)
    assert results == {k: expected for k in range(n)}


def test_cancelling_while_the_body_arrives_closes_the_connection(capfd):
    # The head and part of the body have arrived; the rest never comes.
    upstream = OneShotUpstream(b'{"id":"chatcmpl-1","object":')
    try:
        client = client_for(upstream.url)

        async def main():
            future = client.async_chat_completions(REQUEST)
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.sent.wait, 10)
            await asyncio.sleep(0.05)
            assert not future.done()
            future.cancel()
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.closed.wait, 10)
            return future

        assert asyncio.run(main()).cancelled()
        assert capfd.readouterr().err == ""
    finally:
        upstream.close()


def test_cancelling_a_waiting_step_keeps_the_stream(capfd):
    upstream = OneShotUpstream(sse(upstream_chunk("c0")))
    try:
        client = client_for(upstream.url)

        async def main():
            stream = await client.async_chat_completions_stream(REQUEST)
            assert chunk_content(await stream.async_next()) == "c0"
            waiting = stream.async_next()  # nothing more comes
            await asyncio.sleep(0.05)
            waiting.cancel()
            await asyncio.sleep(0.05)
            # The step is abandoned; the stream and its connection are not.
            assert not await asyncio.get_running_loop().run_in_executor(None, upstream.closed.wait, 0.3)
            again = stream.async_next()
            await asyncio.sleep(0.05)
            assert not again.done()
            again.cancel()
            del stream  # the last reference closes it
            assert await asyncio.get_running_loop().run_in_executor(None, upstream.closed.wait, 10)

        asyncio.run(main())
        assert capfd.readouterr().err == ""
    finally:
        upstream.close()


def test_a_step_abandoned_while_others_wait_for_the_lock(provider):
    stream_reply(provider, 4, gap=0.3)
    client = client_for(provider.url)

    async def main():
        stream = await client.async_chat_completions_stream(REQUEST)
        first = await stream.async_next()  # the opening chunk
        holder = stream.async_next()  # holds the lock, waiting for c1
        queued_a = stream.async_next()  # waits for the lock
        queued_b = stream.async_next()
        queued_c = stream.async_next()
        await asyncio.sleep(0.05)
        queued_a.cancel()  # leaves the queue
        holder.cancel()  # abandons its wait and hands the lock on
        rest = [await queued_b, await queued_c, await stream.async_next()]
        return first, holder, queued_a, rest

    first, holder, queued_a, rest = in_thread(lambda: asyncio.run(main()), 30, "steps queued for the stream's lock")
    assert holder.cancelled() and queued_a.cancelled()
    # Nothing was read by the abandoned steps: the queue keeps its order and loses no chunk.
    assert [chunk_content(first)] + [chunk_content(c) for c in rest] == ["c0", "c1", "c2", "c3"]


def test_interpreter_exit_with_requests_and_streams_in_flight_is_clean(provider):
    def answer(request):
        # A stream sends its first chunk, then (almost) nothing; a whole request gets no answer.
        if request.json().get("stream"):
            return Reply(headers=[("Content-Type", "text/event-stream")],
                         pieces=[sse(upstream_chunk(f"c{i}")) for i in range(3)] + [DONE], gap=20.0)
        return Reply(hang=True)

    for _ in range(16):
        provider.respond(answer)
    script = textwrap.dedent(f"""
        import asyncio, json, threading, time
        import _sorvane

        client = _sorvane.Client({json.dumps(client_config({"openai": ("k", provider.url)}))!r})
        request = {REQUEST!r}
        for _ in range(4):  # blocked in a request that never ends
            threading.Thread(target=client.chat_completions, args=(request,), daemon=True).start()

        async def main():
            pending = [client.async_chat_completions(request) for _ in range(4)]
            streams = [await client.async_chat_completions_stream(request) for _ in range(2)]
            steps = [await s.async_next() for s in streams]  # the opening chunks
            steps = [s.async_next() for s in streams]  # waiting for the next ones
            blocked = client.chat_completions_stream(request)
            blocked.next()
            threading.Thread(target=blocked.next, daemon=True).start()  # waiting in a blocking step
            await asyncio.sleep(0.3)
            return pending, streams, steps

        loop = asyncio.new_event_loop()
        kept = loop.run_until_complete(main())
        print("in flight", flush=True)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_sorvane.__file__)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout == b"in flight\n"
    assert proc.stderr == b""


def test_one_client_and_its_streams_from_several_threads_and_loops(provider):
    loops, per_loop = 4, 10
    for i in range(loops * per_loop * 2):
        provider.reply(json=reply_body(f"r{i}"))
    client = client_for(provider.url)
    replies = []
    lock = threading.Lock()

    def thread_with_its_loop():
        async def main():
            got = await asyncio.gather(*[client.async_chat_completions(REQUEST) for _ in range(per_loop)])
            got += [client.chat_completions(REQUEST) for _ in range(per_loop)]  # blocking, on the loop's thread
            return got

        got = asyncio.run(main())
        with lock:
            replies.extend(content_of(r) for r in got)

    threads = [threading.Thread(target=thread_with_its_loop, daemon=True) for _ in range(loops)]
    for t in threads:
        t.start()
    joined(threads)
    assert sorted(replies) == sorted(f"r{i}" for i in range(loops * per_loop * 2))

    # One stream opened on one loop, then stepped from another loop on another thread and from a
    # plain thread, in turns.
    stream_reply(provider, 6, gap=0.02)
    async def open_stream():
        return await client.async_chat_completions_stream(REQUEST)

    stream = asyncio.run(open_stream())
    taken = []

    def step_on_new_loop():
        async def step():
            return await stream.async_next()

        taken.append(asyncio.run(step()))

    for k in range(7):
        worker = threading.Thread(target=step_on_new_loop if k % 2 == 0 else lambda: taken.append(stream.next()),
                                  daemon=True)
        worker.start()
        joined([worker])
    assert [chunk_content(c) for c in taken[:6]] == [f"c{i}" for i in range(6)]
    assert taken[6] is None
