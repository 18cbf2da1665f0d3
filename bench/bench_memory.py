"""Many open streams in one process: memory, sockets, and what they cost other requests.

A slow local server (dribble_server.py) sends one chunk event per stream every INTERVAL seconds.
Each client kind runs in a fresh child process, which:
  1. builds its client and opens, reads and drops one warm-up stream (so shared machinery such as
     the runtime's threads exists before the baseline);
  2. notes RSS and open sockets (baseline);
  3. opens STREAMS streams at once and reads the first chunk of each; notes RSS and sockets;
  4. pulls PULLS more chunks from every stream, one round per server tick (slowly); notes RSS;
  5. closes every stream (the module has no close call: dropping the last reference closes a
     ChatStream; the openai package's streams are closed with their close()), then waits up to
     5 s for the sockets to go; notes RSS, sockets and how long they took to go;
  6. calls glibc's malloc_trim and notes RSS again (what the allocator kept but no longer uses).

Then idle streams: one `Client` routes `bench/m` to nginx (whole replies) and `idle/m` to a server
that sends each stream its first chunk and then nothing for an hour. In a fresh child process:
the p50 of IDLE_REQUESTS blocking whole requests with no stream open; STREAMS streams opened
(awaitable opens, first chunk read) and the RSS they add; the same requests again with them all
open; then the streams dropped and the requests run a third time (to show the machine's drift).

Then large shapes: for each shape a fresh child process opens one stream (a warm-up), then
SHAPE_STREAMS streams at once, with glibc's count of heap bytes in use and RSS noted before and
after: the bench's small request; a request whose message is LARGE_MESSAGE characters; a stream
whose second event carries LARGE_EVENT characters of content, read by the caller. What stays per
open stream, once the request is sent and the large event read, beyond the small request's row is
what an open stream keeps of its request and of its events. (glibc counts as in use the blocks the
module keeps for reuse, up to ~9 MiB in all: some KiB per stream in either column, more in the
heap's, whichever shape.)

usage: bench_memory.py [--quick] [--results FILE]
"""
from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import time

import harness
import targets
from harness import now, percentile
from servers import REQUEST, REQUEST_JSON, STREAM_REQUEST_JSON, DribbleServer, Nginx, sorvane_config

STREAMS = 2000
PULLS = 4
INTERVAL = 0.25
EVENTS = 400  # a stream the client forgets ends by itself after EVENTS * INTERVAL seconds
IDLE_INTERVAL = 3600.0  # the idle server's streams: the first chunk at once, the next in an hour
IDLE_REQUESTS = 2000  # whole requests per measurement of the idle-streams run
IDLE_STREAM_JSON = json.dumps({**REQUEST, "model": "idle/m", "stream": True})
SHAPE_STREAMS = 500  # streams of each large shape
LARGE_MESSAGE = 50_000  # characters of a large request's message
LARGE_EVENT = 300_000  # characters of a large event's content
LARGE_STREAM_JSON = json.dumps({**REQUEST, "model": "idle/m", "stream": True,
                                "messages": [{"role": "user", "content": "x" * LARGE_MESSAGE}]})
CHILD_TIMEOUT = 300


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_sockets() -> int:
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def connections_to(port: int) -> int:
    """Established IPv4 connections from this machine to 127.0.0.1:port (the client ends)."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if int(parts[2].split(":")[1], 16) == port and parts[3] == "01":
                n += 1
    return n


def malloc_trim() -> None:
    """Asks glibc to hand freed heap memory back to the system, to tell memory still held by
    the allocator from memory still in use."""
    import ctypes

    ctypes.CDLL("libc.so.6").malloc_trim(0)


def snapshot(port: int) -> dict:
    gc.collect()
    return {"rss_kib": rss_kib(), "sockets": open_sockets(), "connections": connections_to(port),
            "threads": len(os.listdir("/proc/self/task"))}


async def wait_released(port: int, limit: float = 5.0) -> float:
    """Seconds until no connection to the server is left (or `limit`)."""
    t0 = time.monotonic()
    while connections_to(port) and time.monotonic() - t0 < limit:
        await asyncio.sleep(0.05)
    return time.monotonic() - t0


# ---- child: one client kind ---------------------------------------------------------------------


async def child_sorvane_async(config: str, port: int, streams: int, pulls: int) -> dict:
    import _sorvane

    client = _sorvane.Client(config)
    warm = await client.async_chat_completions_stream(STREAM_REQUEST_JSON)
    await warm.async_next()
    del warm
    await wait_released(port)
    out = {"before": snapshot(port)}
    t0 = time.monotonic()
    opened = await asyncio.gather(*(client.async_chat_completions_stream(STREAM_REQUEST_JSON) for _ in range(streams)))
    firsts = await asyncio.gather(*(s.async_next() for s in opened))
    out["open_s"] = time.monotonic() - t0
    assert all(isinstance(c, str) for c in firsts)
    out["opened"] = snapshot(port)
    for _ in range(pulls):
        chunks = await asyncio.gather(*(s.async_next() for s in opened))
        assert all(isinstance(c, str) for c in chunks)
    out["pulled"] = snapshot(port)
    del opened, firsts, chunks
    gc.collect()
    out["release_s"] = await wait_released(port)
    out["closed"] = snapshot(port)
    return out


def child_sorvane_sync(config: str, port: int, streams: int, pulls: int) -> dict:
    import _sorvane

    client = _sorvane.Client(config)
    warm = client.chat_completions_stream(STREAM_REQUEST_JSON)
    warm.next()
    del warm
    asyncio.run(wait_released(port))
    out = {"before": snapshot(port)}
    t0 = time.monotonic()
    opened = []
    for _ in range(streams):
        s = client.chat_completions_stream(STREAM_REQUEST_JSON)
        assert isinstance(s.next(), str)
        opened.append(s)
    out["open_s"] = time.monotonic() - t0
    out["opened"] = snapshot(port)
    for _ in range(pulls):
        for s in opened:
            assert isinstance(s.next(), str)
    out["pulled"] = snapshot(port)
    del opened, s
    gc.collect()
    out["release_s"] = asyncio.run(wait_released(port))
    out["closed"] = snapshot(port)
    return out


async def child_openai_async(base_url: str, port: int, streams: int, pulls: int) -> dict:
    import openai

    from clients import OPENAI_ARGS, openai_kwargs

    # A long timeout: opening thousands of streams at once can take longer than the default 5 s
    # connect timeout on a busy machine, and this measures memory, not timeouts. Its HTTP pool
    # holds 1,000 connections by default; a stream keeps its connection, so the pool must hold
    # them all.
    limits = type(openai.DEFAULT_CONNECTION_LIMITS)(max_connections=streams + 16, max_keepalive_connections=100)
    http_client = openai.DefaultAsyncHttpxClient(limits=limits)
    client = openai.AsyncOpenAI(**openai_kwargs(base_url), timeout=120.0, http_client=http_client)

    async def open_one():
        s = await client.chat.completions.create(**OPENAI_ARGS, stream=True)
        return s, s.__aiter__()

    s, it = await open_one()
    await it.__anext__()
    await s.close()
    await wait_released(port)
    out = {"before": snapshot(port)}
    t0 = time.monotonic()
    opened = await asyncio.gather(*(open_one() for _ in range(streams)))
    await asyncio.gather(*(it.__anext__() for _, it in opened))
    out["open_s"] = time.monotonic() - t0
    out["opened"] = snapshot(port)
    for _ in range(pulls):
        await asyncio.gather(*(it.__anext__() for _, it in opened))
    out["pulled"] = snapshot(port)
    await asyncio.gather(*(s.close() for s, _ in opened))
    del opened
    gc.collect()
    out["release_s"] = await wait_released(port)
    out["closed"] = snapshot(port)
    await client.close()
    return out


def timed_p50(call, count: int) -> dict:
    lat = []
    for _ in range(count):
        t0 = now()
        call()
        lat.append(now() - t0)
    return {"p50_us": percentile(lat, 0.5) * 1e6, "p99_us": percentile(lat, 0.99) * 1e6}


def child_idle(config: str, port: int, streams: int, requests: int) -> dict:
    import _sorvane

    client = _sorvane.Client(config)
    call = lambda: client.chat_completions(REQUEST_JSON)  # noqa: E731
    timed_p50(call, requests // 10)  # warm-up
    out = {"none": timed_p50(call, requests), "before": snapshot(port)}

    async def open_all():
        opened = await asyncio.gather(*(client.async_chat_completions_stream(IDLE_STREAM_JSON) for _ in range(streams)))
        firsts = await asyncio.gather(*(s.async_next() for s in opened))
        assert all(isinstance(c, str) for c in firsts)
        return opened

    t0 = time.monotonic()
    opened = asyncio.run(open_all())
    out["open_s"] = time.monotonic() - t0
    out["opened"] = snapshot(port)
    out["open"] = timed_p50(call, requests)
    del opened
    gc.collect()
    out["release_s"] = asyncio.run(wait_released(port))
    out["closed"] = snapshot(port)
    out["none_after"] = timed_p50(call, requests)
    return out


def heap_in_use() -> int:
    """The bytes glibc's allocator counts in use: its heap blocks and the blocks it maps."""
    import ctypes

    class Info(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                    "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Info
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


SHAPES = {
    # name: (its label in the table, the server it goes to, the request, chunks read)
    "small request": ("the bench's small request, first chunk read", "idle", IDLE_STREAM_JSON, 1),
    "large request": (f"a {LARGE_MESSAGE:,}-character message, first chunk read", "idle", LARGE_STREAM_JSON, 1),
    "large event": (f"a second event of {LARGE_EVENT:,} characters of content, read", "large", STREAM_REQUEST_JSON, 2),
}


def child_shape(shape: str, base_url: str, streams: int) -> dict:
    import _sorvane

    _, _, request, reads = SHAPES[shape]
    client = _sorvane.Client(sorvane_config(base_url, base_url))

    async def open_all(count: int):
        opened = await asyncio.gather(*(client.async_chat_completions_stream(request) for _ in range(count)))
        for _ in range(reads):
            got = await asyncio.gather(*(s.async_next() for s in opened))
            assert all(isinstance(c, str) for c in got)
        return opened

    asyncio.run(open_all(1))  # warm-up: the runtime, the client's pool, the thread's buffers
    gc.collect()
    heap0, rss0 = heap_in_use(), rss_kib()
    opened = asyncio.run(open_all(streams))
    gc.collect()
    out = {"heap_kib": (heap_in_use() - heap0) / 1024 / streams, "rss_kib": (rss_kib() - rss0) / streams}
    del opened
    return out


def child(kind: str, base_url: str, port: int, streams: int, pulls: int, extra: str = "") -> None:
    config = sorvane_config(base_url)
    if kind == "sorvane-async":
        out = asyncio.run(child_sorvane_async(config, port, streams, pulls))
    elif kind == "sorvane-sync":
        out = child_sorvane_sync(config, port, streams, pulls)
    elif kind == "openai-async":
        out = asyncio.run(child_openai_async(base_url, port, streams, pulls))
    elif kind == "sorvane-idle":
        # base_url: nginx for whole requests; extra: the idle server for streams
        out = child_idle(sorvane_config(base_url, extra), port, streams, pulls)
    elif kind == "sorvane-shape":
        out = child_shape(extra, base_url, streams)  # extra: the shape's name
    else:
        raise SystemExit(f"unknown kind {kind}")
    malloc_trim()
    out["trimmed"] = snapshot(port)
    print(json.dumps(out))


# ---- parent -------------------------------------------------------------------------------------

KINDS = [
    ("sorvane-async", "_sorvane, async_chat_completions_stream + async_next", "dropped (last reference)"),
    ("sorvane-sync", "_sorvane, chat_completions_stream + next, one thread", "dropped (last reference)"),
    ("openai-async", "openai AsyncOpenAI, stream=True", "await stream.close()"),
]


def main() -> int:
    ap = harness.argument_parser("200 streams instead of 2,000, fewer requests")
    ap.add_argument("--child", nargs="+", metavar="ARG", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        kind, base, port, streams, *rest = args.child
        if kind == "sorvane-idle":
            child(kind, base, int(port), int(streams), int(rest[1]), rest[0])
        elif kind == "sorvane-shape":
            child(kind, base, int(port), int(streams), 0, " ".join(rest))
        else:
            child(kind, base, int(port), int(streams), PULLS)
        return 0

    streams = 200 if args.quick else STREAMS
    results, skipped = [], []

    def run_child(label: str, argv: list[str]) -> dict | None:
        try:
            proc = subprocess.run([sys.executable, __file__, "--child", *argv], capture_output=True, text=True,
                                  timeout=CHILD_TIMEOUT)
        except subprocess.TimeoutExpired:
            skipped.append(f"{label}: did not finish within {CHILD_TIMEOUT} s")
            return None
        if proc.returncode != 0:
            skipped.append(f"{label}: {proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else proc.returncode}")
            return None
        return json.loads(proc.stdout.strip().splitlines()[-1])

    with DribbleServer(INTERVAL, EVENTS) as server:
        for kind, label, closing in KINDS:
            r = run_child(label, [kind, server.base + "/v1", str(server.port), str(streams)])
            if r is not None:
                r.update(kind=kind, label=label, closing=closing, streams=streams)
                results.append(r)

    idle = None
    requests = 300 if args.quick else IDLE_REQUESTS
    with DribbleServer(IDLE_INTERVAL, 2) as server, Nginx() as nginx:
        r = run_child("idle streams", ["sorvane-idle", nginx.base + "/v1", str(server.port), str(streams),
                                       server.base + "/v1", str(requests)])
        if r is not None:
            b, o = r["before"], r["opened"]
            idle = {**r, "streams": streams, "requests": requests, "p50_none_us": r["none"]["p50_us"],
                    "p50_open_us": r["open"]["p50_us"], "rss_per_stream_kib": (o["rss_kib"] - b["rss_kib"]) / streams}

    shapes = {}
    shape_streams = 50 if args.quick else SHAPE_STREAMS
    with DribbleServer(IDLE_INTERVAL, 2) as idle_server, DribbleServer(IDLE_INTERVAL, 3, LARGE_EVENT) as large:
        servers = {"idle": idle_server, "large": large}
        for shape, (_, where, _, _) in SHAPES.items():
            server = servers[where]
            r = run_child(shape, ["sorvane-shape", server.base + "/v1", str(server.port), str(shape_streams), shape])
            if r is not None:
                shapes[shape] = r

    mib = lambda k: f"{k / 1024:,.1f}"  # noqa: E731
    print(f"\n### {streams:,} concurrent open streams in one process (server sends 1 chunk per stream every "
          f"{INTERVAL} s)\n")
    print("| client | closing | RSS before MiB | RSS open MiB | per stream KiB | RSS after pulls MiB "
          "| RSS closed MiB | after malloc_trim MiB | open time s | sockets before / open / closed "
          "| connections open / closed | released in s | threads before / open / closed |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|---:|---|")
    for r in results:
        b, o, p, c = r["before"], r["opened"], r["pulled"], r["closed"]
        per = (o["rss_kib"] - b["rss_kib"]) / r["streams"]
        print(f"| {r['label']} | {r['closing']} | {mib(b['rss_kib'])} | {mib(o['rss_kib'])} | {per:,.1f} | "
              f"{mib(p['rss_kib'])} | {mib(c['rss_kib'])} | {mib(r['trimmed']['rss_kib'])} | "
              f"{r['open_s']:.2f} | "
              f"{b['sockets']} / {o['sockets']} / {c['sockets']} | {o['connections']} / {c['connections']} | "
              f"{r['release_s']:.2f} | {b['threads']} / {o['threads']} / {c['threads']} |")
    print()
    if idle:
        n, m, a = idle["none"], idle["open"], idle["none_after"]
        print(f"### A whole request beside {streams:,} idle open streams (one Client; blocking, 1 thread, "
              f"{requests:,} requests each)\n")
        print("| open streams | p50 µs | p99 µs | RSS MiB | sockets | threads |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, t, snap in (("none", n, idle["before"]), (f"{streams:,}", m, idle["opened"]),
                               ("none again (after dropping them)", a, idle["closed"])):
            print(f"| {label} | {t['p50_us']:,.0f} | {t['p99_us']:,.0f} | {mib(snap['rss_kib'])} | {snap['sockets']} | "
                  f"{snap['threads']} |")
        print(f"\n- p50 with {streams:,} open: {m['p50_us'] / n['p50_us']:.2f}x its p50 with none open; "
              f"{idle['rss_per_stream_kib']:,.1f} KiB RSS per open stream; all opened in {idle['open_s']:.2f} s, "
              f"released in {idle['release_s']:.2f} s")
    if shapes:
        print(f"\n### Open streams of large requests and events ({shape_streams:,} of each shape in one process, "
              f"awaitable opens)\n")
        print("| shape | heap in use per stream KiB | RSS per stream KiB |")
        print("|---|---:|---:|")
        for shape, r in shapes.items():
            print(f"| {SHAPES[shape][0]} | {r['heap_kib']:,.1f} | {r['rss_kib']:,.1f} |")
    for s in skipped:
        print(f"- skipped: {s}")
    section = {"results": results, "skipped": skipped, "interval": INTERVAL, "pulls": PULLS, "idle": idle,
               "shapes": shapes}
    harness.save_section(args.results, "memory", section)
    targets.print_for("memory", section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
