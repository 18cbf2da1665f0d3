"""The source-shape check (`scripts/check_structure.py`): which include graphs it finds folder
cycles in. Graphs are given directly, file to the src-relative files it includes."""

import importlib.util
from pathlib import Path

import pytest

_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_structure.py"
_spec = importlib.util.spec_from_file_location("check_structure", _SCRIPT)
check_structure = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_structure)


FOLDER_CYCLE_CASES = [
    # A folder and a pair of root files that include each other, though no unit includes itself.
    ("folder and root pair",
     {"auth/apply.cc": ["credentials.h", "auth/apply.h"], "auth/apply.h": [], "auth/gcp.h": [],
      "credentials.h": [], "credentials.cc": ["credentials.h", "auth/gcp.h"]},
     [["auth", "credentials"]]),
    # Inside a folder: a subfolder whose files take a unit's types, while that unit's own
    # implementation uses the subfolder.
    ("subfolder and a unit beside it",
     {"http/client.h": [], "http/client.cc": ["http/client.h", "http/internal/text.h"],
      "http/internal/text.h": [], "http/internal/pool.h": ["http/client.h"]},
     [["http/client", "http/internal"]]),
    # Through a third folder.
    ("three folders",
     {"a/x.cc": ["b/y.h"], "b/y.h": [], "b/y.cc": ["c/z.h"], "c/z.h": [], "c/z.cc": ["a/w.h"], "a/w.h": []},
     [["a", "b", "c"]]),
    # Two subfolders of one folder: found at that folder's level, not above it.
    ("sibling subfolders",
     {"gateway/x/p.cc": ["gateway/y/q.h"], "gateway/y/q.h": [], "gateway/y/q.cc": ["gateway/x/r.h"],
      "gateway/x/r.h": [], "client/c.cc": ["gateway/x/p.h"], "gateway/x/p.h": []},
     [["gateway/x", "gateway/y"]]),
    # A seam's table names each row's folder, and each row takes the seam's row type: no cycle,
    # since the table and the row type are different units.
    ("seam table and rows",
     {"protocol/wire.cc": ["protocol/wire.h", "protocol/a/t.h", "protocol/b/t.h"], "protocol/wire.h": [],
      "protocol/row.h": [], "protocol/a/t.h": ["protocol/row.h"], "protocol/a/t.cc": ["protocol/upstream.h"],
      "protocol/b/t.h": ["protocol/row.h"], "protocol/upstream.h": []},
     []),
    # Layers that only ever include downwards.
    ("one way",
     {"client/c.cc": ["registry/r.h", "credentials.h"], "registry/r.h": [], "registry/r.cc": ["base/b.h"],
      "credentials.h": [], "credentials.cc": ["auth/oauth.h"], "auth/oauth.h": ["base/b.h"], "base/b.h": []},
     []),
]


@pytest.mark.parametrize("name,graph,expected", FOLDER_CYCLE_CASES, ids=[c[0] for c in FOLDER_CYCLE_CASES])
def test_folder_cycles(name, graph, expected):
    found = check_structure.folder_cycles(graph)
    assert [cycle for cycle, _ in found] == expected
    for cycle, why in found:
        # Each edge of the cycle comes with one include that makes it.
        assert len(why) >= len(cycle)
        assert all(" -> " in include for include in why)


def test_a_folder_cycle_names_the_includes_that_make_it():
    graph = {"auth/apply.cc": ["credentials.h"], "credentials.h": [], "credentials.cc": ["auth/gcp.h"],
             "auth/gcp.h": []}
    assert check_structure.folder_cycles(graph) == [
        (["auth", "credentials"], ["auth/apply.cc -> credentials.h", "credentials.cc -> auth/gcp.h"])]


def _files(sources):
    return {path: check_structure.code_tokens(text) for path, text in sources.items()}


_READER_HEADER = "src/a/reader.h"
_READER_DECL = "Result<Tools, Error> tools_from_value(json::Value value);\n"
_READER_DEF = ("Result<Tools, Error> tools_from_value(json::Value value) {\n"
               "  return json::from_value<Tools>(std::move(value));\n}\n")

CALLER_CASES = [
    # A named reader the renderer calls.
    ("called", {"src/a/renderer.cc": "void render(Object& e) { auto t = take_extra(e, \"tools\", &tools_from_value); }"},
     True),
    ("called through the result macro",
     {"src/a/renderer.cc": "Result<void> f(Value v) { SORVANE_TRY(auto t, tools_from_value(std::move(v))); }"}, True),
    ("returned", {"src/a/renderer.cc": "auto f(Value v) { return tools_from_value(std::move(v)); }"}, True),
    ("awaited", {"bindings/m.cc": "Task<int> f(Value v) { co_return co_await tools_from_value(v); }"}, True),
    ("a row of a table", {"src/a/row.h": "constexpr Row kRow{&tools_from_value, &other};"}, True),
    # Named only where it is declared again, brought in by a using-declaration, written in a comment
    # or a string, or called as another type's member: no caller.
    ("declared again", {"src/a/other.h": "Result<Tools, Error> tools_from_value(json::Value value);"}, False),
    ("using-declaration", {"src/a/other.cc": "using sorvane::a::tools_from_value;"}, False),
    ("comment and string",
     {"src/a/other.cc": "// tools_from_value(v) reads\nconst char* k = \"tools_from_value(v)\";\n/* tools_from_value */"},
     False),
    ("another type's member", {"src/a/other.cc": "void f(X& x) { x.tools_from_value(v); }"}, False),
    # Its only call is inside its own body.
    ("only itself",
     {"src/a/reader.cc": ("Result<Tools, Error> tools_from_value(json::Value value) {\n"
                          "  if (value.is_null()) return tools_from_value(json::Value(Array()));\n"
                          "  return json::from_value<Tools>(std::move(value));\n}\n")}, False),
]


@pytest.mark.parametrize("name,extra,called", CALLER_CASES, ids=[c[0] for c in CALLER_CASES])
def test_a_named_function_needs_a_caller_besides_its_own_declarations(name, extra, called):
    sources = {_READER_HEADER: _READER_DECL, "src/a/reader.cc": _READER_DEF}
    sources.update(extra)
    problems, notes = check_structure.named_without_caller(_files(sources), named=("tools_from_value",), known={},
                                                           elsewhere=())
    assert notes == []
    if called:
        assert problems == []
    else:
        assert len(problems) == 1 and problems[0].startswith("tools_from_value: no caller (defined in ")


def test_a_method_is_called_through_its_object():
    sources = {"src/s.h": "class SharedStream {\n public:\n  Task<Item> next_chunk_json(Claim c);\n};",
               "src/s.cc": "Task<Item> SharedStream::next_chunk_json(Claim c) { co_return co_await take(); }",
               "bindings/c.cc": "PyObject* next(S& s) { return run(s->next_chunk_json(claim)); }"}
    files = _files(sources)
    assert check_structure.named_without_caller(files, named=("SharedStream::next_chunk_json",), known={},
                                                elsewhere=()) == ([], [])
    # A function of that name is not called by the method's call.
    assert check_structure.named_without_caller(files, named=("next_chunk_json",), known={}, elsewhere=())[0] == [
        "next_chunk_json: no caller (defined in src/s.cc, src/s.h)"]


def test_the_lists_are_kept_honest():
    files = _files({"src/a/r.h": "Value a_to_value(const A& a);\nValue b_to_value(const B& b);\n",
                    "src/a/r.cc": "Value a_to_value(const A& a) { return b_to_value(a.b); }\n"
                                  "Value b_to_value(const B& b) { return Value(b.x); }\n"
                                  "bool c_from_value(Value v, C& out) { return read(v, out); }\n",
                    "src/a/use.cc": "void f(const A& a) { keep(a_to_value(a)); }\n"})
    problems, notes = check_structure.named_without_caller(
        files, named=("a_to_value", "b_to_value", "d_to_value", "c_from_value"),
        known={"a_to_value": "why", "c_from_value": "why not yet", "e_to_value": "stale"},
        elsewhere=("c_from_value", "f_from_value"))
    assert problems == [
        "a_to_value: has a caller now (drop it from KNOWN_WITHOUT_CALLER)",
        "d_to_value: not defined in src/ or bindings/",
        "e_to_value: in KNOWN_WITHOUT_CALLER but not in NAMED_FUNCTIONS",
        "c_from_value: defined in src/a/r.cc, so it belongs in NAMED_FUNCTIONS",
    ]
    # b_to_value is called by a_to_value; c_from_value is known to have no caller yet.
    assert notes == ["c_from_value (why not yet)"]


def test_the_named_lists_do_not_overlap():
    named = set(check_structure.NAMED_FUNCTIONS)
    assert len(named) == len(check_structure.NAMED_FUNCTIONS)
    assert not named & set(check_structure.NAMED_BUT_DONE_ELSEWHERE)
    assert set(check_structure.KNOWN_WITHOUT_CALLER) <= named


PROTOCOL_TEXT_CASES = [
    # A protocol's texts in its own folders and in its descriptor row.
    ("own folders and row",
     {"gateway/anthropic/api/messages/renderer.cc": 'constexpr auto k = "an audio block on the anthropic renderer";',
      "protocol/anthropic/messages/transport.cc": 'headers.push_back({"anthropic-version", v});',
      "registry/protocol.h": '{"anthropic", {"anthropic_messages", "AnthropicMessages"}}'},
     []),
    # Includes and comments name folders and protocols freely; a word that only contains a name is no name.
    ("includes, comments, other words",
     {"client/failover.h": '#include "gateway/openai_compat/api/chat_completions/request.h"\n'
                           '// the openai_compat caller surface\nconst char* k = "xanthropic";'},
     []),
    # A surface, a namespace or another protocol's text outside its folders.
    ("outside",
     {"registry/registry.cc": 'constexpr std::string_view k[] = {"openai_compat_chat_completions", "x"};',
      "gateway/types/extras.h": 'inline constexpr std::string_view kNs = R"(anthropic)";',
      "gateway/anthropic/api/messages/refusal.cc": 'auto ns = request.extras.find("openai_compat");'},
     ['gateway/anthropic/api/messages/refusal.cc: "openai_compat" names openai_compat',
      'gateway/types/extras.h: "anthropic" names anthropic',
      'registry/registry.cc: "openai_compat_chat_completions" names openai_compat']),
    # The provider that shares a protocol's name.
    ("provider named like a protocol", {"credentials.cc": 'if (provider == "anthropic") return x_api_key(key);'}, []),
]


@pytest.mark.parametrize("name,sources,expected", PROTOCOL_TEXT_CASES, ids=[c[0] for c in PROTOCOL_TEXT_CASES])
def test_texts_naming_a_protocol_stay_in_its_folders_and_row(name, sources, expected):
    assert check_structure.protocol_texts(sources, ["anthropic", "openai_compat"]) == expected


def test_the_protocols_are_the_folders_of_the_seam():
    assert check_structure.protocol_names() == ["anthropic", "openai_compat"]


SURFACE = "gateway/openai_compat/api/chat_completions/"
CLIENT_REACH_CASES = [
    # The caller's surface: the reply and chunk types and their renderers.
    ("the caller's renderers", [SURFACE + "response_render.h", SURFACE + "stream_render.h"], []),
    # The OpenAI-compatible row's own side of the same folder: converting its replies and chunks,
    # classifying its errors, even when reached through a header of the caller's surface.
    ("the row's conversions", [SURFACE + "response_convert.h", SURFACE + "stream_convert.h"],
     ["client/c.h -> " + SURFACE + "response_convert.h", "client/c.h -> " + SURFACE + "stream_convert.h"]),
    ("through the caller's types", [SURFACE + "response.h"],
     ["client/c.h -> " + SURFACE + "response.h -> " + SURFACE + "error_classifier.h"]),
]


@pytest.mark.parametrize("name,includes,expected", CLIENT_REACH_CASES, ids=[c[0] for c in CLIENT_REACH_CASES])
def test_client_reaches_only_the_callers_files_of_the_openai_compatible_folder(name, includes, expected):
    graph = {"client/c.h": includes, SURFACE + "response.h": [SURFACE + "error_classifier.h"],
             SURFACE + "response_render.h": [SURFACE + "stream.h"],
             SURFACE + "stream_render.h": [], SURFACE + "stream.h": [], SURFACE + "response_convert.h": [],
             SURFACE + "stream_convert.h": [], SURFACE + "error_classifier.h": []}
    assert sorted(check_structure.client_reaches_protocol(graph)) == expected
