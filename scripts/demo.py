"""The main job: one chat-completions request through `_sorvane`, whole and streamed.

With OPENAI_API_KEY set, the request goes to the real provider (built-in roster, model
`openai/gpt-4o-mini`). Without it, a small local provider on 127.0.0.1 answers in the OpenAI shape,
and the client reaches it through a one-provider roster file and a declared `base_url`.
"""

import json
import os
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import _sorvane

REQUEST = {"messages": [{"role": "user", "content": "Say hello in five words."}]}


class LocalProvider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        words = ["Hello", " from", " a", " local", " provider"]
        if body.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i, word in enumerate(words):
                chunk = {"id": "local-1", "object": "chat.completion.chunk", "created": 1, "model": body["model"],
                         "choices": [{"index": 0, "delta": {"content": word},
                                      "finish_reason": "stop" if i == len(words) - 1 else None}]}
                self._chunk(b"data: " + json.dumps(chunk).encode() + b"\n\n")
            self._chunk(b"data: [DONE]\n\n")
            self._chunk(b"")
            return
        reply = {"id": "local-1", "object": "chat.completion", "created": 1, "model": body["model"],
                 "choices": [{"index": 0, "finish_reason": "stop",
                              "message": {"role": "assistant", "content": "".join(words)}}],
                 "usage": {"prompt_tokens": 9, "completion_tokens": 5, "total_tokens": 14}}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def log_message(self, *args):
        pass


def local_client(tmp):
    server = ThreadingHTTPServer(("127.0.0.1", 0), LocalProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    roster = os.path.join(tmp, "roster.yaml")
    with open(roster, "w", encoding="utf-8") as f:
        f.write("providers:\n"
                "  local:\n"
                f"    base_url: {base_url}\n"
                "    auth: none\n"
                "    models:\n"
                "      local/echo-1:\n"
                "        supported_apis:\n"
                "          - {api: openai_compat_chat_completions}\n"
                "          - {api: openai_compat_chat_completions_stream}\n")
    os.environ["NO_PROXY"] = "127.0.0.1"
    config = {"specs_path": roster, "timeout_secs": 30, "providers": {"local": {"base_url": base_url}}}
    print(f"no OPENAI_API_KEY: using a local provider at {base_url}")
    return _sorvane.Client(json.dumps(config)), "local/echo-1"


def main():
    print("sorvane", _sorvane.version())
    with tempfile.TemporaryDirectory() as tmp:
        if os.environ.get("OPENAI_API_KEY"):
            client, model = _sorvane.Client("{}"), "openai/gpt-4o-mini"
        else:
            client, model = local_client(tmp)
        request = json.dumps(dict(REQUEST, model=model))

        print("\nchat_completions ->")
        print(client.chat_completions(request))

        print("\nchat_completions_stream ->")
        stream = client.chat_completions_stream(request)
        while (chunk := stream.next()) is not None:
            print(chunk)

        print("\nan error record (unknown model) ->")
        try:
            client.chat_completions(json.dumps(dict(REQUEST, model="nobody/none")))
        except _sorvane.SorvaneNativeError as e:
            print(e.args[0])


if __name__ == "__main__":
    main()
