"""The clients compared by the benchmarks, each pointed at the same local server.

- `_sorvane`: the module under test, imported from PYTHONPATH (bench/run.sh builds it).
- raw: `http.client` keep-alive (blocking) and a minimal asyncio HTTP/1.1 keep-alive client:
  the floor, doing nothing but HTTP.
- `openai`: the `openai` package from PyPI (installed by bench/run.sh into its own venv).
"""
from __future__ import annotations

import asyncio
import http.client
import importlib
import json
import ssl

from servers import HOST, REQUEST, REQUEST_JSON, STREAM_REQUEST_JSON

HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer x"}


def optional_import(name: str):
    """The module, or the reason it cannot be imported (a str)."""
    try:
        return importlib.import_module(name)
    except Exception as e:  # ImportError or anything the import itself raised
        return f"{name} not importable: {e}"


def sorvane_probe(sorvane, config: str) -> str | None:
    """None when a whole request through `_sorvane` works against the server, else why not."""
    try:
        client = sorvane.Client(config)
        reply = json.loads(client.chat_completions(REQUEST_JSON))
        if reply.get("object") != "chat.completion":
            return f"unexpected reply: {reply!r:.200}"
    except Exception as e:
        return f"_sorvane request failed: {e!r:.300}"
    return None


def sorvane_stream_probe(sorvane, config: str) -> str | None:
    try:
        client = sorvane.Client(config)
        stream = client.chat_completions_stream(STREAM_REQUEST_JSON)
        n = 0
        while stream.next() is not None:
            n += 1
        if n == 0:
            return "the stream gave no chunk"
    except Exception as e:
        return f"_sorvane stream failed: {e!r:.300}"
    return None


# ---- raw HTTP -----------------------------------------------------------------------------------


def raw_sync_caller(port: int, path: str, body: str = REQUEST_JSON, parse: bool = False,
                    tls: ssl.SSLContext | None = None):
    """One keep-alive connection (over TLS with `tls`); each call POSTs and reads the whole body
    (and, with `parse`, decodes it with json.loads)."""
    conn = http.client.HTTPSConnection(HOST, port, context=tls) if tls else http.client.HTTPConnection(HOST, port)
    data = body.encode()

    def call() -> bytes:
        conn.request("POST", path, data, HEADERS)
        r = conn.getresponse()
        out = r.read()
        if r.status != 200:
            raise RuntimeError(f"status {r.status}")
        return out

    if not parse:
        return call
    loads = json.loads
    return lambda: loads(call())


class RawAsyncConnection:
    """A minimal HTTP/1.1 keep-alive client on asyncio streams (Content-Length replies only)."""

    def __init__(self, port: int, path: str, body: str = REQUEST_JSON, tls: ssl.SSLContext | None = None) -> None:
        self.port, self.tls = port, tls
        data = body.encode()
        self.request = (
            f"POST {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nContent-Type: application/json\r\n"
            f"Authorization: Bearer x\r\nContent-Length: {len(data)}\r\n\r\n"
        ).encode() + data
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None

    async def open(self) -> "RawAsyncConnection":
        self.reader, self.writer = await asyncio.open_connection(HOST, self.port, ssl=self.tls)
        return self

    async def post(self) -> bytes:
        self.writer.write(self.request)
        head = await self.reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head[:40])
        length = None
        for line in head.split(b"\r\n"):
            if line[:15].lower() == b"content-length:":
                length = int(line[15:])
        if length is None:
            raise RuntimeError("reply without Content-Length")
        return await self.reader.readexactly(length)

    async def close(self) -> None:
        self.writer.close()
        await self.writer.wait_closed()


class RawAsyncPool:
    """`size` connections handed out one per call; awaitable call, as the harness wants."""

    def __init__(self, port: int, path: str, size: int, tls: ssl.SSLContext | None = None) -> None:
        self.port, self.path, self.size, self.tls = port, path, size, tls
        self.free: asyncio.Queue[RawAsyncConnection] = asyncio.Queue()
        self.all: list[RawAsyncConnection] = []

    async def open(self) -> "RawAsyncPool":
        for _ in range(self.size):
            c = await RawAsyncConnection(self.port, self.path, tls=self.tls).open()
            self.all.append(c)
            self.free.put_nowait(c)
        return self

    async def __call__(self) -> bytes:
        c = self.free.get_nowait()  # never empty: one connection per worker
        try:
            return await c.post()
        finally:
            self.free.put_nowait(c)

    async def aclose(self) -> None:
        for c in self.all:
            await c.close()


# ---- openai package ----------------------------------------------------------------------------


def openai_kwargs(base_url: str) -> dict:
    return {"base_url": base_url, "api_key": "x", "max_retries": 0}


OPENAI_ARGS = {"model": REQUEST["model"], "messages": REQUEST["messages"]}
