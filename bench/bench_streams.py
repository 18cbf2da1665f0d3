"""Streams over loopback: chunks per second and time to first chunk.

nginx answers POSTs with a static server-sent-event body: 2,000 chat.completion.chunk events for
the throughput runs, 10 for the time-to-first-chunk runs (read to the end, so connections are
reused), each followed by `data: [DONE]`. Compared: a raw floor (http.client / asyncio streams,
splitting lines and json.loads per event), `_sorvane` (`ChatStream.next()` and `async_next()`),
and the `openai` package (sync and async streaming).

usage: bench_streams.py [--quick] [--results FILE]
"""
from __future__ import annotations

import asyncio
import http.client
import json
import statistics
import sys

import harness
import targets
from bench_requests import wrk_rows
from clients import HEADERS, OPENAI_ARGS, openai_kwargs, optional_import, sorvane_stream_probe
from harness import Row, now, percentile
from servers import (ANTHROPIC_STREAM_REQUEST_JSON, HOST, LONG_STREAM_EVENTS, SHORT_STREAM_EVENTS, STREAM_REQUEST_JSON,
                     Nginx, sorvane_config)

LONG = "/sse/v1/chat/completions"
SHORT = "/sse10/v1/chat/completions"
STREAMS = 5  # long streams per client (after one warm-up stream); chunks/s is their median
TTFC = 300  # short streams per client (after 30 warm-up ones) for time to first chunk


# ---- raw floor ----------------------------------------------------------------------------------


class RawSyncStreams:
    """http.client keep-alive; an event is a `data: ` line, decoded with json.loads."""

    def __init__(self, port: int, path: str) -> None:
        self.conn = http.client.HTTPConnection(HOST, port)
        self.path = path
        self.body = STREAM_REQUEST_JSON.encode()

    def open(self):
        self.conn.request("POST", self.path, self.body, HEADERS)
        r = self.conn.getresponse()
        if r.status != 200:
            raise RuntimeError(f"status {r.status}")

        def chunks():
            for line in r:
                if line.startswith(b"data: "):
                    data = line[6:].rstrip(b"\r\n")
                    if data == b"[DONE]":
                        r.read()
                        return
                    yield json.loads(data)

        return chunks()


class RawAsyncStreams:
    def __init__(self, port: int, path: str) -> None:
        self.port, self.path = port, path
        body = STREAM_REQUEST_JSON.encode()
        self.request = (
            f"POST {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nContent-Type: application/json\r\n"
            f"Authorization: Bearer x\r\nContent-Length: {len(body)}\r\n\r\n"
        ).encode() + body
        self.reader = self.writer = None

    async def open(self):
        if self.reader is None:
            self.reader, self.writer = await asyncio.open_connection(HOST, self.port, limit=1 << 20)
        self.writer.write(self.request)
        head = await self.reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head[:40])
        reader = self.reader

        async def chunks():
            while True:
                line = await reader.readline()
                if line.startswith(b"data: "):
                    data = line[6:].rstrip(b"\r\n")
                    if data == b"[DONE]":
                        await reader.readexactly(1)  # the blank line ending the event
                        return
                    yield json.loads(data)

        return chunks()


# ---- one measurement per shape ------------------------------------------------------------------


def sync_rates(open_stream, streams: int) -> list[float]:
    """Chunks per second over whole long streams (open included), one per stream."""
    rates = []
    for i in range(streams + 1):
        t0 = now()
        n = sum(1 for _ in open_stream())
        rate = n / (now() - t0)
        if n < LONG_STREAM_EVENTS - 1:
            raise RuntimeError(f"stream gave {n} chunks")
        if i:  # the first stream is the warm-up
            rates.append(rate)
    return rates


async def async_rates(open_stream, streams: int) -> list[float]:
    rates = []
    for i in range(streams + 1):
        t0 = now()
        n = 0
        async for _ in await open_stream():
            n += 1
        rate = n / (now() - t0)
        if n < LONG_STREAM_EVENTS - 1:
            raise RuntimeError(f"stream gave {n} chunks")
        if i:
            rates.append(rate)
    return rates


def sync_ttfc(open_stream, count: int) -> tuple[list[float], float]:
    """Time from the call that opens a stream to its first chunk; the rest is drained untimed."""
    firsts = []
    total = 0.0
    for i in range(count + count // 10):
        t0 = now()
        it = open_stream()
        next(it)
        t1 = now()
        for _ in it:
            pass
        if i >= count // 10:
            firsts.append(t1 - t0)
            total += now() - t0
    return firsts, count / total


async def async_ttfc(open_stream, count: int) -> tuple[list[float], float]:
    firsts = []
    total = 0.0
    for i in range(count + count // 10):
        t0 = now()
        it = await open_stream()
        await it.__anext__()
        t1 = now()
        async for _ in it:
            pass
        if i >= count // 10:
            firsts.append(t1 - t0)
            total += now() - t0
    return firsts, count / total


def rate_row(scenario: str, client: str, rates: list[float], note: str = "") -> Row:
    med = statistics.median(rates)
    return Row(scenario, client, LONG_STREAM_EVENTS, med, 1e6 / med, None, "chunks/s", note, rates)


def ttfc_row(scenario: str, client: str, firsts: list[float], rate: float, note: str = "") -> Row:
    return Row(scenario, client, len(firsts), rate, percentile(firsts, 0.5) * 1e6, percentile(firsts, 0.99) * 1e6,
               "streams/s", note)


# ---- the clients as iterators of chunks ---------------------------------------------------------


def sorvane_sync(client, request=STREAM_REQUEST_JSON):
    def open_stream():
        stream = client.chat_completions_stream(request)

        def chunks():
            while (c := stream.next()) is not None:
                yield c

        return chunks()

    return open_stream


def sorvane_async(client, request=STREAM_REQUEST_JSON):
    async def open_stream():
        stream = await client.async_chat_completions_stream(request)

        async def chunks():
            while (c := await stream.async_next()) is not None:
                yield c

        return chunks()

    return open_stream


def main() -> int:
    ap = harness.argument_parser("fewer streams")
    args = ap.parse_args()
    streams, ttfc = (2, 60) if args.quick else (STREAMS, TTFC)

    rows: list[Row] = []
    skipped: list[str] = []
    long_s, short_s = f"long stream, {LONG_STREAM_EVENTS:,} chunks", f"first chunk, {SHORT_STREAM_EVENTS}-chunk stream"
    with Nginx() as nginx:
        # wrk: the server's ceiling for the same bodies (a whole stream per request)
        seconds = 2 if args.quick else 3
        for w in wrk_rows(nginx, seconds, ((1, 1, LONG, f", {long_s}"), (1, 1, SHORT, f", {short_s}"))):
            if long_s in w.scenario:
                w = Row(w.scenario, w.client, LONG_STREAM_EVENTS, w.rate * LONG_STREAM_EVENTS,
                        1e6 / (w.rate * LONG_STREAM_EVENTS), None, "chunks/s", w.note)
            else:
                w = Row(w.scenario, w.client, 0, w.rate, w.p50_us, w.p99_us, "streams/s",
                        w.note + "; p50 of the whole stream")
            rows.append(w)

        # raw floor
        raw_long, raw_short = RawSyncStreams(nginx.port, LONG), RawSyncStreams(nginx.port, SHORT)
        rows.append(rate_row(f"{long_s}, blocking", "raw http.client", sync_rates(raw_long.open, streams),
                             "line split + json.loads"))
        rows.append(ttfc_row(f"{short_s}, blocking", "raw http.client", *sync_ttfc(raw_short.open, ttfc)))

        async def raw_async():
            a_long, a_short = RawAsyncStreams(nginx.port, LONG), RawAsyncStreams(nginx.port, SHORT)
            rows.append(rate_row(f"{long_s}, async", "raw asyncio streams", await async_rates(a_long.open, streams),
                                 "line split + json.loads"))
            rows.append(ttfc_row(f"{short_s}, async", "raw asyncio streams", *await async_ttfc(a_short.open, ttfc)))

        asyncio.run(raw_async())

        # _sorvane
        sorvane = optional_import("_sorvane")
        long_cfg = sorvane_config(nginx.base + "/sse/v1")
        short_cfg = sorvane_config(nginx.base + "/sse10/v1")
        why = sorvane if isinstance(sorvane, str) else sorvane_stream_probe(sorvane, long_cfg)
        if why:
            skipped.append(f"_sorvane: {why}")
        else:
            c_long, c_short = sorvane.Client(long_cfg), sorvane.Client(short_cfg)
            rows.append(rate_row(f"{long_s}, blocking", "_sorvane next()", sync_rates(sorvane_sync(c_long), streams)))
            rows.append(ttfc_row(f"{short_s}, blocking", "_sorvane next()", *sync_ttfc(sorvane_sync(c_short), ttfc)))

            async def sorvane_async_runs():
                rows.append(rate_row(f"{long_s}, async", "_sorvane async_next()",
                                     await async_rates(sorvane_async(c_long), streams)))
                rows.append(ttfc_row(f"{short_s}, async", "_sorvane async_next()",
                                     *await async_ttfc(sorvane_async(c_short), ttfc)))

            asyncio.run(sorvane_async_runs())

            # The same streams from a model served over the Anthropic messages protocol: the
            # same chunks for the caller, from message_start, content-block and message_delta
            # events (with two events more that give no chunk).
            a = ANTHROPIC_STREAM_REQUEST_JSON
            rows.append(rate_row(f"{long_s}, blocking", "_sorvane anthropic next()",
                                 sync_rates(sorvane_sync(c_long, a), streams), "/messages events"))
            rows.append(ttfc_row(f"{short_s}, blocking", "_sorvane anthropic next()",
                                 *sync_ttfc(sorvane_sync(c_short, a), ttfc), "/messages events"))

            async def sorvane_anthropic_async_runs():
                rows.append(rate_row(f"{long_s}, async", "_sorvane anthropic async_next()",
                                     await async_rates(sorvane_async(c_long, a), streams), "/messages events"))
                rows.append(ttfc_row(f"{short_s}, async", "_sorvane anthropic async_next()",
                                     *await async_ttfc(sorvane_async(c_short, a), ttfc), "/messages events"))

            asyncio.run(sorvane_anthropic_async_runs())

        # openai package
        openai = optional_import("openai")
        if isinstance(openai, str):
            skipped.append(openai)
        else:
            name = f"openai {openai.__version__}"
            o_long = openai.OpenAI(**openai_kwargs(nginx.base + "/sse/v1"))
            o_short = openai.OpenAI(**openai_kwargs(nginx.base + "/sse10/v1"))

            def o_sync(oc):
                return lambda: iter(oc.chat.completions.create(**OPENAI_ARGS, stream=True))

            rows.append(rate_row(f"{long_s}, blocking", name, sync_rates(o_sync(o_long), streams), "typed chunk objects"))
            rows.append(ttfc_row(f"{short_s}, blocking", name, *sync_ttfc(o_sync(o_short), ttfc)))

            async def openai_async_runs():
                a_long = openai.AsyncOpenAI(**openai_kwargs(nginx.base + "/sse/v1"))
                a_short = openai.AsyncOpenAI(**openai_kwargs(nginx.base + "/sse10/v1"))

                def o_async(oc):
                    async def open_stream():
                        return (await oc.chat.completions.create(**OPENAI_ARGS, stream=True)).__aiter__()

                    return open_stream

                rows.append(rate_row(f"{long_s}, async", name, await async_rates(o_async(a_long), streams),
                                     "typed chunk objects"))
                rows.append(ttfc_row(f"{short_s}, async", name, *await async_ttfc(o_async(a_short), ttfc)))
                await a_long.close()
                await a_short.close()

            asyncio.run(openai_async_runs())

    rows.sort(key=lambda r: (long_s not in r.scenario, not r.scenario.startswith("wrk"), r.scenario.endswith("async")))
    print(f"\n### Streams (nginx, static SSE body)\n")
    print("| scenario | client | chunks or streams | rate | µs per chunk / p50 TTFC µs | p99 TTFC µs | note |")
    print("|---|---|---:|---:|---:|---:|---|")
    for r in rows:
        print(f"| {r.scenario} | {r.client} | {f'{r.ops:,}' if r.ops else '—'} | {harness.fmt_rate(r.rate)} {r.unit} | "
              f"{r.p50_us:,.1f} | {harness.fmt_us(r.p99_us)} | {r.note} |")
    print()
    floor = {r.scenario: r for r in rows if r.client.startswith("raw")}
    peer = {r.scenario: r for r in rows if r.client.startswith("openai")}
    for r in rows:
        f = floor.get(r.scenario)
        if f and r is not f:
            o = peer.get(r.scenario)
            if r.unit == "chunks/s":
                vs_openai = f"; {r.rate / o.rate:.2f}x openai" if o and o is not r else ""
                print(f"- {r.client}, {r.scenario}: {r.rate / f.rate:.2f}x raw chunks/s{vs_openai}")
            else:
                print(f"- {r.client}, {r.scenario}: first chunk p50 {r.p50_us - f.p50_us:+,.0f} µs over raw "
                      f"({r.p50_us / f.p50_us:.2f}x)")
    for s in skipped:
        print(f"- skipped: {s}")
    harness.save(args.results, "streams", rows, {"skipped": skipped})
    targets.print_for("streams", rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
