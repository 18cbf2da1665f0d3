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


def in_forked_child(fn, timeout: float = 30.0, what: str = "the forked child"):
    """Forks this process: the child runs `fn()`, hands its value (anything JSON can carry) back
    through a pipe and ends at once (os._exit: nothing of the parent's exit runs twice). Returns
    that value; fails with the child's traceback when `fn` raised, and with a clear message when the
    child did not finish within `timeout` seconds (it is killed then)."""
    import json
    import select
    import signal
    import time
    import traceback

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            payload = json.dumps({"value": fn()})
        except BaseException:
            payload = json.dumps({"error": traceback.format_exc()})
        data = payload.encode()
        while data:
            data = data[os.write(write_end, data):]
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    received = []
    try:
        while True:
            left = deadline - time.monotonic()
            ready = select.select([read_end], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError(f"{what} did not finish within {timeout} s (hung)")
            piece = os.read(read_end, 65536)
            if not piece:
                break
            received.append(piece)
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"{what} ended with status {status}"
    outcome = json.loads(b"".join(received) or b"{}")
    if "error" in outcome or "value" not in outcome:
        raise AssertionError(f"{what} failed:\n{outcome.get('error', 'without a word')}")
    return outcome["value"]
