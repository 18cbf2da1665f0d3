"""A process that used the module forks (os.fork, multiprocessing's fork start method, a child that
forks again): in the child every kind of call works, blocking and awaitable, whole and streamed, on
the clients it inherited and on new ones, over connections of its own; a stream it inherited in the
middle of its body fails there without touching the parent's connection; the child holds none of
the parent's pooled connections (it closed its copies); the parent goes on as if nothing
happened.

Each scenario runs in a fresh interpreter (child.run_python), whose forked children are bounded in
turn (child.in_forked_child), so a hang fails the test instead of stalling the run. The helpers
below are imported by those scripts."""

import asyncio
import json

from child import check_output, run_python
from conftest import build_client, chat_request
from fake_provider import DONE, MAX_WAIT, Reply, sse

MODEL = "openai/gpt-4.1"
KINDS = ("blocking", "blocking stream", "awaitable", "awaitable stream")


def chunk(text):
    return sse(json.dumps({"id": "chatcmpl-1", "choices": [{"delta": {"content": text}, "finish_reason": None,
                                                           "index": 0}],
                           "created": 1700000000, "model": "m", "object": "chat.completion.chunk"}).encode())


def serve(provider, release=None):
    """Answers each request with the tag its message carries: a whole reply whose content is the tag,
    or a stream of two chunks, the tag and "end". The stream tagged "held" sends its first chunk at
    once and the rest only once `release` (a threading.Event) is set."""

    def answer(request):
        body = request.json()
        tag = body["messages"][0]["content"]
        if not body.get("stream"):
            reply = {"id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
                     "choices": [{"index": 0, "message": {"role": "assistant", "content": tag},
                                  "finish_reason": "stop"}]}
            return Reply(headers=[("Content-Type", "application/json")], body=json.dumps(reply).encode())

        def pieces():
            yield chunk(tag)
            if tag == "held":
                release.wait(MAX_WAIT)
            yield chunk("end")
            yield DONE

        return Reply(headers=[("Content-Type", "text/event-stream")], flood=pieces)

    provider.serve_default(answer)


def make_client(url):
    return build_client({"openai": ("sk-fork", url + "/v1")})


def request(tag):
    """A request to MODEL whose one message is `tag`."""
    return chat_request(MODEL, [{"role": "user", "content": tag}])


def content(reply):
    return json.loads(reply)["choices"][0]["message"]["content"]


def delta(item):
    return json.loads(item)["choices"][0]["delta"].get("content")


def drain(stream):
    out = []
    while (item := stream.next()) is not None:
        out.append(delta(item))
    return out


def every_call(client, label):
    """Each kind of call on `client`, tagged "<label> <kind>": what each returned."""
    out = {}
    tag = f"{label} blocking"
    out[tag] = content(client.chat_completions(request(tag)))
    tag = f"{label} blocking stream"
    out[tag] = drain(client.chat_completions_stream(request(tag)))

    async def awaitables():
        tag = f"{label} awaitable"
        out[tag] = content(await client.async_chat_completions(request(tag)))
        tag = f"{label} awaitable stream"
        stream = await client.async_chat_completions_stream(request(tag))
        items = []
        while (item := await stream.async_next()) is not None:
            items.append(delta(item))
        out[tag] = items

    asyncio.run(asyncio.wait_for(awaitables(), 20))
    return out


def expected(label):
    return {f"{label} {kind}": f"{label} {kind}" if "stream" not in kind else [f"{label} {kind}", "end"]
            for kind in KINDS}


def peers(provider):
    """The tag of each request that arrived, with the client port of its connection."""
    return [[r.json()["messages"][0]["content"], r.peer] for r in provider.requests]


def run_scenario(script, timeout=120.0):
    return json.loads(check_output(run_python(script, timeout=timeout, what="the forking process")).splitlines()[-1])


def ports(seen, *prefixes):
    return {peer for tag, peer in seen if tag.startswith(prefixes)}


def port(seen, tag):
    (found,) = {peer for t, peer in seen if t == tag}
    return found


# What a stream step in the child gets from a stream its parent opened: the ordinary body error.
LOST_BODY = {"class": "api_connection", "status": None, "headers": {},
             "error": {"message": "network error talking to openai: error decoding response body",
                       "type": "api_connection_error", "param": None, "code": "connection_error"}}


def test_a_forked_child_makes_every_call_on_connections_of_its_own():
    result = run_scenario("""
        import json, threading
        import _sorvane
        from child import in_forked_child
        from fake_provider import FakeProvider
        from test_fork import delta, drain, every_call, make_client, peers, request, serve

        with FakeProvider() as p:
            release = threading.Event()
            serve(p, release)
            client = make_client(p.url)
            parent = every_call(client, "parent")
            held = client.chat_completions_stream(request("held"))
            first = delta(held.next())

            def child():
                out = every_call(client, "inherited")
                out.update(every_call(make_client(p.url), "new"))
                try:
                    held.next()
                    out["held"] = "a step without an error"
                except _sorvane.SorvaneNativeError as e:
                    out["held"] = json.loads(e.args[0])
                return out

            child_out = in_forked_child(child)
            release.set()
            held_items = [first] + drain(held)
            after = every_call(client, "after")
            print(json.dumps({"parent": parent, "child": child_out, "held": held_items, "after": after,
                              "peers": peers(p)}))
        """)
    assert result["parent"] == expected("parent")
    assert result["child"] == {**expected("inherited"), **expected("new"), "held": LOST_BODY}
    # The parent's open stream lost nothing to the child, and the parent goes on.
    assert result["held"] == ["held", "end"]
    assert result["after"] == expected("after")

    seen = result["peers"]
    parents = ports(seen, "parent", "held")
    children = ports(seen, "inherited", "new")
    assert children and not children & parents, seen
    # The parent's kept connection outlived the child: its next blocking call went out on it again.
    assert port(seen, "after blocking") == port(seen, "parent blocking"), seen


def test_a_child_that_drops_what_it_inherited_leaves_the_parents_tls_connections_alone(test_ca):
    # Closing a TLS connection sends on it: a child that closed the parent's connections (the kept
    # one with its client, the streaming one with its stream) would end them for the parent too.
    result = run_scenario(f"""
        import gc, json, os, ssl, threading
        from child import in_forked_child
        from fake_provider import FakeProvider
        from test_fork import delta, drain, every_call, make_client, peers, request, serve

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain({test_ca.cert_file!r}, {test_ca.key_file!r})
        tls.set_alpn_protocols(["http/1.1"])
        os.environ["SSL_CERT_FILE"] = {test_ca.ca_file!r}
        with FakeProvider(tls=tls) as p:
            release = threading.Event()
            serve(p, release)
            client = make_client(p.url)
            before = every_call(client, "parent")
            held = client.chat_completions_stream(request("held"))
            first = delta(held.next())

            def child():
                global client, held
                del client, held
                gc.collect()
                return every_call(make_client(p.url), "child")

            child_out = in_forked_child(child)
            release.set()
            held_items = [first] + drain(held)
            after = every_call(client, "after")
            print(json.dumps({{"child": child_out, "held": held_items, "after": after, "peers": peers(p)}}))
        """)
    assert result["child"] == expected("child")
    assert result["held"] == ["held", "end"]
    assert result["after"] == expected("after")
    seen = result["peers"]
    assert not ports(seen, "child") & ports(seen, "parent", "held"), seen
    assert port(seen, "after blocking") == port(seen, "parent blocking"), seen


def test_multiprocessing_workers_forked_from_a_process_that_used_the_module():
    result = run_scenario("""
        import json, multiprocessing
        from fake_provider import FakeProvider
        from test_fork import every_call, make_client, serve

        def work(label):
            out = every_call(client, f"{label} inherited")
            out.update(every_call(make_client(url), f"{label} new"))
            return out

        with FakeProvider() as p:
            serve(p)
            url = p.url
            client = make_client(url)
            parent = every_call(client, "parent")
            with multiprocessing.get_context("fork").Pool(2) as pool:
                done = pool.map_async(work, ["w1", "w2", "w3"]).get(60)
            after = every_call(client, "after")
            print(json.dumps({"parent": parent, "workers": done, "after": after}))
        """)
    assert result["parent"] == expected("parent")
    assert result["workers"] == [{**expected(f"{w} inherited"), **expected(f"{w} new")} for w in ("w1", "w2", "w3")]
    assert result["after"] == expected("after")


def test_a_child_of_a_forked_child():
    result = run_scenario("""
        import json
        from child import in_forked_child
        from fake_provider import FakeProvider
        from test_fork import every_call, make_client, peers, serve

        with FakeProvider() as p:
            serve(p)
            client = make_client(p.url)
            parent = every_call(client, "parent")

            def grandchild():
                out = every_call(client, "grandchild inherited")
                out.update(every_call(make_client(p.url), "grandchild new"))
                return out

            def child():
                out = every_call(client, "child")
                out.update(in_forked_child(grandchild, what="the child's own child"))
                out.update(every_call(client, "child after"))
                return out

            child_out = in_forked_child(child, timeout=60)
            after = every_call(client, "after")
            print(json.dumps({"parent": parent, "child": child_out, "after": after, "peers": peers(p)}))
        """)
    assert result["parent"] == expected("parent")
    assert result["child"] == {**expected("child"), **expected("grandchild inherited"), **expected("grandchild new"),
                               **expected("child after")}
    assert result["after"] == expected("after")
    seen = result["peers"]
    parents, children, grandchildren = (ports(seen, "parent", "after"), ports(seen, "child"),
                                        ports(seen, "grandchild"))
    assert not parents & children and not parents & grandchildren and not children & grandchildren, seen


def test_a_forked_child_closes_its_copies_of_the_parents_connections():
    # After a burst the parent keeps connections to the provider. A child forked then holds none of
    # them: it closed its copies inside fork(), close only (no shutdown), so the parent's stay open
    # and its next request goes out on one of them; and once the parent closes them, the provider
    # sees them closed though the child still lives.
    result = run_scenario("""
        import asyncio, gc, json, os, time
        from fake_provider import FakeProvider, Reply, sockets_to
        from test_fork import content, make_client, request

        reply = {"id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
                 "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}]}
        with FakeProvider() as p:
            p.serve_default(Reply(headers=[("Content-Type", "application/json")], body=json.dumps(reply).encode(),
                                  delay=0.2))
            client = make_client(p.url)

            async def burst():
                return await asyncio.gather(*[client.async_chat_completions(request("burst")) for _ in range(20)])

            asyncio.run(burst())
            burst_ports = {r.peer for r in p.requests}
            kept = sockets_to(p.port)
            go_on, told = os.pipe()
            heard, report = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(told)
                os.close(heard)
                os.write(report, json.dumps(sockets_to(p.port)).encode())
                os.close(report)
                os.read(go_on, 1)  # lives on until the parent is done
                os._exit(0)
            os.close(go_on)
            os.close(report)
            in_child = json.loads(os.read(heard, 100))
            client.chat_completions(request("after"))
            after_port = p.requests[-1].peer
            still_kept = sockets_to(p.port)
            del client
            gc.collect()
            deadline = time.monotonic() + 20
            while p.open_connections and time.monotonic() < deadline:
                time.sleep(0.01)
            open_after_close = p.open_connections
            os.write(told, b"x")
            os.waitpid(pid, 0)
            print(json.dumps({"kept": kept, "in_child": in_child, "still_kept": still_kept,
                              "reused": after_port in burst_ports, "open_after_close": open_after_close}))
        """)
    assert result["kept"] > 0
    assert result["in_child"] == 0
    assert result["still_kept"] == result["kept"] and result["reused"]
    assert result["open_after_close"] == 0


def test_a_loop_the_child_inherited_gets_a_wake_up_descriptor_of_its_own():
    # An event loop made before the fork and run again in the child: the child's results reach it
    # through a descriptor of the child's own (the parent's, written from the child, would wake the
    # parent's loop), and the parent's loop goes on with its own.
    result = run_scenario("""
        import asyncio, gc, json
        import _sorvane
        from child import in_forked_child
        from fake_provider import FakeProvider
        from test_fork import content, make_client, request, serve

        with FakeProvider() as p:
            serve(p)
            client = make_client(p.url)
            loop = asyncio.new_event_loop()

            async def one(tag):
                return content(await client.async_chat_completions(request(tag)))

            def call(tag):
                return loop.run_until_complete(asyncio.wait_for(one(tag), 20))

            first = call("parent")
            parents = _sorvane._loop_bridge_fd(loop)

            def child():
                global loop
                got = [call("child"), call("child again")]
                mine = _sorvane._loop_bridge_fd(loop)
                doomed = loop  # the child's copy goes away with both its bridges
                del loop
                doomed.close()
                del doomed
                gc.collect()
                return {"got": got, "same": mine == parents, "mine": mine}

            child_out = in_forked_child(child)
            after = call("parent after")
            print(json.dumps({"first": first, "child": child_out, "after": after,
                              "kept": _sorvane._loop_bridge_fd(loop) == parents}))
            loop.close()
        """)
    assert result["first"] == "parent" and result["after"] == "parent after"
    assert result["child"]["got"] == ["child", "child again"]
    assert result["child"]["mine"] >= 0 and not result["child"]["same"]
    assert result["kept"]
