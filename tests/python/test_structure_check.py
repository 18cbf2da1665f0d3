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
