"""Whole requests over loopback: requests per second, latency and CPU per request.

nginx answers every POST with a canned ~1 KB chat completion. Compared, each in three shapes
(blocking in 1 thread, blocking in 8 threads, awaitable at concurrency 64):
  raw HTTP (http.client / asyncio streams), `_sorvane`, and the `openai` package;
plus `wrk` against the same server for the server's own ceiling. Then a ~200 KB reply, blocking
in 1 thread: `_sorvane` (text out) against raw http.client + json.loads.

usage: bench_requests.py [--quick] [--results FILE]
"""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys

import harness
from clients import OPENAI_ARGS, RawAsyncPool, openai_kwargs, optional_import, raw_sync_caller, sorvane_probe
from harness import Row
import targets
from servers import ANTHROPIC_REQUEST_JSON, HERE, REQUEST_JSON, Nginx, sorvane_config

PATH = "/v1/chat/completions"
BIG_PATH = "/big/v1/chat/completions"
BIG = "200 KB reply, blocking, 1 thread"

# Fixed operation counts per timed round (after one warm-up round), by client: the slower
# clients get smaller rounds so that every scenario stays a few seconds long.
COUNTS = {
    #           1 thread  8 threads(total)  async 64(total)
    "raw": (2000, 8000, 8000),
    "_sorvane": (2000, 8000, 8000),
    "openai": (300, 800, 800),
}
BIG_COUNT = 500  # per timed round, raw and _sorvane alike
ROUNDS = 3


def wrk_rows(nginx: Nginx, seconds: int, shapes=((1, 1, PATH, ""), (64, 2, PATH, ""))) -> list[Row]:
    """wrk (C, epoll) against the same server: what nginx serves here with no Python in the way.
    `shapes`: (connections, wrk threads, path, scenario suffix)."""
    if not shutil.which("wrk"):
        return []
    rows = []
    for conns, threads, path, suffix in shapes:
        out = subprocess.run(
            ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", str(HERE / "nginx" / "post.lua"),
             nginx.base + path],
            capture_output=True, text=True, timeout=seconds + 30,
        ).stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

        def lat(q: str) -> float | None:
            m = re.search(rf"^\s+{q}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            if not m:
                return None
            return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]

        rows.append(Row(f"wrk, {conns} connection{'s' if conns > 1 else ''}{suffix}", "wrk (server ceiling)",
                        0, rate, lat("50"), lat("99"), note=f"{seconds} s run, {threads} wrk thread(s)"))
    return rows


def main() -> int:
    ap = harness.argument_parser("a quarter of the counts, 2 rounds")
    args = ap.parse_args()
    scale, rounds = (0.25, 2) if args.quick else (1.0, ROUNDS)

    def counts(client: str) -> tuple[int, int, int]:
        return tuple(max(64, int(c * scale)) for c in COUNTS[client])

    rows: list[Row] = []
    skipped: list[str] = []
    with Nginx() as nginx:
        rows += wrk_rows(nginx, 2 if args.quick else 3)

        # raw HTTP: the floor.
        n1, n8, n64 = counts("raw")
        rows.append(harness.run_threads("blocking, 1 thread", "raw http.client", lambda: raw_sync_caller(nginx.port, PATH),
                                        1, n1, rounds, n1 // 10, note="keep-alive, no JSON parse"))
        rows.append(harness.run_threads("blocking, 8 threads", "raw http.client", lambda: raw_sync_caller(nginx.port, PATH),
                                        8, n8 // 8, rounds, n8 // 80, note="one connection per thread"))
        rows.append(harness.run_async("async, concurrency 64", "raw asyncio streams",
                                      lambda: RawAsyncPool(nginx.port, PATH, 64).open(), 64, n64, rounds, n64 // 10,
                                      note="64 keep-alive connections"))

        # _sorvane.
        sorvane = optional_import("_sorvane")
        config = sorvane_config(nginx.base + "/v1")
        why = sorvane if isinstance(sorvane, str) else sorvane_probe(sorvane, config)
        if why:
            skipped.append(f"_sorvane: {why}")
        else:
            n1, n8, n64 = counts("_sorvane")
            client = sorvane.Client(config)
            call = lambda: client.chat_completions(REQUEST_JSON)  # noqa: E731
            rows.append(harness.run_threads("blocking, 1 thread", "_sorvane", lambda: call, 1, n1, rounds, n1 // 10))
            rows.append(harness.run_threads("blocking, 8 threads", "_sorvane", lambda: call, 8, n8 // 8, rounds, n8 // 80,
                                            note="one Client shared"))

            async def make_async():
                return lambda: client.async_chat_completions(REQUEST_JSON)

            rows.append(harness.run_async("async, concurrency 64", "_sorvane", make_async, 64, n64, rounds, n64 // 10))

            # The same request to a model served over the Anthropic messages protocol (the same
            # reply text and usage, in the messages shape).
            try:
                json.loads(client.chat_completions(ANTHROPIC_REQUEST_JSON))["choices"][0]["message"]["content"]
            except Exception as e:  # noqa: BLE001
                skipped.append(f"_sorvane anthropic: {e!r:.300}")
            else:
                acall = lambda: client.chat_completions(ANTHROPIC_REQUEST_JSON)  # noqa: E731
                rows.append(harness.run_threads("blocking, 1 thread", "_sorvane anthropic", lambda: acall, 1, n1, rounds,
                                                n1 // 10, note="/messages"))
                rows.append(harness.run_threads("blocking, 8 threads", "_sorvane anthropic", lambda: acall, 8, n8 // 8,
                                                rounds, n8 // 80, note="/messages, one Client shared"))

                async def make_anthropic_async():
                    return lambda: client.async_chat_completions(ANTHROPIC_REQUEST_JSON)

                rows.append(harness.run_async("async, concurrency 64", "_sorvane anthropic", make_anthropic_async, 64,
                                              n64, rounds, n64 // 10, note="/messages"))

        # openai package.
        openai = optional_import("openai")
        if isinstance(openai, str):
            skipped.append(openai)
        else:
            n1, n8, n64 = counts("openai")
            oc = openai.OpenAI(**openai_kwargs(nginx.base + "/v1"))
            ocall = lambda: oc.chat.completions.create(**OPENAI_ARGS)  # noqa: E731
            rows.append(harness.run_threads("blocking, 1 thread", f"openai {openai.__version__}", lambda: ocall,
                                            1, n1, rounds, n1 // 10, note="typed reply object"))
            rows.append(harness.run_threads("blocking, 8 threads", f"openai {openai.__version__}", lambda: ocall,
                                            8, n8 // 8, rounds, n8 // 80, note="one OpenAI client shared"))

            async def make_openai_async():
                aoc = openai.AsyncOpenAI(**openai_kwargs(nginx.base + "/v1"))

                async def acall():
                    return await aoc.chat.completions.create(**OPENAI_ARGS)

                acall.aclose = aoc.close
                return acall

            rows.append(harness.run_async("async, concurrency 64", f"openai {openai.__version__}", make_openai_async,
                                          64, n64, rounds, n64 // 10))

        # The large reply: the work per byte.
        rows += wrk_rows(nginx, 2 if args.quick else 3, ((1, 1, BIG_PATH, ", 200 KB reply"),))
        nb = max(32, int(BIG_COUNT * scale))
        rows.append(harness.run_threads(BIG, "raw http.client + json.loads",
                                        lambda: raw_sync_caller(nginx.port, BIG_PATH, parse=True), 1, nb, rounds,
                                        nb // 10, note="keep-alive, reply decoded"))
        if not isinstance(sorvane, str) and not why:
            big = sorvane.Client(sorvane_config(nginx.base + "/big/v1"))
            bcall = lambda: big.chat_completions(REQUEST_JSON)  # noqa: E731
            rows.append(harness.run_threads(BIG, "_sorvane", lambda: bcall, 1, nb, rounds, nb // 10,
                                            note="reply as JSON text"))

    order = {"wrk, 1 connection,": 5, "wrk": 0, "blocking, 1": 1, "blocking, 8": 2, "async": 3, "200 KB": 6}
    rows.sort(key=lambda r: next(v for k, v in order.items() if r.scenario.startswith(k)))
    small = [r for r in rows if "200 KB" not in r.scenario]
    harness.print_table("Whole requests (nginx, ~1 KB reply)", small)
    ceiling = {"blocking, 1 thread": "wrk, 1 connection", BIG: "wrk, 1 connection, 200 KB reply"}
    ratio_lines(small, ceiling)
    harness.print_table("Large whole reply (nginx, ~200 KB chat.completion)", [r for r in rows if r not in small])
    ratio_lines([r for r in rows if r not in small], ceiling)
    for s in skipped:
        print(f"- skipped: {s}")
    harness.save(args.results, "requests", rows, {"skipped": skipped})
    targets.print_for("requests", rows)
    return 0


def ratio_lines(rows: list[Row], ceiling: dict[str, str]) -> None:
    """Each row against the raw floor of its scenario (and the wrk ceiling where there is one)."""
    floor = {r.scenario: r for r in rows if r.client.startswith("raw")}
    by_scenario = {r.scenario: r for r in rows}
    for r in rows:
        f = floor.get(r.scenario)
        if not f or r is f or r.p50_us is None:
            continue
        w = by_scenario.get(ceiling.get(r.scenario, ""))
        over_wrk = f"; raw p50 {f.p50_us - w.p50_us:+,.0f} µs and this {r.p50_us - w.p50_us:+,.0f} µs over wrk" if (
            w and w.p50_us) else ""
        cpu = f"; CPU per request {r.cpu_us / f.cpu_us:.2f}x raw" if r.cpu_us and f.cpu_us else ""
        print(f"- {r.client}, {r.scenario}: {r.rate / f.rate:.2f}x raw throughput; p50 {r.p50_us / f.p50_us:.2f}x raw "
              f"({r.p50_us - f.p50_us:+,.0f} µs){cpu}{over_wrk}")


if __name__ == "__main__":
    sys.exit(main())
