"""A slow server-sent-event server on 127.0.0.1 for the many-open-streams benchmark.

usage: dribble_server.py PORT INTERVAL EVENTS [FIRST_BYTES]

Every POST gets a `text/event-stream` reply (chunked) whose first chunk event is sent at once and
whose next ones follow one every INTERVAL seconds, EVENTS in all, then `data: [DONE]`. With
FIRST_BYTES, a content event of that many characters follows the first one at once (a large event
early in a stream). So a
stream stays open for about EVENTS * INTERVAL seconds unless the client drops it first. It runs
until SIGTERM and never sends anything to any other address.
"""
from __future__ import annotations

import asyncio
import signal
import sys

from servers import DONE_EVENT, HOST, chunk_event


def chunked(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


async def read_request(reader: asyncio.StreamReader) -> bool:
    """Reads one request (head and body); False at end of connection."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return True


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, interval: float, events: int,
                first_bytes: int) -> None:
    large = chunked(chunk_event(1, events, content="x" * first_bytes)) if first_bytes else b""
    try:
        while await read_request(reader):
            writer.write(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n" + chunked(chunk_event(0, events)) + large
            )
            await writer.drain()
            for i in range(1, events):
                await asyncio.sleep(interval)
                writer.write(chunked(chunk_event(i, events)))
                await writer.drain()
            writer.write(chunked(DONE_EVENT) + b"0\r\n\r\n")
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    except asyncio.CancelledError:
        pass  # the server is shutting down
    finally:
        writer.close()


async def main(port: int, interval: float, events: int, first_bytes: int) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, interval, events, first_bytes), HOST, port, backlog=4096, limit=1 << 20
    )
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]),
                     int(sys.argv[4]) if len(sys.argv) > 4 else 0))
