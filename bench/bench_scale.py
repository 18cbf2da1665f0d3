"""asyncio from one call at a time to high concurrency, and whole requests over TLS.

One event loop, C workers each awaiting one call after another against nginx (~1 KB reply),
`_sorvane`'s `async_chat_completions` beside the raw asyncio client with C kept-alive connections,
at C = 1, 2 and 4 (an agent awaiting one call at a time, or a few side by side; 2,000 calls a
round) and at C = 64, 512 and 2,000: rate, p50/p99, CPU per call, and the connections nginx
accepted during each round (the rounds are bursts a second apart, well within the module's idle
lifetime, so the bursts after the first find the connections of those before: no more than C in
all, warm-up included).

Then the same server over TLS (a certificate for 127.0.0.1 made at bench time; the module trusts
it through SSL_CERT_FILE, the raw clients through their ssl context): a blocking whole request in
one thread (p50, CPU) beside raw `http.client` over `ssl`; asyncio at 64 beside raw asyncio over
`ssl`; and bursts of 64 calls two seconds apart, with the handshakes each burst made (nginx's
accepted connections; no more than 64 in all).

usage: bench_scale.py [--quick] [--results FILE]
"""
from __future__ import annotations

import asyncio
import os
import ssl
import sys
from dataclasses import asdict

import harness
from clients import RawAsyncPool, optional_import, raw_sync_caller, sorvane_probe
from harness import Row
import targets
from servers import REQUEST_JSON, Nginx, sorvane_config

PATH = "/v1/chat/completions"
SCALES = (1, 2, 4, 64, 512, 2000)
TOTAL = 8000  # calls per timed round from C = 64 (4 per worker at 2,000); a quarter below
ROUNDS = 3
PAUSE_S = 1.0  # between the rounds at scale
TLS_BURST = 64
TLS_PAUSE_S = 2.0  # between TLS bursts: shorter than the idle lifetime (15 s)
TLS_BURSTS = 5


def scale_scenario(c: int) -> str:
    return f"async, concurrency {c:,}"


async def timed_rounds(call, concurrency: int, total: int, rounds: int, pause: float, accepts) -> tuple:
    """One warm-up round, then `rounds` timed ones `pause` seconds apart; with each round (the
    warm-up first) the connections nginx accepted during it."""
    rates, lat, cpu, opened = [], [], [], []
    for r in range(rounds + 1):
        if r:
            await asyncio.sleep(pause)
        before = await asyncio.to_thread(accepts)
        if r:
            rates.append(await harness._run_async(call, concurrency, total, lat, cpu))
        else:
            await harness._run_async(call, concurrency, max(total // 10, concurrency), [])
        opened.append(await asyncio.to_thread(accepts) - before - 1)  # less the second count's own
    return rates, lat, sum(cpu), opened


def run_rounds(scenario: str, client: str, make_call, concurrency: int, total: int, rounds: int, pause: float,
               accepts, note: str = "") -> tuple[Row, list[int]]:
    async def main():
        call = await make_call()
        rates, lat, cpu, opened = await timed_rounds(call, concurrency, total, rounds, pause, accepts)
        closer = getattr(call, "aclose", None)
        if closer is not None:
            await closer()
        return rates, lat, cpu, opened

    rates, lat, cpu, opened = asyncio.run(main())
    text = f"connections opened: warm-up {opened[0]}, then {', '.join(map(str, opened[1:]))}"
    row = harness._row(scenario, client, total, rates, lat, "req/s", f"{note}; {text}" if note else text, cpu)
    return row, opened


def main() -> int:
    ap = harness.argument_parser("a quarter of the counts, 2 rounds")
    args = ap.parse_args()
    scale, rounds = (0.25, 2) if args.quick else (1.0, ROUNDS)
    total = int(TOTAL * scale)
    rows: list[Row] = []
    opened: dict[str, dict[str, list[int]]] = {}
    skipped: list[str] = []

    def add(pair: tuple[Row, list[int]]) -> None:
        row, counts = pair
        rows.append(row)
        opened.setdefault(row.scenario, {})[row.client] = counts

    sorvane = optional_import("_sorvane")
    with Nginx(tls=True) as nginx:
        tls = ssl.create_default_context(cafile=str(nginx.cert))
        # The module reads SSL_CERT_FILE when a client is built; set before the first one.
        os.environ["SSL_CERT_FILE"] = str(nginx.cert)
        config = sorvane_config(nginx.base + "/v1")
        tls_config = sorvane_config(nginx.tls_base + "/v1")
        why = sorvane if isinstance(sorvane, str) else (sorvane_probe(sorvane, config) or
                                                         sorvane_probe(sorvane, tls_config))
        if why:
            skipped.append(f"_sorvane: {why}")

        for c in SCALES:
            n = max(total, 4 * c) if c >= 64 else total // 4
            add(run_rounds(scale_scenario(c), "raw asyncio streams", lambda: RawAsyncPool(nginx.port, PATH, c).open(),
                           c, n, rounds, PAUSE_S, nginx.accepts, note=f"{c:,} keep-alive connections"))
            if not why:
                client = sorvane.Client(config)

                async def make_async():
                    return lambda: client.async_chat_completions(REQUEST_JSON)

                add(run_rounds(scale_scenario(c), "_sorvane", make_async, c, n, rounds, PAUSE_S, nginx.accepts,
                               note="one Client, new for this C"))
                del client

        # Over TLS.
        n1 = int(2000 * scale)
        rows.append(harness.run_threads("TLS, blocking, 1 thread", "raw http.client over ssl",
                                        lambda: raw_sync_caller(nginx.tls_port, PATH, tls=tls), 1, n1, rounds,
                                        n1 // 10, note="keep-alive, no JSON parse"))
        add(run_rounds("TLS, async, concurrency 64", "raw asyncio streams over ssl",
                       lambda: RawAsyncPool(nginx.tls_port, PATH, 64, tls=tls).open(), 64, total, rounds, 0.0,
                       nginx.accepts, note="64 keep-alive connections"))
        add(run_rounds(f"TLS, bursts of {TLS_BURST} {TLS_PAUSE_S:g} s apart", "raw asyncio streams over ssl",
                       lambda: RawAsyncPool(nginx.tls_port, PATH, TLS_BURST, tls=tls).open(), TLS_BURST, TLS_BURST,
                       TLS_BURSTS, TLS_PAUSE_S, nginx.accepts, note="its 64 connections kept"))
        if not why:
            tclient = sorvane.Client(tls_config)
            tcall = lambda: tclient.chat_completions(REQUEST_JSON)  # noqa: E731
            rows.append(harness.run_threads("TLS, blocking, 1 thread", "_sorvane", lambda: tcall, 1, n1, rounds,
                                            n1 // 10))

            async def make_tls_async():
                return lambda: tclient.async_chat_completions(REQUEST_JSON)

            add(run_rounds("TLS, async, concurrency 64", "_sorvane", make_tls_async, 64, total, rounds, 0.0,
                           nginx.accepts))
            bclient = sorvane.Client(tls_config)

            async def make_burst():
                return lambda: bclient.async_chat_completions(REQUEST_JSON)

            add(run_rounds(f"TLS, bursts of {TLS_BURST} {TLS_PAUSE_S:g} s apart", "_sorvane", make_burst, TLS_BURST,
                           TLS_BURST, TLS_BURSTS, TLS_PAUSE_S, nginx.accepts, note="one Client, new"))

    harness.print_table("asyncio at scale (nginx, ~1 KB reply)", [r for r in rows if not r.scenario.startswith("TLS")])
    harness.print_table("Over TLS (nginx, ~1 KB reply, HTTP/1.1)", [r for r in rows if r.scenario.startswith("TLS")])
    by = {(r.scenario, r.client.startswith("raw")): r for r in rows}
    for (scenario, raw), r in by.items():
        f = by.get((scenario, True))
        if raw or not f:
            continue
        print(f"- _sorvane, {scenario}: {r.rate / f.rate:.2f}x raw rate; p50 {r.p50_us / f.p50_us:.2f}x, "
              f"p99 {r.p99_us / f.p99_us:.2f}x; CPU per call {r.cpu_us / f.cpu_us:.2f}x raw")
    for s in skipped:
        print(f"- skipped: {s}")
    harness.save(args.results, "scale", rows, {"opened": opened, "skipped": skipped})
    targets.print_for("scale", {"rows": [asdict(r) for r in rows], "opened": opened})
    return 0


if __name__ == "__main__":
    sys.exit(main())
