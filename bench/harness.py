"""Timing harness shared by the request benchmarks: warm-up, fixed counts, rounds, medians, tables.

A scenario is run as one warm-up round (not counted) and then `rounds` timed rounds of a fixed
number of operations. Throughput is reported as the median over the rounds; latencies are pooled
over all timed rounds and reported as percentiles.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import threading
import time
from dataclasses import asdict, dataclass, field
from typing import Awaitable, Callable

now = time.perf_counter
cpu_now = time.process_time  # CPU time of the whole process: every thread, the module's own included


@dataclass
class Row:
    scenario: str
    client: str
    ops: int  # operations per timed round
    rate: float  # median operations per second over the rounds
    p50_us: float | None = None
    p99_us: float | None = None
    unit: str = "req/s"
    note: str = ""
    rates: list[float] = field(default_factory=list)
    cpu_us: float | None = None  # process CPU time (every thread) per operation over the timed rounds


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, round(q * (len(ordered) - 1))))
    return ordered[k]


def _row(scenario: str, client: str, ops: int, rates: list[float], lat: list[float], unit: str, note: str,
         cpu_s: float | None = None) -> Row:
    return Row(
        scenario=scenario,
        client=client,
        ops=ops,
        rate=statistics.median(rates),
        p50_us=percentile(lat, 0.50) * 1e6 if lat else None,
        p99_us=percentile(lat, 0.99) * 1e6 if lat else None,
        unit=unit,
        note=note,
        rates=rates,
        cpu_us=cpu_s / len(lat) * 1e6 if cpu_s is not None and lat else None,
    )


def run_threads(
    scenario: str,
    client: str,
    make_worker: Callable[[], Callable[[], object]],
    threads: int,
    per_thread: int,
    rounds: int,
    warmup: int,
    unit: str = "req/s",
    note: str = "",
) -> Row:
    """`threads` threads, each with its own worker from `make_worker()` (its own connection for
    a raw client), each calling it `per_thread` times per round. A barrier starts every round."""
    workers = [make_worker() for _ in range(threads)]
    latencies: list[list[float]] = [[] for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    done = threading.Barrier(threads + 1)
    errors: list[BaseException] = []

    def body(i: int) -> None:
        call = workers[i]
        try:
            for _ in range(warmup):
                call()
        except BaseException as e:  # reported after the barrier
            errors.append(e)
        for r in range(rounds):
            start.wait()
            lat = latencies[i]
            try:
                for _ in range(per_thread):
                    t0 = now()
                    call()
                    lat.append(now() - t0)
            except BaseException as e:
                errors.append(e)
            done.wait()

    pool = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(threads)]
    for t in pool:
        t.start()
    rates = []
    cpu = 0.0
    for _ in range(rounds):
        start.wait()
        t0, c0 = now(), cpu_now()
        done.wait()
        rates.append(threads * per_thread / (now() - t0))
        cpu += cpu_now() - c0
    for t in pool:
        t.join()
    if errors:
        raise RuntimeError(f"{client} / {scenario}: {errors[0]!r}") from errors[0]
    return _row(scenario, client, threads * per_thread, rates, [x for l in latencies for x in l], unit, note, cpu)


async def _run_async(call: Callable[[], Awaitable[object]], concurrency: int, total: int, lat: list[float],
                     cpu: list[float] | None = None) -> float:
    remaining = total

    async def worker() -> None:
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            t0 = now()
            await call()
            lat.append(now() - t0)

    t0, c0 = now(), cpu_now()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    rate = total / (now() - t0)
    if cpu is not None:
        cpu.append(cpu_now() - c0)
    return rate


def run_async(
    scenario: str,
    client: str,
    make_call: Callable[[], Awaitable[Callable[[], Awaitable[object]]]],
    concurrency: int,
    total: int,
    rounds: int,
    warmup: int,
    note: str = "",
) -> Row:
    """`concurrency` asyncio workers sharing a budget of `total` calls per round, on one loop.
    `make_call` is awaited once inside the loop (to open connections) and returns the call."""

    async def main() -> Row:
        call = await make_call()
        await _run_async(call, concurrency, warmup, [])
        rates, lat, cpu = [], [], []
        for _ in range(rounds):
            rates.append(await _run_async(call, concurrency, total, lat, cpu))
        closer = getattr(call, "aclose", None)
        if closer is not None:
            await closer()
        return _row(scenario, client, total, rates, lat, "req/s", note, sum(cpu))

    return asyncio.run(main())


def argument_parser(quick_help: str) -> argparse.ArgumentParser:
    """The options every benchmark script takes: --quick and --results FILE."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help=quick_help)
    ap.add_argument("--results", help="JSON file to add the results to")
    return ap


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}"


def fmt_us(x: float | None) -> str:
    return "" if x is None else f"{x:,.0f}"


def print_table(title: str, rows: list[Row], latency: bool = True) -> None:
    print(f"\n### {title}\n")
    if latency:
        print("| scenario | client | ops/round | rate | p50 µs | p99 µs | CPU µs/op | note |")
        print("|---|---|---:|---:|---:|---:|---:|---|")
        for r in rows:
            print(
                f"| {r.scenario} | {r.client} | {f'{r.ops:,}' if r.ops else '—'} | {fmt_rate(r.rate)} {r.unit} | "
                f"{fmt_us(r.p50_us)} | {fmt_us(r.p99_us)} | {fmt_us(r.cpu_us)} | {r.note} |"
            )
    else:
        print("| scenario | client | ops/round | rate | note |")
        print("|---|---|---:|---:|---|")
        for r in rows:
            print(f"| {r.scenario} | {r.client} | {r.ops:,} | {fmt_rate(r.rate)} {r.unit} | {r.note} |")
    print(flush=True)


def save_section(path: str | None, section: str, data: dict) -> None:
    """Sets one section of a JSON results file (one object per benchmark), keeping the others."""
    if not path:
        return
    all_data = {}
    if os.path.exists(path):
        with open(path) as f:
            all_data = json.load(f)
    all_data[section] = data
    with open(path, "w") as f:
        json.dump(all_data, f, indent=1)


def save(path: str | None, section: str, rows: list[Row], extra: dict | None = None) -> None:
    """Saves this benchmark's rows as its section of a JSON results file."""
    save_section(path, section, {"rows": [asdict(r) for r in rows], **(extra or {})})
