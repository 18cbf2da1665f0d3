"""The HTTP client's resources: connections as a bounded resource (a client in a process that may
hold 1,024 descriptors runs 3,000 concurrent requests to a provider that takes a second per reply:
they wait for a connection rather than fail; few idle connections are kept after the burst;
descriptor exhaustion is named when the process has run out), and the HTTP library itself (a
libcurl that cannot be loaded is an internal error, when the client is built or when a request
first needs it). Each client runs in a child process; the provider runs in a process of its own."""

import json
import os
import shutil
import subprocess
import textwrap

import pytest

from child import check_output, run_python
from conftest import chat_request, client_config
from fake_provider import ProviderProcess, closed_port

ROSTER = """providers:
  slow:
    base_url: http://127.0.0.1:9/v1
    models:
      slow/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
  other:
    base_url: http://127.0.0.1:9/v1
    models:
      other/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
  google:
    base_url: http://127.0.0.1:9/v1
    auth: oauth
    models:
      google/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
"""

REPLY = {
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"}, "finish_reason": "stop"}],
}

# Every loop of the runtime (at most four) has its own pool of whole-exchange connections, which
# keeps at most 16 idle ones (a few more while libcurl trims them as transfers end).
MOST_KEPT = 4 * (16 + 5)

pytestmark = pytest.mark.usefixtures("clean_env")

# What the children share: the descriptor limit (LIMIT) set first; the client's configuration
# (CONFIG); the shared `chat_request` builder; `sockets_to(port)` counts the child's own TCP
# sockets connected to that port.
PRELUDE = """
    import asyncio, json, os, resource, sys
    import _sorvane
    from conftest import chat_request

    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    config = json.loads(CONFIG)

    def sockets_to(port):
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
"""


def run_child(body, limit, config, timeout=180):
    """Runs the prelude and `body` in a child whose descriptor limit is `limit`; the JSON it printed last."""
    script = (f"LIMIT = {limit}\nCONFIG = {json.dumps(json.dumps(config))}\n" + textwrap.dedent(PRELUDE)
              + textwrap.dedent(body))
    return json.loads(check_output(run_python(script, timeout=timeout)).strip().splitlines()[-1])


def config_for(roster_file, slow_url, other_url="http://127.0.0.1:9", timeout_secs=60):
    return client_config({"slow": ("sk-slow", slow_url + "/v1"), "other": ("sk-other", other_url + "/v1"),
                          "google": (None, slow_url + "/v1")}, specs_path=roster_file, timeout_secs=timeout_secs)


def test_thousands_of_concurrent_requests_wait_for_a_connection_under_a_descriptor_limit(roster_file):
    with ProviderProcess(REPLY, delay=1.0) as provider:
        outcome = run_child("""
            async def main():
                calls = [client.async_chat_completions(chat_request("slow/m")) for _ in range(3000)]
                return await asyncio.gather(*calls, return_exceptions=True)

            client = _sorvane.Client(json.dumps(config))
            results = asyncio.run(main())
            failures = [r.args[0] if isinstance(r, _sorvane.SorvaneNativeError) else repr(r)
                        for r in results if isinstance(r, BaseException)]
            print(json.dumps({"replies": sum(1 for r in results if isinstance(r, str)), "failures": failures[:3],
                              "failed": len(failures), "kept": sockets_to(PORT)}))
        """.replace("PORT", str(provider.port)), 1024, config_for(roster_file, provider.url))
        stats = provider.stats()
    assert outcome["failures"] == [] and outcome["failed"] == 0
    assert outcome["replies"] == 3000
    assert stats["requests"] == 3000 + 1  # and the stats request
    # Never more connections than three quarters of the limit; few kept once the burst is over.
    assert stats["peak_connections"] <= 768
    assert outcome["kept"] <= MOST_KEPT


def test_running_out_of_descriptors_is_named(roster_file):
    with ProviderProcess(REPLY) as provider:
        outcome = run_child("""
            client = _sorvane.Client(json.dumps(config))
            client.chat_completions(chat_request("slow/m"))  # the runtime, libcurl and this thread's pool are set up

            def error_of(model):
                try:
                    client.chat_completions(chat_request(model))
                except _sorvane.SorvaneNativeError as e:
                    return json.loads(e.args[0])
                return None

            refused = error_of("other/m")  # nothing listens there
            held = []
            try:
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                pass
            exhausted = error_of("other/m")  # a new connection is needed: no descriptor for it
            for fd in held:
                os.close(fd)
            print(json.dumps({"held": len(held), "refused": refused, "exhausted": exhausted,
                              "after": error_of("other/m")}))
        """, 256, config_for(roster_file, provider.url, f"http://127.0.0.1:{closed_port()}"))
    assert outcome["held"] > 0
    url = outcome["refused"]["error"]["message"].partition("(")[2].partition(")")[0]
    for when in ("refused", "after"):
        assert outcome[when]["error"]["message"] == f"network error talking to other: error sending request for url ({url})"
    assert outcome["exhausted"]["class"] == "api_connection"
    assert outcome["exhausted"]["error"]["message"] == (
        f"network error talking to other: error sending request for url ({url}): too many open files")


# --- the HTTP library ---------------------------------------------------------------------------


def system_library(soname):
    """The file the loader's cache gives for `soname`, or None."""
    found = [p for p in (shutil.which("ldconfig"), "/sbin/ldconfig", "/usr/sbin/ldconfig") if p and os.path.exists(p)]
    if not found:
        return None
    listing = subprocess.run([found[0], "-p"], capture_output=True, text=True, timeout=30).stdout
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] == soname and os.path.exists(path):
            return os.path.realpath(path)
    return None


# Builds a client and makes a request; prints what each did (the record of a failure, else "ok").
LIBRARY_CHILD = """
    import ctypes, json, sys
    import _sorvane

    def outcome(call):
        try:
            call()
            return "ok"
        except _sorvane.SorvaneNativeError as e:
            return json.loads(e.args[0])

    try:
        ctypes.CDLL("libcurl.so.4")
        loader = "loaded"
    except OSError as e:
        loader = str(e)
    clients = []
    built = outcome(lambda: clients.append(_sorvane.Client(CONFIG)))
    sent = outcome(lambda: clients[0].chat_completions(REQUEST)) if clients else None
    print(json.dumps({"loader": loader, "built": built, "sent": sent}))
"""


def library_child(config, wrap=None, model="slow/m"):
    request = chat_request(model)
    script = f"CONFIG = {json.dumps(json.dumps(config))}\nREQUEST = {json.dumps(request)}\n" + textwrap.dedent(LIBRARY_CHILD)
    if wrap is None:
        return json.loads(check_output(run_python(script)).strip().splitlines()[-1])
    # The child runs inside `wrap` (a command line given the interpreter and the script last).
    outer = f"""
        import subprocess, sys
        done = subprocess.run({wrap!r} + [sys.executable, "-c", {script!r}], capture_output=True, text=True)
        sys.stderr.write(done.stderr)
        print(done.stdout.strip().splitlines()[-1] if done.returncode == 0 and done.stdout.strip() else "")
        sys.exit(done.returncode)
    """
    return json.loads(check_output(run_python(outer)).strip().splitlines()[-1])


def test_a_client_whose_libcurl_cannot_be_found_is_not_built(roster_file, provider):
    library = system_library("libcurl.so.4")
    if library is None or shutil.which("unshare") is None:
        pytest.skip("no libcurl in the loader's cache, or no unshare")
    # A mount namespace of the child's own, in which the library's file is an empty device.
    hide = ["unshare", "-rm", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', library]
    if subprocess.run(hide + ["true"], capture_output=True, timeout=30).returncode != 0:
        pytest.skip("no user and mount namespaces here")
    outcome = library_child(config_for(roster_file, provider.url), wrap=hide)
    reason = outcome["loader"]  # the loader's own words, as ctypes reports them
    assert reason != "loaded"
    assert outcome["sent"] is None
    assert outcome["built"]["class"] == "internal_server" and outcome["built"]["status"] == 500
    message = outcome["built"]["error"]["message"]
    assert message == f"internal error: the HTTP client cannot be built: libcurl (libcurl.so.4) cannot be loaded: {reason}"
    assert "libcurl.so.4" in reason
    assert provider.requests == []


@pytest.mark.parametrize("model", ["slow/m", "google/m"])  # an API key; an OAuth token to fetch first
def test_a_libcurl_that_fails_to_load_when_first_needed_fails_the_request(roster_file, provider, tmp_path, monkeypatch,
                                                                          no_google_credentials, model):
    # Something the loader finds under the name, so building the client leaves loading to the first
    # request, but no libcurl: another library that lacks its functions.
    other = system_library("libz.so.1")
    if other is None:
        pytest.skip("no libz in the loader's cache")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "libcurl.so.4").symlink_to(other)
    monkeypatch.setenv("LD_LIBRARY_PATH", f"{tmp_path / 'lib'}:{os.environ.get('LD_LIBRARY_PATH', '')}".rstrip(":"))
    outcome = library_child(config_for(roster_file, provider.url), model=model)
    assert outcome["built"] == "ok"
    assert outcome["sent"]["class"] == "internal_server" and outcome["sent"]["status"] == 500
    assert outcome["sent"]["error"]["message"] == (
        "internal error: libcurl (libcurl.so.4) cannot be loaded: it has no curl_global_init")
    assert provider.requests == []
