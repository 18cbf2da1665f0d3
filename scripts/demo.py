"""The main job for now: load the module, build a client from the built-in configuration, and show the
error record that a bad configuration produces."""

import json

import _sorvane

print("sorvane", _sorvane.version())

client = _sorvane.Client("{}")
print("built a client from the built-in configuration:", type(client).__name__)

for bad in ['{"timeout_secs": -1}', '{"providers": {"openai": {"key": "x"}}}', ""]:
    try:
        _sorvane.Client(bad)
    except _sorvane.SorvaneNativeError as e:
        record = json.loads(e.args[0])
        print(f"Client({bad!r}) ->", record["class"], record["status"], record["error"]["message"])
        print("  record:", e.args[0])
    else:
        raise SystemExit(f"Client({bad!r}) was accepted")
