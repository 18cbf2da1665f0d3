-- wrk script: POST the benchmark's chat request to the fixed-reply server.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer x"
wrk.body = '{"model": "bench/m", "messages": [{"role": "user", "content": "hi"}]}'
