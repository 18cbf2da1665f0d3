"""Start-up: what importing the module and building a first `Client` add to an interpreter's start,
and what each further `Client` costs.

1. Whole processes, timed from outside: `python -c "import _sorvane; _sorvane.Client('{}')"`
   against `python -c pass`, same interpreter, same environment (SSL_CERT_FILE set to the system
   bundle, PYTHONPATH naming the module), run in turn A B A B ... after warm-up runs. Wall time
   from just before the start to just after the child is reaped; CPU is the child's user +
   system time as the kernel accounts it. The ratio is taken pair by pair (so drift of the
   machine's speed during the run cancels out) and its median reported.
2. In one process: after the first `Client('{}')`, FURTHER more are built one after another;
   the median time of one.
3. Counts that do not depend on the machine's load, one process of each: the symbol relocations
   the dynamic loader made (`LD_DEBUG=statistics`, "final number of relocations") and the shared
   libraries the module's process has mapped that `python -c pass` has not.

usage: bench_startup.py [--quick] [--results FILE]
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time

import harness
import targets

RUNS = 40  # pairs of processes
WARMUP = 3
FURTHER = 300
CERT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MODULE_CODE = "import _sorvane; _sorvane.Client('{}')"


def run_once(argv: list[str], env: dict) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of one child process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read()
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} exited {proc.returncode}: {err.decode(errors='replace')[-300:]}")
    return wall, usage.ru_utime + usage.ru_stime


def further_clients(env: dict, count: int) -> float:
    """Median µs of one `Client('{}')` after the first, measured in a child with `env`."""
    code = (
        "import _sorvane, time, statistics\n"
        "_sorvane.Client('{}')\n"
        "t = []\n"
        f"for _ in range({count}):\n"
        "    t0 = time.perf_counter(); _sorvane.Client('{}'); t.append(time.perf_counter() - t0)\n"
        "print(statistics.median(t) * 1e6)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300, check=True)
    return float(out.stdout.split()[-1])


def loader_counts(env: dict) -> tuple[int, int, list[str]]:
    """(relocations of the module's process, of `python -c pass`, libraries only the first maps)."""
    maps = "\nprint('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '.so' in l})))"

    def run(code: str) -> tuple[int, set[str]]:
        out = subprocess.run([sys.executable, "-c", code + maps], env={**env, "LD_DEBUG": "statistics"},
                             capture_output=True, text=True, timeout=60, check=True)
        relocations = [int(line.rsplit(":", 1)[1]) for line in out.stderr.splitlines()
                       if "final number of relocations:" in line]
        return (relocations[-1] if relocations else -1), {os.path.basename(p) for p in out.stdout.split()}

    module, module_libs = run(MODULE_CODE)
    bare, bare_libs = run("pass")
    return module, bare, sorted(module_libs - bare_libs)


def main() -> int:
    ap = harness.argument_parser("fewer runs")
    args = ap.parse_args()
    runs, further = (8, 50) if args.quick else (RUNS, FURTHER)

    env = dict(os.environ)
    if os.path.exists(CERT_BUNDLE):
        env["SSL_CERT_FILE"] = CERT_BUNDLE
    a = [sys.executable, "-c", MODULE_CODE]
    b = [sys.executable, "-c", "pass"]
    try:
        for _ in range(WARMUP):
            run_once(a, env)
            run_once(b, env)
    except RuntimeError as e:
        print(f"- skipped: start-up: {e}")
        return 0
    wall_a, wall_b, cpu_a, cpu_b, ratios = [], [], [], [], []
    for _ in range(runs):
        wa, ca = run_once(a, env)
        wb, cb = run_once(b, env)
        wall_a.append(wa), wall_b.append(wb), cpu_a.append(ca), cpu_b.append(cb)
        ratios.append(wa / wb)
    further_us = further_clients(env, further)
    relocations, pass_relocations, libraries = loader_counts(env)

    med = statistics.median
    data = {
        "runs": runs,
        "ssl_cert_file": env.get("SSL_CERT_FILE"),
        "module_wall_ms": med(wall_a) * 1e3,
        "pass_wall_ms": med(wall_b) * 1e3,
        "module_cpu_ms": med(cpu_a) * 1e3,
        "pass_cpu_ms": med(cpu_b) * 1e3,
        "wall_ratio": med(ratios),
        "wall_ms_range": [min(wall_a) * 1e3, max(wall_a) * 1e3],
        "further_client_us": further_us,
        "further_count": further,
        "relocations": relocations,
        "pass_relocations": pass_relocations,
        "libraries": libraries,
    }
    print(f"\n### Start-up ({runs} runs of each, in turn; SSL_CERT_FILE={env.get('SSL_CERT_FILE', 'unset')})\n")
    print("| command | wall ms (median) | wall ms (min–max) | CPU ms (median) |")
    print("|---|---:|---:|---:|")
    print(f"| `python -c pass` | {data['pass_wall_ms']:.1f} | {min(wall_b) * 1e3:.1f}–{max(wall_b) * 1e3:.1f} | "
          f"{data['pass_cpu_ms']:.1f} |")
    print(f"| `python -c \"{MODULE_CODE}\"` | {data['module_wall_ms']:.1f} | "
          f"{min(wall_a) * 1e3:.1f}–{max(wall_a) * 1e3:.1f} | {data['module_cpu_ms']:.1f} |")
    print(f"\n- import + first Client: {data['wall_ratio']:.2f}x `python -c pass` (median of paired ratios), "
          f"+{data['module_wall_ms'] - data['pass_wall_ms']:.1f} ms wall, "
          f"+{data['module_cpu_ms'] - data['pass_cpu_ms']:.1f} ms CPU")
    print(f"- each further Client('{{}}') in one process: {further_us:,.0f} µs (median of {further})")
    print(f"- symbol relocations by the dynamic loader: {relocations:,} (`python -c pass`: {pass_relocations:,}); "
          f"shared objects mapped beyond `python -c pass`'s: {', '.join(libraries) or 'none'}")
    harness.save_section(args.results, "startup", data)
    targets.print_for("startup", data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
