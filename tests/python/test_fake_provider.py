"""Self-test of the fake provider fixture, with the standard library as the client."""

import http.client
import json
import socket
import ssl
import time

import pytest

from fake_provider import DONE, Reply, sse


def post(conn, path="/v1/chat/completions", body=b'{"model":"m"}', headers=None):
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
    return conn.getresponse()


def test_records_requests_and_replies_in_script_order(provider):
    provider.reply(json={"id": "one"}, headers={"x-request-id": "r1"})
    provider.reply(status=429, json={"error": {"message": "slow down"}}, headers=[("Retry-After", "3")])
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=5)
    first = post(conn, headers={"Authorization": "Bearer k"})
    assert first.status == 200
    assert first.getheader("x-request-id") == "r1"
    assert json.loads(first.read()) == {"id": "one"}
    second = post(conn, body=b'{"n":2}')
    assert second.status == 429
    assert second.getheader("retry-after") == "3"
    assert json.loads(second.read()) == {"error": {"message": "slow down"}}
    third = post(conn)  # beyond the script: the default reply
    assert (third.status, third.read()) == (200, b"{}")
    conn.close()

    reqs = provider.wait_for_requests(3)
    assert [r.method for r in reqs] == ["POST"] * 3
    assert reqs[0].path == "/v1/chat/completions"
    assert reqs[0].header("authorization") == "Bearer k"
    assert reqs[0].json() == {"model": "m"}
    assert reqs[1].body == b'{"n":2}'
    assert provider.connections == 1


def test_streams_pieces_with_gaps(provider):
    provider.stream([sse({"id": "c1"}), sse("plain"), DONE], gap=0.1)
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=5)
    resp = post(conn)
    assert resp.status == 200
    assert resp.getheader("content-type") == "text/event-stream"
    start = time.monotonic()
    body = resp.read()
    assert time.monotonic() - start >= 0.15  # two gaps between three pieces
    assert body == b'data: {"id":"c1"}\n\ndata: plain\n\ndata: [DONE]\n\n'


def test_close_early_cuts_the_body(provider):
    provider.stream([sse({"id": "c1"})], close_early=True)
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=5)
    resp = post(conn)
    with pytest.raises(http.client.IncompleteRead):
        resp.read()


def test_delay_before_the_head_and_a_scripted_function(provider):
    provider.respond(lambda req: Reply(status=201, body=req.body, delay=0.1))
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=5)
    start = time.monotonic()
    resp = post(conn, body=b"echo")
    assert time.monotonic() - start >= 0.1
    assert (resp.status, resp.read()) == (201, b"echo")


def test_a_hung_reply_is_released_when_the_test_ends(provider):
    provider.hang()
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=0.3)
    with pytest.raises(socket.timeout):
        post(conn)
    provider.wait_for_requests(1)


def test_tls_provider_is_trusted_through_its_ca(tls_provider):
    tls_provider.reply(json={"ok": True})
    ctx = ssl.create_default_context(cafile=tls_provider.ca_file)
    conn = http.client.HTTPSConnection("localhost", tls_provider.port, context=ctx, timeout=5)
    resp = post(conn)
    assert (resp.status, json.loads(resp.read())) == (200, {"ok": True})
    assert tls_provider.url == f"https://localhost:{tls_provider.port}"


def test_tls_provider_is_refused_without_its_ca(tls_provider):
    conn = http.client.HTTPSConnection("localhost", tls_provider.port, context=ssl.create_default_context(),
                                       timeout=5)
    with pytest.raises(ssl.SSLCertVerificationError):
        post(conn)
