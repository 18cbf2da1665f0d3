"""A fake upstream provider for tests: a small HTTP/1.1 server on 127.0.0.1 (plain or TLS)
that records every request and answers from a per-test script.

Script a reply per request, in order; requests beyond the script get the default reply
(200 with an empty JSON object)::

    provider.reply(json={"id": "x"}, headers={"x-request-id": "r1"})
    provider.reply(status=429, json={"error": {...}}, headers={"retry-after": "3"})
    provider.stream([sse({"id": "c1"}), DONE], gap=0.05)    # chunked SSE pieces
    provider.stream([sse({"id": "c1"})], close_early=True)  # body cut off mid-stream
    provider.hang()                                         # never answers
    provider.respond(echoing_key(401))                      # an error quoting the key it was sent
    provider.respond(quoting_headers(502))                  # an HTML page listing the request headers
    provider.flood(lambda: repeat(b"x" * 65536, 4096))      # a hostile body: pieces made as sent

Anthropic mode: the same server speaking the Anthropic messages wire::

    provider.reply(json=anthropic_message([{"type": "text", "text": "hi"}]))
    provider.reply(status=529, json=anthropic_error_body("overloaded_error", "busy"))
    provider.anthropic_stream(anthropic_text_events(["Hel", "lo"]))   # `event:` + `data:` lines
    provider.anthropic_stream([anthropic_recorded_event('{"type": "ping"}')])  # data text as given

then look at ``provider.requests`` (``Recorded``: method, path, headers, body, ``json()``, and
``peer``, the client's port, which tells the connections apart).
``provider.serve_default(reply_or_function)`` changes what requests beyond the script get.
Every wait is bounded and the server stops at the end of the test, releasing hung replies.

``OAuthTokenEndpoint`` and ``FakeMetadataServer`` make a provider answer as an OAuth token
endpoint (checking each grant, RS256 assertions included) or as a cloud instance metadata server.
"""

from __future__ import annotations

import base64
import datetime
import ipaddress
import json as jsonlib
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Optional, Union
from urllib.parse import parse_qsl

DONE = b"data: [DONE]\n\n"

# Upper bound for any wait inside the server, so a forgotten test never hangs the run.
MAX_WAIT = 30.0


def sse(data, event: Optional[str] = None) -> bytes:
    """One server-sent event: `data` as JSON (or text/bytes as given), ended by a blank line."""
    if isinstance(data, bytes):
        payload = data
    elif isinstance(data, str):
        payload = data.encode()
    else:
        payload = jsonlib.dumps(data, separators=(",", ":")).encode()
    head = b"event: " + event.encode() + b"\n" if event else b""
    return head + b"data: " + payload + b"\n\n"


def anthropic_event(event) -> bytes:
    """One Anthropic stream event: an `event:` line naming its type (when it is a string), then
    its data. `event` is a JSON object (dict), or data text/bytes sent as given."""
    name = event.get("type") if isinstance(event, dict) else None
    return sse(event, event=name if isinstance(name, str) else None)


def anthropic_recorded_event(data: str) -> bytes:
    """One Anthropic stream event as the API sends it: the `event:` line naming the type found in
    `data`, then `data` exactly as given (its spacing included)."""
    return sse(data, event=jsonlib.loads(data)["type"])


def anthropic_usage(input_tokens=3, output_tokens=1, **extra) -> dict:
    return {"input_tokens": input_tokens, "output_tokens": output_tokens, **extra}


def anthropic_message(content=None, *, id="msg_1", model="claude-up", stop_reason="end_turn",
                      stop_sequence=None, usage=None, **extra) -> dict:
    """A whole Anthropic reply (also the `message` of a message_start event), members in the
    wire's order, `extra` after them."""
    return {"id": id, "type": "message", "role": "assistant",
            "content": [{"type": "text", "text": "hello"}] if content is None else content,
            "model": model, "stop_reason": stop_reason, "stop_sequence": stop_sequence,
            "usage": anthropic_usage() if usage is None else usage, **extra}


def anthropic_error_body(error_type: str, message: str, **extra) -> dict:
    """The body of an Anthropic error reply, and the data of an `error` stream event."""
    return {"type": "error", "error": {"type": error_type, "message": message}, **extra}


def anthropic_text_events(pieces, *, id="msg_1", model="claude-up", stop_reason="end_turn",
                          input_tokens=3, output_tokens=1, ping=False) -> list:
    """The events of a streamed reply of one text block made of `pieces`, ending in
    message_stop."""
    start = anthropic_message([], id=id, model=model, stop_reason=None,
                              usage=anthropic_usage(input_tokens, 1))
    events = [{"type": "message_start", "message": start}]
    if ping:
        events.append({"type": "ping"})
    events.append({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
    events += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}}
               for p in pieces]
    events.append({"type": "content_block_stop", "index": 0})
    events.append({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                   "usage": {"output_tokens": output_tokens}})
    events.append({"type": "message_stop"})
    return events


@dataclass
class Recorded:
    method: str
    path: str
    headers: list  # [(name, value)] as sent, names with their case
    body: bytes
    peer: int = 0  # the client's port: tells the connections a request came on apart

    def header(self, name: str) -> Optional[str]:
        """First value of `name`, any case; None when absent."""
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None

    def header_names(self) -> list:
        return [n.lower() for n, _ in self.headers]

    def json(self):
        return jsonlib.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    headers: list = field(default_factory=list)  # [(name, value)]
    body: bytes = b""  # whole body (Content-Length), unless `pieces` is set
    pieces: Optional[list] = None  # chunked body, one chunk per piece
    delay: float = 0.0  # before the status line
    gap: float = 0.0  # between pieces
    close_early: bool = False  # drop the connection after the pieces (no final chunk)
    hang: bool = False  # read the request, then never answer
    # Hostile: the body's pieces made as they are sent (an endless or huge body), written raw
    # after the head when it declares a Content-Length, else one chunk each.
    flood: Optional[Callable[[], Iterable[bytes]]] = None
    # Close the connection this many seconds after the reply, without a `Connection: close` header
    # (as servers close kept-alive connections on their own clock); None keeps it open.
    close_after: Optional[float] = None


def _as_header_list(headers) -> list:
    if headers is None:
        return []
    if isinstance(headers, dict):
        return list(headers.items())
    return list(headers)


class FakeProvider:
    def __init__(self, tls: Optional[ssl.SSLContext] = None, backlog: Optional[int] = None):
        self._tls = tls
        self._lock = threading.Lock()
        self._script: list = []
        self._default = None
        self._requests: list = []
        self._arrived = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._connections: set = set()
        self._threads: list = []
        self.connections = 0
        self.open_connections = 0  # connections being served now
        self.peak_connections = 0  # the most served at once
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, name="fake-provider", daemon=True)
        self._acceptor.start()

    # --- what tests use ---

    @property
    def url(self) -> str:
        """Base URL of the provider (no trailing slash)."""
        scheme = "https" if self._tls else "http"
        host = "localhost" if self._tls else "127.0.0.1"
        return f"{scheme}://{host}:{self.port}"

    def reply(self, status: int = 200, json=None, body: Union[bytes, str, None] = None, headers=None,
              delay: float = 0.0, content_type: Optional[str] = "application/json") -> "FakeProvider":
        """Queues a whole reply (Content-Length body): `json` is serialized, else `body` is sent as is."""
        if json is not None:
            data = jsonlib.dumps(json).encode()
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = body or b""
        hdrs = _as_header_list(headers)
        if content_type and not any(n.lower() == "content-type" for n, _ in hdrs):
            hdrs.insert(0, ("Content-Type", content_type))
        return self.respond(Reply(status=status, headers=hdrs, body=data, delay=delay))

    def stream(self, pieces: Iterable[Union[bytes, str]], status: int = 200, headers=None, delay: float = 0.0,
               gap: float = 0.0, close_early: bool = False) -> "FakeProvider":
        """Queues a chunked event-stream reply sending each piece as one chunk."""
        hdrs = _as_header_list(headers)
        if not any(n.lower() == "content-type" for n, _ in hdrs):
            hdrs.insert(0, ("Content-Type", "text/event-stream"))
        data = [p.encode() if isinstance(p, str) else p for p in pieces]
        return self.respond(Reply(status=status, headers=hdrs, pieces=data, delay=delay, gap=gap,
                                  close_early=close_early))

    def anthropic_stream(self, events: Iterable, **kwargs) -> "FakeProvider":
        """Queues an Anthropic event stream: each event (see `anthropic_event`) is one piece;
        bytes are sent as given. Takes the keyword arguments of `stream`."""
        return self.stream([e if isinstance(e, bytes) else anthropic_event(e) for e in events], **kwargs)

    def flood(self, pieces: Callable[[], Iterable[bytes]], status: int = 200, headers=None,
              content_length: Optional[int] = None, content_type: str = "application/json",
              gap: float = 0.0) -> "FakeProvider":
        """Queues a hostile reply: the body pieces that `pieces()` yields, sent as fast as the
        client takes them (or `gap` seconds apart). With `content_length` the head declares that
        length (however many bytes follow), else the body is chunked. Sending stops when the
        pieces run out, the client goes away or the provider stops."""
        hdrs = _as_header_list(headers)
        if not any(n.lower() == "content-type" for n, _ in hdrs):
            hdrs.insert(0, ("Content-Type", content_type))
        if content_length is not None:
            hdrs.append(("Content-Length", str(content_length)))
        return self.respond(Reply(status=status, headers=hdrs, flood=pieces, gap=gap))

    def hang(self) -> "FakeProvider":
        """Queues a request that is read and never answered (released when the test ends)."""
        return self.respond(Reply(hang=True))

    def respond(self, reply: Union[Reply, Callable[[Recorded], Reply]]) -> "FakeProvider":
        """Queues a Reply, or a function that makes one from the request."""
        with self._lock:
            self._script.append(reply)
        return self

    def serve_default(self, reply: Union[Reply, Callable[[Recorded], Reply], None]) -> "FakeProvider":
        """Sets the Reply (or function making one) for requests beyond the script; None restores
        the default 200 with an empty JSON object."""
        with self._lock:
            self._default = reply
        return self

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, count: int, timeout: float = 5.0) -> list:
        """Waits (bounded) until `count` requests have arrived; returns them all."""
        deadline = time.monotonic() + min(timeout, MAX_WAIT)
        with self._arrived:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} requests, got {len(self._requests)}")
                self._arrived.wait(left)
            return list(self._requests)

    def close(self) -> None:
        self._stop.set()
        self._acceptor.join(MAX_WAIT)
        self._listener.close()
        with self._lock:
            conns = list(self._connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass
        for t in list(self._threads):
            t.join(5.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- server side ---

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), name="fake-provider-conn", daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock: socket.socket) -> None:
        sock.settimeout(MAX_WAIT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._connections.add(sock)
            self.open_connections += 1
            self.peak_connections = max(self.peak_connections, self.open_connections)
        try:
            if self._tls:
                sock = self._tls.wrap_socket(sock, server_side=True)
                with self._lock:
                    self._connections.add(sock)
            peer = sock.getpeername()[1]
            reader = sock.makefile("rb")
            while not self._stop.is_set():
                request = self._read_request(reader)
                if request is None:
                    return
                request.peer = peer
                with self._arrived:
                    self._requests.append(request)
                    self._arrived.notify_all()
                    step = self._script.pop(0) if self._script else self._default
                reply = step(request) if callable(step) else (step or Reply(headers=[("Content-Type", "application/json")], body=b"{}"))
                if not self._answer(sock, reply):
                    return
                if reply.close_after is not None:
                    self._sleep(reply.close_after)
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self._lock:
                self.open_connections -= 1

    @staticmethod
    def _read_request(reader) -> Optional[Recorded]:
        line = reader.readline(65536)
        if not line:
            return None
        method, target, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = []
        while True:
            h = reader.readline(65536)
            if not h:
                return None
            h = h.decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append((name, value.strip(" \t")))
        rec = Recorded(method, target, headers, b"")
        if (rec.header("transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(reader.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while reader.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += reader.read(size)
                reader.readline()
            rec.body = body
        else:
            length = int(rec.header("content-length") or 0)
            rec.body = reader.read(length) if length else b""
        return rec

    def _sleep(self, seconds: float) -> bool:
        """Sleeps unless the provider stops first; False when stopping."""
        return not self._stop.wait(min(seconds, MAX_WAIT)) if seconds > 0 else not self._stop.is_set()

    def _answer(self, sock, reply: Reply) -> bool:
        """Writes one reply; False when the connection is to be closed."""
        if reply.hang:
            self._stop.wait(MAX_WAIT)
            return False
        if reply.delay and not self._sleep(reply.delay):
            return False
        head = [f"HTTP/1.1 {reply.status} {_reason(reply.status)}"]
        head += [f"{n}: {v}" for n, v in reply.headers]
        if reply.flood is not None:
            return self._flood(sock, head, reply)
        if reply.pieces is None:
            head.append(f"Content-Length: {len(reply.body)}")
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + reply.body)
            return True
        head.append("Transfer-Encoding: chunked")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        for i, piece in enumerate(reply.pieces):
            if i and reply.gap and not self._sleep(reply.gap):
                return False
            if piece:
                sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        if reply.close_early:
            return False
        sock.sendall(b"0\r\n\r\n")
        return True

    def _flood(self, sock, head: list, reply: Reply) -> bool:
        chunked = not any(n.lower() == "content-length" for n, _ in reply.headers)
        if chunked:
            head.append("Transfer-Encoding: chunked")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        for piece in reply.flood():
            if self._stop.is_set() or (reply.gap and not self._sleep(reply.gap)):
                return False
            if piece:
                sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
        if chunked:
            sock.sendall(b"0\r\n\r\n")
        return chunked  # a declared length the body may not have filled: the connection is closed


def sockets_to(port: int) -> int:
    """How many of this process's descriptors are TCP sockets connected to `port` (a provider's)."""
    import os

    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    count = 0
    with open("/proc/self/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[9] in inodes and int(fields[2].split(":")[1], 16) == port:
                count += 1
    return count


# The sockets that hold the ports closed_port() gave out, until release_closed_ports().
_closed_ports: list = []


def closed_port() -> int:
    """A port on 127.0.0.1 that nothing listens on, so connecting is refused. A socket stays bound to
    it, never listening, until release_closed_ports() (the end of the test): a port merely bound and
    released could be given to the next server the test starts, a provider whose scripted replies
    the requests meant to be refused would then take."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _closed_ports.append(s)
    return s.getsockname()[1]


def release_closed_ports() -> None:
    while _closed_ports:
        _closed_ports.pop().close()


def _reason(status: int) -> str:
    from http import HTTPStatus

    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def sent_key(request: Recorded) -> str:
    """The credential a request carried: `x-api-key`, else what follows the scheme of
    `authorization` ("" without either)."""
    key = request.header("x-api-key")
    if key is not None:
        return key
    return (request.header("authorization") or "").partition(" ")[2]


def echoing_key(status: int = 401, trim: bool = False) -> Callable[[Recorded], Reply]:
    """A reply function for `respond`/`serve_default`: an OpenAI-shaped error that quotes the
    credential it was sent ("Incorrect API key provided: <key>", also as its code), with the key
    in `x-request-id` too; with `trim`, the key read as UTF-8 and stripped of the white space at its
    ends as `str.strip()` strips it (blanks, tabs, CRs, LFs, a no-break or ideographic space...),
    as a server that parses the credential out of its header and strips it quotes it."""
    def answer(request: Recorded) -> Reply:
        key = sent_key(request)
        if trim:
            key = key.encode("latin-1").decode("utf-8").strip()
        body = {"error": {"message": f"Incorrect API key provided: {key}", "type": "invalid_request_error",
                          "code": key}}
        return Reply(status=status, headers=[("Content-Type", "application/json"), ("x-request-id", f"req-{key}")],
                     body=jsonlib.dumps(body).encode())
    return answer


def quoting_headers(status: int = 502) -> Callable[[Recorded], Reply]:
    """A reply function for `respond`/`serve_default`: an HTML error page listing the request's
    headers as received (a misconfigured proxy's debug page)."""
    def answer(request: Recorded) -> Reply:
        rows = "".join(f"<tr><td>{n}</td><td>{v}</td></tr>" for n, v in request.headers)
        page = f"<html><body><h1>{status} {_reason(status)}</h1><table>{rows}</table></body></html>"
        return Reply(status=status, headers=[("Content-Type", "text/html")], body=page.encode())
    return answer


def token_reply(token: str, expires_in=3600, headers=None, delay: float = 0.0) -> Reply:
    """A token endpoint's (or metadata server's) grant: `access_token`, `expires_in`, `token_type`."""
    body = jsonlib.dumps({"access_token": token, "expires_in": expires_in, "token_type": "Bearer"}).encode()
    return Reply(headers=[("Content-Type", "application/json")] + _as_header_list(headers), body=body, delay=delay)


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_rs256(jwt: str, public_key):
    """The header and claims of an RS256 JWT whose signature `public_key` verifies; raises otherwise."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    head, claims, signature = jwt.split(".")
    public_key.verify(_b64url_decode(signature), f"{head}.{claims}".encode(), padding.PKCS1v15(), hashes.SHA256())
    return jsonlib.loads(_b64url_decode(head)), jsonlib.loads(_b64url_decode(claims))


class OAuthTokenEndpoint:
    """Makes `provider` an OAuth token endpoint at any path. It grants "tok-<n>" for the n-th grant
    that passes its checks; a grant that fails them gets 400 `invalid_grant`, and the reason is
    kept in `problems`. Checks: a form-encoded POST; with `refresh`, a refresh-token grant holding
    exactly those `client_id`, `client_secret` and `refresh_token`; with `service_account` (the
    public key, the client email, the key id and the scope), a JWT-bearer grant whose RS256
    assertion verifies with the key and names that issuer, this endpoint as audience, the scope
    and the key id, with `exp` one hour after `iat`. Set `refuse_with` to a status to refuse every
    grant from then on; `delay` holds each answer back."""

    def __init__(self, provider: FakeProvider, refresh: Optional[dict] = None, service_account: Optional[tuple] = None,
                 expires_in=3600, delay: float = 0.0):
        self.provider = provider
        self.refresh = refresh
        self.service_account = service_account
        self.expires_in = expires_in
        self.delay = delay
        self.refuse_with: Optional[int] = None
        self.problems: list = []
        self.grants = 0
        self.url = provider.url + "/token"
        provider.serve_default(self._answer)

    def _problem(self, request: Recorded) -> Optional[str]:
        if request.method != "POST" or request.path != "/token":
            return f"{request.method} {request.path}"
        if request.header("content-type") != "application/x-www-form-urlencoded":
            return f"content-type {request.header('content-type')}"
        form = dict(parse_qsl(request.body.decode(), keep_blank_values=True))
        if self.refresh is not None:
            expected = {"grant_type": "refresh_token", **self.refresh}
            return None if form == expected else f"form {sorted(form)}"
        if self.service_account is not None:
            public_key, email, kid, scope = self.service_account
            if set(form) != {"grant_type", "assertion"} or form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer":
                return f"form {sorted(form)}"
            try:
                header, claims = verify_rs256(form["assertion"], public_key)
            except Exception as e:  # a bad signature or a malformed token
                return f"assertion does not verify: {type(e).__name__}"
            if header != {"alg": "RS256", "typ": "JWT", "kid": kid}:
                return f"header {header}"
            want = {"iss": email, "aud": self.url, "scope": scope}
            if {k: claims.get(k) for k in want} != want or set(claims) != {"iss", "aud", "scope", "iat", "exp"}:
                return f"claims {sorted(claims)}"
            if claims["exp"] - claims["iat"] != 3600 or abs(claims["iat"] - time.time()) > 60:
                return "iat/exp"
        return None

    def _answer(self, request: Recorded) -> Reply:
        problem = self._problem(request)
        if problem is not None:
            self.problems.append(problem)
            return Reply(status=400, headers=[("Content-Type", "application/json")],
                         body=b'{"error":"invalid_grant"}')
        if self.refuse_with is not None:
            return Reply(status=self.refuse_with, headers=[("Content-Type", "application/json")],
                         body=b'{"error":"temporarily_unavailable"}')
        self.grants += 1
        return token_reply(f"tok-{self.grants}", self.expires_in, delay=self.delay)


METADATA_TOKEN_PATH = "/computeMetadata/v1/instance/service-accounts/default/token"


class FakeMetadataServer:
    """Makes `provider` a cloud instance metadata server that knows only its token path: a GET
    there gets the token "md-tok-<n>" with `Metadata-Flavor: <flavor>` (None sends no such
    header); every other path gets 404 without it. `hang_tokens` leaves token requests
    unanswered."""

    def __init__(self, provider: FakeProvider, flavor: Optional[str] = "Google", expires_in=3600):
        self.provider = provider
        self.flavor = flavor
        self.expires_in = expires_in
        self.hang_tokens = False
        self.tokens = 0
        self.host = f"127.0.0.1:{provider.port}"
        provider.serve_default(self._answer)

    def _answer(self, request: Recorded) -> Reply:
        if request.path != METADATA_TOKEN_PATH:
            return Reply(status=404, headers=[("Content-Type", "text/plain")], body=b"not found")
        if self.hang_tokens:
            return Reply(hang=True)
        self.tokens += 1
        headers = [("Metadata-Flavor", self.flavor)] if self.flavor else []
        return token_reply(f"md-tok-{self.tokens}", self.expires_in, headers=headers)


class OneShotUpstream:
    """A bare server for one connection: reads the request head, then, if `first_piece` is
    given, answers (`delay` seconds later) with an event-stream head and that piece as the first
    chunk; it sends nothing more and notes when the client closes the connection.

    Events: `requested` (the request head arrived), `sent` (the head and piece went out),
    `closed` (the client closed the connection, or it failed)."""

    def __init__(self, first_piece: Optional[bytes] = None, delay: float = 0.0):
        self._first = first_piece
        self._delay = delay
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.requested = threading.Event()
        self.sent = threading.Event()
        self.closed = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="one-shot-upstream", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        self._listener.settimeout(MAX_WAIT)
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(MAX_WAIT)
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                self.requested.set()
                if self._first is not None:
                    time.sleep(self._delay)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n"
                                 + b"%x\r\n" % len(self._first) + self._first + b"\r\n")
                    self.sent.set()
                while conn.recv(65536):  # the rest of the request body, then nothing until closed
                    pass
            except OSError:
                pass
            finally:
                self.closed.set()

    def close(self) -> None:
        self._listener.close()
        self._thread.join(MAX_WAIT + 5)


class LocalCA:
    """A certificate authority made for one test run, and a server certificate for
    localhost and 127.0.0.1 signed by it."""

    def __init__(self, directory: Path):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        now = datetime.datetime.now(datetime.timezone.utc)
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "sorvane test CA")])
        ca_cert = (
            x509.CertificateBuilder()
            .subject_name(ca_name)
            .issuer_name(ca_name)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        directory.mkdir(parents=True, exist_ok=True)
        pem = serialization.Encoding.PEM
        self.ca_file = str(directory / "ca.pem")
        self.cert_file = str(directory / "server.pem")
        self.key_file = str(directory / "server.key")
        Path(self.ca_file).write_bytes(ca_cert.public_bytes(pem))
        Path(self.cert_file).write_bytes(cert.public_bytes(pem))
        Path(self.key_file).write_bytes(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()))
        self._directory = directory

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.ca_file)

    def hashed_dir(self) -> Optional[str]:
        """A directory holding the CA under its OpenSSL hash name (for SSL_CERT_DIR), or None
        when the openssl command is not available."""
        import shutil
        import subprocess

        if hasattr(self, "_hashed_dir"):
            return self._hashed_dir
        self._hashed_dir = None
        openssl = shutil.which("openssl")
        if not openssl:
            return None
        out = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", self.ca_file], capture_output=True,
                             text=True, timeout=30)
        if out.returncode != 0:
            return None
        d = self._directory / "certs"
        d.mkdir(exist_ok=True)
        (d / f"{out.stdout.strip()}.0").write_bytes(Path(self.ca_file).read_bytes())
        self._hashed_dir = str(d)
        return self._hashed_dir


def provider_stats(port: int) -> dict:
    """The ``GET /stats`` of the ProviderProcess on `port` (see ProviderProcess.stats); the request
    opens a connection of its own, which the count of connections accepted includes."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=MAX_WAIT)
    try:
        conn.request("GET", "/stats")
        return jsonlib.loads(conn.getresponse().read())
    finally:
        conn.close()


class ProviderProcess:
    """A FakeProvider in a process of its own, apart from the test's descriptors and threads (for a
    client whose process runs short of descriptors). It answers every request with `reply` (a JSON
    body) after `delay` seconds, and ``GET /stats`` (see `stats`) at once. `url` is its base URL.
    Use it as a context manager; it also ends when the test process does."""

    def __init__(self, reply: dict, delay: float = 0.0, backlog: int = 4096, streams: bool = False,
                 close_after: Optional[float] = None):
        """With `streams`, a request asking for a stream gets an event stream instead: one
        `chat.completion.chunk` saying "hi" and `[DONE]`. With `close_after`, every connection is
        closed that many seconds after each reply, without a `Connection: close` header."""
        import subprocess
        import sys

        command = [sys.executable, __file__, "--delay", str(delay), "--backlog", str(backlog), "--reply",
                   jsonlib.dumps(reply)]
        if streams:
            command.append("--streams")
        if close_after is not None:
            command += ["--close-after", str(close_after)]
        self._process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._process.stdout.readline()
        if not line:
            self._process.kill()
            raise AssertionError("the provider process did not start")
        self.port = int(line)
        self.url = f"http://127.0.0.1:{self.port}"

    def stats(self) -> dict:
        """`connections` accepted, `open_connections` now, `peak_connections` at once, `requests`."""
        return provider_stats(self.port)

    def close(self) -> None:
        self._process.stdin.close()  # the process ends when its input does
        try:
            self._process.wait(MAX_WAIT)
        except Exception:
            self._process.kill()
            self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _serve_process() -> None:
    import argparse
    import sys

    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--backlog", type=int, default=128)
    parser.add_argument("--reply", default="{}")
    parser.add_argument("--streams", action="store_true")
    parser.add_argument("--close-after", type=float, default=None)
    args = parser.parse_args()
    body = args.reply.encode()
    chunk = sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m",
                 "choices": [{"index": 0, "delta": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}]})
    with FakeProvider(backlog=args.backlog) as provider:
        def answer(request: Recorded) -> Reply:
            if request.method == "GET" and request.path == "/stats":
                with provider._lock:
                    stats = {"connections": provider.connections, "open_connections": provider.open_connections,
                             "peak_connections": provider.peak_connections, "requests": len(provider._requests)}
                return Reply(headers=[("Content-Type", "application/json")], body=jsonlib.dumps(stats).encode())
            if args.streams and request.body and jsonlib.loads(request.body).get("stream"):
                return Reply(headers=[("Content-Type", "text/event-stream")], pieces=[chunk, DONE], delay=args.delay,
                             close_after=args.close_after)
            return Reply(headers=[("Content-Type", "application/json")], body=body, delay=args.delay,
                         close_after=args.close_after)

        provider.serve_default(answer)
        print(provider.port, flush=True)
        sys.stdin.read()  # until the parent closes it, or ends


if __name__ == "__main__":
    _serve_process()
