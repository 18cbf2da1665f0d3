"""Running a piece of a test in a child interpreter, with a bounded wait: for what could hang or
kill the test run (a lock held across a wait, a signal, the interpreter shutting down)."""

import os
import subprocess
import sys
import textwrap

import _sorvane

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def run_python(script: str, timeout: float = 60.0, what: str = "the child") -> subprocess.CompletedProcess:
    """Runs `script` (dedented) in a fresh interpreter that imports the same `_sorvane` and can
    import the test helpers; fails the test with a clear message when it does not end within
    `timeout` seconds."""
    env = dict(os.environ)
    paths = [os.path.dirname(_sorvane.__file__), TESTS_DIR]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{what} did not finish within {timeout} s (hung); its output so far:\n"
                             f"stdout: {e.stdout!r}\nstderr: {e.stderr!r}") from None


def check_output(proc: subprocess.CompletedProcess) -> str:
    """The child's stdout, once it exited with 0; its stderr is shown otherwise."""
    assert proc.returncode == 0, f"the child exited with {proc.returncode}:\n{proc.stderr.decode(errors='replace')}"
    return proc.stdout.decode()


def in_thread(fn, timeout: float, what: str):
    """Runs `fn()` on a thread of its own and returns its value, failing the test with a clear
    message when it has not finished within `timeout` seconds (the thread is left behind, as a
    daemon, so the run goes on)."""
    import threading

    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed to the test's thread
            out["error"] = e

    worker = threading.Thread(target=run, daemon=True, name=what)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise AssertionError(f"{what} did not finish within {timeout} s (hung)")
    if "error" in out:
        raise out["error"]
    return out["value"]


class Ticker:
    """A Python thread that counts while it runs (`ticks`): it advances only while no thread keeps
    the interpreter lock. Use as a context manager; leaving it stops and joins the thread."""

    def __init__(self):
        import threading

        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="ticker")

    def _run(self):
        import time

        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
