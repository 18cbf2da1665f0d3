"""Local servers and fixtures for the request benchmarks.

Everything here listens on 127.0.0.1 only and is started and stopped by the benchmark that uses it.

- `Nginx`: nginx in the foreground from a temporary prefix, answering every POST with a canned
  body (a ~1 KB or a ~200 KB chat.completion, or a static server-sent-event stream).
- `DribbleServer`: a small asyncio server in a child process that keeps many streams open and
  sends one chunk event per stream every `interval` seconds, for the memory benchmark.
- The canned bodies, the request, the roster file and the `_sorvane` client configuration; each
  body also in the Anthropic messages shape (the same text and usage), served under `/messages`.
"""
from __future__ import annotations

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
HOST = "127.0.0.1"

REQUEST = {"model": "bench/m", "messages": [{"role": "user", "content": "hi"}]}
REQUEST_JSON = json.dumps(REQUEST)
STREAM_REQUEST_JSON = json.dumps({**REQUEST, "stream": True})
# The same request to the model the roster serves over the Anthropic messages protocol.
ANTHROPIC_REQUEST_JSON = json.dumps({**REQUEST, "model": "bench/claude"})
ANTHROPIC_STREAM_REQUEST_JSON = json.dumps({**REQUEST, "model": "bench/claude", "stream": True})

_REPLY_TEXT = (
    "Loopback benchmarks measure what a client adds on top of the network: parsing the request, "
    "routing it, writing the body, reading the reply and handing it back to Python. The server "
    "answers every request with this same canned completion, so it never limits the client. "
    "This paragraph is long enough to make the whole reply about one kilobyte, which is a "
    "typical size for a short chat answer with usage figures attached."
)


def reply_body() -> bytes:
    """A typical ~1 KB whole chat completion."""
    reply = {
        "id": "chatcmpl-bench0000000000000000000000",
        "object": "chat.completion",
        "created": 1700000000,
        "model": "m",
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": _REPLY_TEXT, "refusal": None, "annotations": []},
                "logprobs": None,
                "finish_reason": "stop",
            }
        ],
        "usage": {
            "prompt_tokens": 8,
            "completion_tokens": 92,
            "total_tokens": 100,
            "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
            "completion_tokens_details": {
                "reasoning_tokens": 0,
                "audio_tokens": 0,
                "accepted_prediction_tokens": 0,
                "rejected_prediction_tokens": 0,
            },
        },
        "service_tier": "default",
        "system_fingerprint": "fp_bench0001",
    }
    return json.dumps(reply, indent=1).encode()


def _long_answer(size: int) -> str:
    """A long assistant answer of about `size` bytes of UTF-8, shaped like real model output:
    Markdown paragraphs, lists, quoted words, code blocks with backslashes and tabs, a few
    characters beyond ASCII, so the JSON text carries the usual escapes."""
    parts = [
        "## Section {i}\n\n",
        "The \"reply path\" of a client reads every byte the server sends, twice at least: once to "
        "find where each string ends and once to copy it out. On a long answer — like this one — the "
        "work per byte is what shows, not the work per request. ",
        "Naïve code looks at one byte at a time; careful code looks at eight or sixteen, and copies "
        "whole runs of plain text in one go.\n\n",
        "- item {i}: a line of a list, with `inline code` and an em dash — here\n"
        "- another item: «quoted» text, a path C:\\Users\\bench\\file{i}.txt and a tab\there\n\n",
        "```python\ndef f{i}(x):\n\treturn \"value: %d\\n\" % x\n```\n\n",
    ]
    out, n, i = [], 0, 0
    while n < size:
        for p in parts:
            text = p.format(i=i)
            out.append(text)
            n += len(text.encode())
        i += 1
    return "".join(out)


def big_reply_body(size: int = 200_000) -> bytes:
    """A whole chat completion of about `size` bytes (one long answer), written as providers do:
    pretty-printed, UTF-8 kept as it is."""
    reply = json.loads(reply_body())
    reply["choices"][0]["message"]["content"] = ""
    overhead = len(json.dumps(reply, indent=1, ensure_ascii=False).encode())
    content = _long_answer(size - overhead)
    reply["choices"][0]["message"]["content"] = content
    reply["usage"]["completion_tokens"] = len(content) // 4
    reply["usage"]["total_tokens"] = reply["usage"]["completion_tokens"] + 8
    return json.dumps(reply, indent=1, ensure_ascii=False).encode()


def chunk_event(i: int, n: int, content: str | None = None) -> bytes:
    """The `i`-th of `n` chat.completion.chunk events as one SSE event (i == 0 opens the message);
    `content` in place of the event's own."""
    if i == 0:
        delta, finish = {"role": "assistant", "content": "", "refusal": None}, None
    elif i == n - 1 and content is None:
        delta, finish = {}, "stop"
    else:
        delta, finish = {"content": f"tok{i} " if content is None else content}, None
    chunk = {
        "id": "chatcmpl-bench0000000000000000000000",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": "m",
        "service_tier": "default",
        "system_fingerprint": "fp_bench0001",
        "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}],
    }
    return b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n"


DONE_EVENT = b"data: [DONE]\n\n"


def anthropic_reply_body() -> bytes:
    """The whole reply of `reply_body` as an Anthropic message."""
    message = {
        "id": "msg_bench0000000000000000000000",
        "type": "message",
        "role": "assistant",
        "model": "claude",
        "content": [{"type": "text", "text": _REPLY_TEXT}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 8, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": 92, "service_tier": "standard"},
    }
    return json.dumps(message, indent=1).encode()


def anthropic_events(n: int) -> list:
    """The events of an Anthropic stream that gives the caller `n` chunks, like `sse_body(n)`:
    message_start, a text block's start and its deltas, and message_delta each give one;
    content_block_stop and message_stop give none."""
    message = json.loads(anthropic_reply_body())
    message.update(content=[], stop_reason=None)
    message["usage"]["output_tokens"] = 1
    events = [{"type": "message_start", "message": message},
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}]
    events += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": f"tok{i} "}}
               for i in range(2, n - 1)]
    events += [{"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": n}},
               {"type": "message_stop"}]
    return events


def anthropic_sse_body(n: int) -> bytes:
    return b"".join(b"event: " + e["type"].encode() + b"\ndata: " + json.dumps(e, separators=(",", ":")).encode() +
                    b"\n\n" for e in anthropic_events(n))


def sse_body(n: int) -> bytes:
    return b"".join(chunk_event(i, n) for i in range(n)) + DONE_EVENT


LONG_STREAM_EVENTS = 2000
SHORT_STREAM_EVENTS = 10


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on {HOST}:{port} after {timeout} s")
            time.sleep(0.02)


class Nginx:
    """nginx from Debian on a free unprivileged port, with its own prefix in a temp dir."""

    def __init__(self, workers: int = 4, tls: bool = False) -> None:
        self.workers = workers
        # With `tls`: a second port serving the same locations over TLS (HTTP/1.1), with a
        # certificate for 127.0.0.1 made now (`cert`, which the clients are told to trust).
        self.tls_port = free_port() if tls else None
        self.cert: Path | None = None
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(self.binary):
            raise RuntimeError("nginx is not installed (bench/run.sh installs nginx-light)")
        self.port = free_port()
        self.dir = Path(tempfile.mkdtemp(prefix="sorvane-bench-nginx-"))
        self.proc: subprocess.Popen | None = None

    @property
    def base(self) -> str:
        return f"http://{HOST}:{self.port}"

    def __enter__(self) -> "Nginx":
        # Workers may run as an unprivileged user when we are root: the prefix must be readable.
        os.chmod(self.dir, 0o755)
        www = self.dir / "www"
        www.mkdir()
        (self.dir / "tmp").mkdir()
        (www / "reply.json").write_bytes(reply_body())
        (www / "big.json").write_bytes(big_reply_body())
        (www / "long.sse").write_bytes(sse_body(LONG_STREAM_EVENTS))
        (www / "short.sse").write_bytes(sse_body(SHORT_STREAM_EVENTS))
        (www / "anthropic_reply.json").write_bytes(anthropic_reply_body())
        (www / "anthropic_long.sse").write_bytes(anthropic_sse_body(LONG_STREAM_EVENTS))
        (www / "anthropic_short.sse").write_bytes(anthropic_sse_body(SHORT_STREAM_EVENTS))
        conf = (HERE / "nginx" / "nginx.conf.in").read_text()
        conf = conf.replace("@TLS@", self._tls_lines())
        conf = (
            conf.replace("@DIR@", str(self.dir)).replace("@PORT@", str(self.port)).replace("@WORKERS@", str(self.workers))
        )
        (self.dir / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(
            [self.binary, "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"), "-e", str(self.dir / "error.log")],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        try:
            wait_for_port(self.port)
            if self.tls_port:
                wait_for_port(self.tls_port)
        except RuntimeError:
            self.__exit__(None, None, None)
            raise
        return self

    @property
    def tls_base(self) -> str:
        return f"https://{HOST}:{self.tls_port}"

    def _tls_lines(self) -> str:
        if not self.tls_port:
            return ""
        self.cert, key = self.dir / "cert.pem", self.dir / "key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(self.cert), "-days", "2", "-subj", f"/CN={HOST}",
             "-addext", f"subjectAltName=IP:{HOST}"],
            check=True, capture_output=True,
        )
        return (f"        listen {HOST}:{self.tls_port} ssl backlog=4096;\n"
                f"        ssl_certificate {self.cert};\n        ssl_certificate_key {key};\n"
                "        ssl_session_cache shared:bench:10m;")

    def accepts(self) -> int:
        """The connections nginx has accepted so far (over TLS, each is a handshake), this call's
        own connection included."""
        conn = http.client.HTTPConnection(HOST, self.port)
        try:
            conn.request("GET", "/status")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        return int(text.split("\n")[2].split()[0])

    def __exit__(self, *exc) -> None:
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)  # fast shutdown of master and workers
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


class DribbleServer:
    """Child process running `dribble_server.py`: slow SSE streams, one event per `interval` s."""

    def __init__(self, interval: float, events: int, first_bytes: int = 0) -> None:
        self.port = free_port()
        self.interval = interval
        self.events = events
        self.first_bytes = first_bytes  # a content event of this many characters after the first
        self.proc: subprocess.Popen | None = None

    @property
    def base(self) -> str:
        return f"http://{HOST}:{self.port}"

    def __enter__(self) -> "DribbleServer":
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "dribble_server.py"), str(self.port), str(self.interval), str(self.events),
             str(self.first_bytes)]
        )
        wait_for_port(self.port)
        return self

    def __exit__(self, *exc) -> None:
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


# The roster file every benchmark reads (the C++ ones too).
ROSTER = HERE / "roster.yaml"


def sorvane_config(base_url: str, idle_base_url: str | None = None) -> str:
    """`Client` configuration: the roster file, the `bench` provider pointed at `base_url` and,
    when given, the `idle` provider pointed at `idle_base_url`."""
    providers = {"bench": {"api_key": "x", "base_url": base_url}}
    if idle_base_url is not None:
        providers["idle"] = {"api_key": "x", "base_url": idle_base_url}
    return json.dumps({"specs_path": str(ROSTER), "providers": providers})
