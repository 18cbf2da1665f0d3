"""The HTTP client's resources: connections as a bounded resource (a client in a process that may
hold 1,024 descriptors runs 3,000 concurrent requests to a provider that takes a second per reply:
they wait for a connection rather than fail; the connections its last requests used are kept, within
the budget, and serve the next burst); one
descriptor budget for the whole process, shared by every client and counting idle connections and
the wake-up descriptors of calling threads and event loops (several clients, many threads, threads
and awaitables together, whole requests then streams under a small limit: all succeed); descriptor
exhaustion named, never an abort or a panic; a request on a kept connection the provider has just
closed sent once more; a stream never on a whole exchange's connection; and the HTTP library itself
(a libcurl that cannot be loaded is an internal error, when the client is built or when a request
first needs it). Each client runs in a child process; the provider runs in a process of its own."""

import json
import os
import shutil
import subprocess
import textwrap

import pytest

from child import check_output, run_python
from conftest import build_client, chat_request, client_config
from fake_provider import DONE, ProviderProcess, closed_port, sse

ROSTER = """providers:
  slow:
    base_url: http://127.0.0.1:9/v1
    models:
      slow/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
          - {api: openai_compat_chat_completions_stream}
  other:
    base_url: http://127.0.0.1:9/v1
    models:
      other/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
  google:
    base_url: http://127.0.0.1:9/v1
    auth: oauth
    models:
      google/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
"""

REPLY = {
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"}, "finish_reason": "stop"}],
}

pytestmark = pytest.mark.usefixtures("clean_env")

# What the children share: the descriptor limit (LIMIT) set first; the client's configuration
# (CONFIG); the shared `chat_request` builder; `sockets_to(port)` counts the child's own TCP
# sockets connected to that port; `tally(results)` sums up outcomes (replies, and each failure's
# text: the record's message, or the repr of any other exception, a panic among them);
# `outcome(call)` is "ok", or the text of its failure; `hold_every_descriptor()` opens descriptors
# until none is left and returns them; `calls_on_threads(client, count)` starts threads that each
# make a blocking call once released; `read_stream(client)` opens a stream awaitably and reads it
# to its end.
PRELUDE = """
    import asyncio, json, os, resource, sys
    import _sorvane
    from conftest import chat_request
    from fake_provider import provider_stats, sockets_to

    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    config = json.loads(CONFIG)

    def tally(results):
        failures = {}
        for r in results:
            if isinstance(r, BaseException):
                text = json.loads(r.args[0])["error"]["message"] if isinstance(r, _sorvane.SorvaneNativeError) else repr(r)
                failures[text] = failures.get(text, 0) + 1
        return {"ok": sum(1 for r in results if not isinstance(r, BaseException)), "failures": failures}

    def outcome(call):
        try:
            call()
            return "ok"
        except BaseException as e:
            return next(iter(tally([e])["failures"]))

    def hold_every_descriptor():
        held = []
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            return held

    def calls_on_threads(client, count):
        # `count` threads, each making one blocking request once released (all at once): their
        # results (a reply, or what was raised), the release and the join.
        import threading
        results = [None] * count
        gate = threading.Barrier(count + 1)

        def call(i):
            gate.wait()
            try:
                results[i] = client.chat_completions(chat_request("slow/m"))
            except BaseException as e:  # a panic included
                results[i] = e

        threads = [threading.Thread(target=call, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()

        def join():
            for t in threads:
                t.join()

        return results, gate.wait, join

    async def read_stream(client):
        stream = await client.async_chat_completions_stream(chat_request("slow/m"))
        chunks = 0
        while await stream.async_next() is not None:
            chunks += 1
        return chunks
"""


def run_child(body, limit, config, timeout=180):
    """Runs the prelude and `body` in a child whose descriptor limit is `limit`; the JSON it printed last."""
    script = (f"LIMIT = {limit}\nCONFIG = {json.dumps(json.dumps(config))}\n" + textwrap.dedent(PRELUDE)
              + textwrap.dedent(body))
    return json.loads(check_output(run_python(script, timeout=timeout)).strip().splitlines()[-1])


def config_for(roster_file, slow_url, other_url="http://127.0.0.1:9", timeout_secs=60):
    return client_config({"slow": ("sk-slow", slow_url + "/v1"), "other": ("sk-other", other_url + "/v1"),
                          "google": (None, slow_url + "/v1")}, specs_path=roster_file, timeout_secs=timeout_secs)


def test_thousands_of_concurrent_requests_wait_for_a_connection_under_a_descriptor_limit(roster_file):
    with ProviderProcess(REPLY, delay=1.0) as provider:
        outcome = run_child("""
            async def main():
                calls = [client.async_chat_completions(chat_request("slow/m")) for _ in range(3000)]
                return await asyncio.gather(*calls, return_exceptions=True)

            async def burst(count):
                return await asyncio.gather(*(client.async_chat_completions(chat_request("slow/m"))
                                              for _ in range(count)))

            client = _sorvane.Client(json.dumps(config))
            results = asyncio.run(main())
            failures = [r.args[0] if isinstance(r, _sorvane.SorvaneNativeError) else repr(r)
                        for r in results if isinstance(r, BaseException)]
            kept = sockets_to(PORT)
            before = provider_stats(PORT)
            # A burst of half as many requests as connections were kept finds one idle for each.
            asyncio.run(burst(kept // 2))
            after = provider_stats(PORT)
            print(json.dumps({"replies": sum(1 for r in results if isinstance(r, str)), "failures": failures[:3],
                              "failed": len(failures), "requests": before["requests"], "kept": kept,
                              "peak": after["peak_connections"],
                              # each look at the provider's stats opens one connection of its own
                              "opened_by_next_burst": after["connections"] - before["connections"] - 1}))
        """.replace("PORT", str(provider.port)), 1024, config_for(roster_file, provider.url))
    assert outcome["failures"] == [] and outcome["failed"] == 0
    assert outcome["replies"] == 3000
    assert outcome["requests"] == 3000 + 1  # and the stats request
    # Never more connections than three quarters of the limit; those the last requests used are kept
    # (within that budget) and serve the next burst.
    assert outcome["peak"] <= 768
    assert 0 < outcome["kept"] <= 768
    assert outcome["opened_by_next_burst"] == 0


def test_running_out_of_descriptors_is_named(roster_file):
    with ProviderProcess(REPLY) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))
            client.chat_completions(chat_request("slow/m"))  # the runtime, libcurl and this thread's pool are set up

            def error_of(model):
                try:
                    client.chat_completions(chat_request(model))
                except _sorvane.SorvaneNativeError as e:
                    return json.loads(e.args[0])
                return None

            refused = error_of("other/m")  # nothing listens there
            held = hold_every_descriptor()
            exhausted = error_of("other/m")  # a new connection is needed: no descriptor for it
            for fd in held:
                os.close(fd)
            print(json.dumps({"held": len(held), "refused": refused, "exhausted": exhausted,
                              "after": error_of("other/m")}))
        """, 256, config_for(roster_file, provider.url, f"http://127.0.0.1:{closed_port()}"))
    assert outcome["held"] > 0
    url = outcome["refused"]["error"]["message"].partition("(")[2].partition(")")[0]
    for when in ("refused", "after"):
        assert outcome[when]["error"]["message"] == f"network error talking to other: error sending request for url ({url})"
    assert outcome["exhausted"]["class"] == "api_connection"
    assert outcome["exhausted"]["error"]["message"] == (
        f"network error talking to other: error sending request for url ({url}): too many open files")


# The undefined-behaviour sanitizer checks an object's dynamic type by reading its memory through a
# pipe: in a process with no descriptor left it cannot, and reports each type it could not check as
# a fault. The runs that keep the process out of descriptors across many calls are left to the
# ordinary build.
out_of_descriptors_for_long = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's dynamic type check needs descriptors of its own (it reads memory through a pipe)")


# What a request that found no descriptor fails with.
def exhausted(url, provider="slow"):
    return f"network error talking to {provider}: error sending request for url ({url}/v1/chat/completions): too many open files"


@out_of_descriptors_for_long
def test_running_out_of_descriptors_never_aborts_nor_panics(roster_file):
    # With no descriptor left, after a first request: awaitables on each loop of the runtime (one
    # that never waited on a socket before included), a stream, a new thread's first blocking call
    # (no wake-up descriptor for it) and a new event loop's first call (none for its bridge) each
    # get their reply (on a kept connection) or the named network error; none aborts the process
    # or raises a panic, and once descriptors are free again every call succeeds.
    with ProviderProcess(REPLY, streams=True) as provider:
        outcome = run_child("""
            import threading
            client = _sorvane.Client(json.dumps(config))
            loop = asyncio.new_event_loop()

            async def whole():
                return await client.async_chat_completions(chat_request("slow/m"))

            def on(some_loop, work):
                return outcome(lambda: some_loop.run_until_complete(work()))

            def blocking_on_a_new_thread():
                out = []
                thread = threading.Thread(
                    target=lambda: out.append(outcome(lambda: client.chat_completions(chat_request("slow/m")))))
                thread.start()
                thread.join()
                return out[0]

            first = on(loop, whole)
            spare_loop = asyncio.new_event_loop()
            held = hold_every_descriptor()
            for fd in held[:3]:  # room for one more event loop of asyncio's own
                os.close(fd)
            held = held[3:]
            new_loop = asyncio.new_event_loop()
            during = [on(loop, whole) for _ in range(8)] + [on(loop, lambda: read_stream(client))]
            during.append(blocking_on_a_new_thread())
            during.append(on(new_loop, whole))
            for fd in held:
                os.close(fd)
            after = [on(loop, whole) for _ in range(8)] + [on(loop, lambda: read_stream(client))]
            after += [blocking_on_a_new_thread(), on(new_loop, whole), on(spare_loop, whole)]
            print(json.dumps({"first": first, "held": len(held), "during": during, "after": after}))
        """, 256, config_for(roster_file, provider.url))
    assert outcome["first"] == "ok" and outcome["held"] > 0
    named = exhausted(provider.url)
    assert set(outcome["during"]) <= {"ok", named}, outcome["during"]
    assert named in outcome["during"]
    assert outcome["after"] == ["ok"] * len(outcome["after"])


@out_of_descriptors_for_long
def test_a_first_call_made_with_no_descriptor_left_is_refused_by_name(roster_file):
    # Nothing of the library exists yet (its runtime, libcurl, a loop's reactor, a thread's or an
    # event loop's wake-up descriptor) when the process has no descriptor left: the first calls,
    # blocking and awaitable, get the named network error, and the next ones, once descriptors are
    # free, their replies.
    with ProviderProcess(REPLY) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))
            loop = asyncio.new_event_loop()

            async def whole():
                return await client.async_chat_completions(chat_request("slow/m"))

            held = hold_every_descriptor()
            during = [outcome(lambda: client.chat_completions(chat_request("slow/m"))),
                      outcome(lambda: loop.run_until_complete(whole()))]
            for fd in held:
                os.close(fd)
            after = [outcome(lambda: client.chat_completions(chat_request("slow/m"))),
                     outcome(lambda: loop.run_until_complete(whole()))]
            print(json.dumps({"during": during, "after": after}))
        """, 256, config_for(roster_file, provider.url))
    assert outcome == {"during": [exhausted(provider.url)] * 2, "after": ["ok", "ok"]}


# --- one descriptor budget for the process --------------------------------------------------------


def test_several_clients_share_one_descriptor_budget(roster_file):
    # Three clients with a thousand requests each at once, where the process may hold 1,024
    # descriptors: each alone would fit its own share; together they take turns for connections.
    with ProviderProcess(REPLY, delay=0.5) as provider:
        outcome = run_child("""
            clients = [_sorvane.Client(json.dumps(config)) for _ in range(3)]

            async def main():
                return await asyncio.gather(*[c.async_chat_completions(chat_request("slow/m"))
                                              for c in clients for _ in range(1000)], return_exceptions=True)

            print(json.dumps(tally(asyncio.run(main()))))
        """, 1024, config_for(roster_file, provider.url))
        stats = provider.stats()
    assert outcome == {"ok": 3000, "failures": {}}
    assert stats["peak_connections"] <= 768


def test_more_threads_than_descriptors_each_making_a_blocking_call(roster_file):
    # 1,500 threads at once, each waiting for its own call, where the process may hold 1,024
    # descriptors: a thread the budget leaves no wake-up descriptor waits without one.
    with ProviderProcess(REPLY, delay=0.5) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))
            results, release, join = calls_on_threads(client, 1500)
            release()
            join()
            print(json.dumps(tally(results)))
        """, 1024, config_for(roster_file, provider.url))
        stats = provider.stats()
    assert outcome == {"ok": 1500, "failures": {}}
    assert stats["peak_connections"] <= 768


def test_blocking_threads_and_awaitables_together_share_the_budget(roster_file):
    # 400 threads with a blocking call each, and 2,000 awaitables (whole requests and streams) on
    # an event loop, at once, where the process may hold 1,024 descriptors.
    with ProviderProcess(REPLY, delay=0.5, streams=True) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))
            blocking, release, join = calls_on_threads(client, 400)
            release()  # the threads call as the awaitables start

            async def main():
                calls = [read_stream(client) if i % 2 else client.async_chat_completions(chat_request("slow/m"))
                         for i in range(2000)]
                return await asyncio.gather(*calls, return_exceptions=True)

            awaited = asyncio.run(main())
            join()
            print(json.dumps({"blocking": tally(blocking), "awaited": tally(awaited)}))
        """, 1024, config_for(roster_file, provider.url))
        stats = provider.stats()
    assert outcome == {"blocking": {"ok": 400, "failures": {}}, "awaited": {"ok": 2000, "failures": {}}}
    assert stats["peak_connections"] <= 768


@pytest.mark.parametrize("kind", ["awaitable", "blocking"])
def test_whole_requests_then_streams_under_a_small_descriptor_limit(roster_file, kind):
    # At a limit of 64 descriptors, 200 whole requests leave idle connections behind; 100 streams
    # after them need connections of their own: the idle ones give way, and every stream gets one
    # in turn.
    with ProviderProcess(REPLY, delay=0.2, streams=True) as provider:
        outcome = run_child("""
            import concurrent.futures
            client = _sorvane.Client(json.dumps(config))

            def read_blocking():
                stream = client.chat_completions_stream(chat_request("slow/m"))
                chunks = 0
                while stream.next() is not None:
                    chunks += 1
                return chunks

            def all_of(calls):
                out = []
                for call in calls:
                    try:
                        out.append(call.result())
                    except BaseException as e:
                        out.append(e)
                return out

            if KIND == "awaitable":
                async def main():
                    whole = await asyncio.gather(*[client.async_chat_completions(chat_request("slow/m"))
                                                   for _ in range(200)], return_exceptions=True)
                    streams = await asyncio.gather(*[read_stream(client) for _ in range(100)], return_exceptions=True)
                    return whole, streams

                whole, streams = asyncio.run(main())
            else:
                with concurrent.futures.ThreadPoolExecutor(100) as pool:
                    whole = all_of([pool.submit(client.chat_completions, chat_request("slow/m")) for _ in range(200)])
                    streams = all_of([pool.submit(read_blocking) for _ in range(100)])
            print(json.dumps({"whole": tally(whole), "streams": tally(streams), "chunks": sorted(set(
                s for s in streams if isinstance(s, int)))}))
        """.replace("KIND", repr(kind)), 64, config_for(roster_file, provider.url))
    assert outcome == {"whole": {"ok": 200, "failures": {}}, "streams": {"ok": 100, "failures": {}}, "chunks": [1]}


# --- kept-alive connections the provider closes ---------------------------------------------------


@pytest.mark.parametrize("close_after", [0.002, 0.0])
def test_requests_on_connections_the_provider_closes_after_each_reply_all_succeed(roster_file, close_after):
    # The provider closes each connection (at once, or 2 ms) after its reply, without saying so:
    # a request that meets such a connection before its reply began goes out once more on a new
    # one. Whole requests and streams alike.
    with ProviderProcess(REPLY, streams=True, close_after=close_after) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))

            def each(call, count):
                out = []
                for _ in range(count):
                    try:
                        out.append(call())
                    except BaseException as e:
                        out.append(e)
                return tally(out)

            def read_blocking():
                stream = client.chat_completions_stream(chat_request("slow/m"))
                while stream.next() is not None:
                    pass
                return "read"

            print(json.dumps({"whole": each(lambda: client.chat_completions(chat_request("slow/m")), 1000),
                              "streams": each(read_blocking, 300)}))
        """, 1024, config_for(roster_file, provider.url))
    assert outcome == {"whole": {"ok": 1000, "failures": {}}, "streams": {"ok": 300, "failures": {}}}


def test_a_burst_against_a_provider_that_closes_after_each_reply_all_succeed(roster_file):
    with ProviderProcess(REPLY, close_after=0.0) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))

            async def main():
                return await asyncio.gather(*[client.async_chat_completions(chat_request("slow/m"))
                                              for _ in range(3000)], return_exceptions=True)

            print(json.dumps(tally(asyncio.run(main()))))
        """, 1024, config_for(roster_file, provider.url))
    assert outcome == {"ok": 3000, "failures": {}}


def test_a_stream_never_goes_out_on_a_whole_exchanges_connection(provider):
    # Streams keep connections apart from whole exchanges: a stream sent right after a whole request,
    # from the same thread, opens a connection of its own, and the next whole request reuses the
    # first one.
    chunk = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m",
             "choices": [{"index": 0, "delta": {"content": "hi"}, "finish_reason": "stop"}]}
    provider.reply(json=REPLY).stream([sse(chunk), DONE]).reply(json=REPLY)
    client = build_client({"openai": ("sk-conn", provider.url + "/v1")})
    client.chat_completions(chat_request("openai/gpt-4.1"))
    stream = client.chat_completions_stream(chat_request("openai/gpt-4.1"))
    while stream.next() is not None:
        pass
    client.chat_completions(chat_request("openai/gpt-4.1"))
    first, streamed, last = [r.peer for r in provider.requests]
    assert streamed != first
    assert last == first


# --- the HTTP library ---------------------------------------------------------------------------


def system_library(soname):
    """The file the loader's cache gives for `soname`, or None."""
    found = [p for p in (shutil.which("ldconfig"), "/sbin/ldconfig", "/usr/sbin/ldconfig") if p and os.path.exists(p)]
    if not found:
        return None
    listing = subprocess.run([found[0], "-p"], capture_output=True, text=True, timeout=30).stdout
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] == soname and os.path.exists(path):
            return os.path.realpath(path)
    return None


# Builds a client and makes a request; prints what each did (the record of a failure, else "ok").
LIBRARY_CHILD = """
    import ctypes, json, sys
    import _sorvane

    def outcome(call):
        try:
            call()
            return "ok"
        except _sorvane.SorvaneNativeError as e:
            return json.loads(e.args[0])

    try:
        ctypes.CDLL("libcurl.so.4")
        loader = "loaded"
    except OSError as e:
        loader = str(e)
    clients = []
    built = outcome(lambda: clients.append(_sorvane.Client(CONFIG)))
    sent = outcome(lambda: clients[0].chat_completions(REQUEST)) if clients else None
    print(json.dumps({"loader": loader, "built": built, "sent": sent}))
"""


def library_child(config, wrap=None, model="slow/m"):
    request = chat_request(model)
    script = f"CONFIG = {json.dumps(json.dumps(config))}\nREQUEST = {json.dumps(request)}\n" + textwrap.dedent(LIBRARY_CHILD)
    if wrap is None:
        return json.loads(check_output(run_python(script)).strip().splitlines()[-1])
    # The child runs inside `wrap` (a command line given the interpreter and the script last).
    outer = f"""
        import subprocess, sys
        done = subprocess.run({wrap!r} + [sys.executable, "-c", {script!r}], capture_output=True, text=True)
        sys.stderr.write(done.stderr)
        print(done.stdout.strip().splitlines()[-1] if done.returncode == 0 and done.stdout.strip() else "")
        sys.exit(done.returncode)
    """
    return json.loads(check_output(run_python(outer)).strip().splitlines()[-1])


def test_a_client_whose_libcurl_cannot_be_found_is_not_built(roster_file, provider):
    library = system_library("libcurl.so.4")
    if library is None or shutil.which("unshare") is None:
        pytest.skip("no libcurl in the loader's cache, or no unshare")
    # A mount namespace of the child's own, in which the library's file is an empty device.
    hide = ["unshare", "-rm", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', library]
    if subprocess.run(hide + ["true"], capture_output=True, timeout=30).returncode != 0:
        pytest.skip("no user and mount namespaces here")
    outcome = library_child(config_for(roster_file, provider.url), wrap=hide)
    reason = outcome["loader"]  # the loader's own words, as ctypes reports them
    assert reason != "loaded"
    assert outcome["sent"] is None
    assert outcome["built"]["class"] == "internal_server" and outcome["built"]["status"] == 500
    message = outcome["built"]["error"]["message"]
    assert message == f"internal error: the HTTP client cannot be built: libcurl (libcurl.so.4) cannot be loaded: {reason}"
    assert "libcurl.so.4" in reason
    assert provider.requests == []


@pytest.mark.parametrize("model", ["slow/m", "google/m"])  # an API key; an OAuth token to fetch first
def test_a_libcurl_that_fails_to_load_when_first_needed_fails_the_request(roster_file, provider, tmp_path, monkeypatch,
                                                                          no_google_credentials, model):
    # Something the loader finds under the name, so building the client leaves loading to the first
    # request, but no libcurl: another library that lacks its functions.
    other = system_library("libz.so.1")
    if other is None:
        pytest.skip("no libz in the loader's cache")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "libcurl.so.4").symlink_to(other)
    monkeypatch.setenv("LD_LIBRARY_PATH", f"{tmp_path / 'lib'}:{os.environ.get('LD_LIBRARY_PATH', '')}".rstrip(":"))
    outcome = library_child(config_for(roster_file, provider.url), model=model)
    assert outcome["built"] == "ok"
    assert outcome["sent"]["class"] == "internal_server" and outcome["sent"]["status"] == 500
    assert outcome["sent"]["error"]["message"] == (
        "internal error: libcurl (libcurl.so.4) cannot be loaded: it has no curl_global_init")
    assert provider.requests == []
