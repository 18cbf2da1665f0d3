#!/usr/bin/env python3
"""Checks the shape of the library's source tree under src/.

Reports, and exits 1 when any is found:
  - include cycles among units (a unit is a .h/.cc pair: src/a/b.h and src/a/b.cc are unit a/b;
    an include from either file is an edge of the unit);
  - include cycles among the parts of a folder, in every folder of src/ and in src/ itself: a
    part is a subfolder with everything under it, or a unit directly in the folder, so auth/ and
    the root pair credentials.h/.cc are two parts of src/, and a file of auth/ including
    credentials.h while credentials.cc includes a header of auth/ is a cycle even though no
    unit includes itself;
  - a file under src/client/ that reaches a protocol's own header (under src/protocol/<protocol>/
    or src/gateway/<protocol>/, but for the neutral types and the caller's OpenAI-shaped chat
    completions surface), directly or through other headers (src/protocol/wire.h is the seam: it
    names the protocols' rows in its implementation file only, never in the header);
  - code files over 700 lines, but for the few single-concern files exempted below;
  - includes of the root error header by a relative path;
  - a text naming a protocol (a string literal holding a protocol's name, such as its surfaces)
    outside that protocol's own folders (src/gateway/<protocol>/, src/protocol/<protocol>/) and the
    protocols' descriptor rows (src/registry/protocol.h), but for the exemptions below; the
    protocols are the folders of src/protocol/;
  - an entry point, reader or writer that the design names for the library's work (NAMED_FUNCTIONS)
    with no caller in src/ or bindings/ (a caller among the tests alone does not count), or not
    defined at all; and a function defined under a name the design gives to a job that is done
    without a function of that name (NAMED_BUT_DONE_ELSEWHERE): it belongs in NAMED_FUNCTIONS.

Usage: python3 scripts/check_structure.py [--only cycles,folders,client,size,relative,literals,named]
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
MAX_LINES = 700
SIZE_EXEMPT = {"json/schema.h", "url/url.cc", "registry/builtin_roster.yaml"}
CODE_SUFFIXES = {".h", ".cc"}
# The neutral types, and the caller's own surface: the caller always speaks the OpenAI chat
# completions shape, so its request, reply and chunk types, their lift into the neutral request and
# the rendering of neutral replies and chunks as the caller's are what client/ works with (the
# files of CALLER_SURFACE named below). Anything else under these two folders belongs to one
# protocol: its renderer, its error classifier, the conversion of its replies and chunks into the
# neutral ones, its transport and stream reader.
NEUTRAL_PREFIXES = ("gateway/types/",)
CALLER_SURFACE = "gateway/openai_compat/api/chat_completions/"
CALLER_SURFACE_FILES = ("request", "request_lift", "content_parts", "present_value", "response", "response_logprobs",
                        "response_moderation", "response_usage", "tool_calls", "stream", "response_render",
                        "stream_render")
PROTOCOL_FOLDERS = ("protocol/", "gateway/")

# Folder cycles not cut yet, each the sorted parts of its cycle (as reported): listed so that the
# check stays useful while they are, reported as notes. An entry that no longer occurs fails the
# check, so the list only ever shrinks.
KNOWN_FOLDER_CYCLES: set[tuple[str, ...]] = set()

# The entry points, readers and writers that the design names for the library's work, as the code
# names them: each must have a caller in src/ or bindings/ other than itself (one path per job;
# a function that only the tests call is kept alive by them alone). `Type::f` is a method (called
# through `.` or `->` too), `ns::f` a function of that namespace; both are matched by `f`.
NAMED_FUNCTIONS = (
    # roster and candidate lookup
    "load_roster", "intern", "builtin_roster", "client_roster", "check_roster", "lookup_candidate",
    "sorted_keys",
    # client, selection, failover, errors
    "client_from_config_json", "requested_models", "resolve_candidates", "CandidateChain::record_attempt",
    "CandidateChain::finish", "client::complete", "client::complete_with_failover", "client::open_stream",
    "client::stream_with_failover", "OpenStream::next", "ClientError::fmt", "ClientError::to_openai_error",
    "serialize_openai_error", "openai_only_parameter", "json_number_is_nonzero",
    "classify_openai_compat_error", "classify_anthropic_error", "classify_by_code", "classify_by_status_and_type",
    "classify_anthropic_by_status_and_type", "provider_error_quirks", "build_provider_error_quirks",
    "deepseek_error_quirk", "opencode_error_quirk", "gateway_content_block_to_value", "media_source_to_value",
    "cache_hint_to_value",
    # the Python module and the JSON-text entry points
    "version", "module_exec", "chat_completions", "async_chat_completions", "chat_completions_stream",
    "async_chat_completions_stream", "async_next", "chat_stream_into_py", "native_error_arguments",
    "chat_completions_json", "parse_chat_request", "chat_completions_stream_json", "next_chunk_json",
    # the caller's request: reading, lifting, rendering, writing
    "deserialize_create_chat_completion_request", "CreateChatCompletionRequest::clone", "serialize_content_part_value",
    "file_part_to_value", "refusal_part_to_value", "tool_call_union_from_value", "deserialize_message_tool_call_union",
    "message_tool_call_to_value", "custom_tool_call_to_value", "serialize_tool_call_list_value",
    "tool_choice_to_value", "response_format_to_value", "optional_f64_field_from_map",
    "serialize_stream_options_value", "serialize_tool_list_value", "chat_completion_tool_to_value",
    "openai_request_to_gateway", "parse_openai_role", "lift_message", "lift_content_part", "split_data_url",
    "render_openai_request", "render_openai_content", "render_openai_content_part", "render_openai_tool_calls",
    "render_openai_tool", "any_block_has_cache_hint", "any_tool_result_failed",
    "serialize_create_chat_completion_request", "serialize_string_list", "serialize_string_list_value",
    "write_optional_string_list_field", "serialize_tool_calls", "json_object_put_string", "json_object_put_bool",
    "json_object_put_tag", "json_object_put_extra",
    # transport and credentials
    "resolve_provider_credential", "apply_credential", "apply_static_credential", "token_deadlines",
    "oauth_bearer_header", "GcpTokenProvider::token", "read_upstream_response", "SseDecoder::next_event",
    "SseDecoder::finish_event",
    # OpenAI-compatible replies and chunks: reading, converting, rendering
    "deserialize_create_chat_completion_response", "parse_openai_stream_chunk", "openai_response_to_gateway",
    "openai_choice_to_gateway", "openai_chunk_to_gateway", "openai_usage_to_gateway", "parse_openai_finish_reason",
    "function_call_to_value", "tool_call_chunk_to_value", "render_openai_response", "render_openai_response_message",
    "render_openai_chunk", "render_openai_stream_choice", "render_openai_usage", "render_openai_finish_reason",
    "annotations_from_value", "chat_completion_audio_from_value", "function_call_from_value",
    "choice_logprobs_from_value", "moderation_outcome_from_value", "chat_completion_moderation_from_value",
    "serialize_choice_logprobs", "serialize_moderation_field", "serialize_completion_usage",
    "serialize_choice_logprobs_value", "serialize_chat_completion_moderation_value", "serialize_function_call_value",
    "completion_tokens_details_to_value", "prompt_tokens_details_to_value", "serialize_chat_completion_audio_value",
    "serialize_annotation_value",
    # Anthropic messages: wire types, rendering, conversion
    "content_block_from_value", "source_from_value", "cache_control_from_value", "write_content_blocks_json",
    "content_block_to_value", "serialize_content_block_list_value", "message_from_reply_text",
    "message_from_value", "message_to_value", "output_tokens_details_to_value", "content_block_delta_to_value",
    "tools_from_value", "tool_choice_from_value", "thinking_config_from_value", "output_config_from_value",
    "message_content_from_value", "system_prompt_from_value", "render_anthropic_request",
    "render_anthropic_content_block", "render_anthropic_source", "render_anthropic_tool", "ephemeral_cache_control",
    "anthropic_message_to_gateway", "anthropic_blocks_to_gateway", "anthropic_source_to_gateway",
    "parse_anthropic_stop_reason", "parse_anthropic_stream_event", "anthropic_error_event_to_error",
    "anthropic_event_to_gateway", "anthropic_one_part_chunk",
)

# Named functions with no caller in src/ or bindings/ yet, each with why, reported as notes so that
# the check stays useful while they are. An entry that has a caller now fails the check, so the
# list only ever shrinks.
KNOWN_WITHOUT_CALLER = {
    # The lift files the caller's request members from the request written whole as a value, and
    # the renderer reads `temperature` and `top_p` with a reader of its own.
    "tool_choice_to_value": "the lift writes the request whole instead",
    "response_format_to_value": "the lift writes the request whole instead",
    "serialize_stream_options_value": "the lift writes the request whole instead",
    "serialize_tool_list_value": "the lift writes the request whole instead",
    "optional_f64_field_from_map": "the renderer reads temperature and top_p with take_optional_f64",
    # The reply's readers and renderers reach these jobs another way.
    "moderation_outcome_from_value": "the moderation reader reads its outcomes through the generic reader",
    "render_openai_response_message": "the whole-reply renderer calls its own render_message",
    # The Anthropic message as a value is read by the generic wire-struct codecs.
    "message_from_value": "a message_start event reads its message through the generic reader",
}

# Names the design gives to steps that are done without a function of that name: by the generic
# wire-struct readers and writers (json/schema.h) and the JSON writer's field helpers, or inside
# another named function (the seam's operation rows send a request and read a stream; one filing
# and one merge of pass-through fields serve every protocol). Should one of them come to be
# defined, it is reported: it belongs in NAMED_FUNCTIONS then, with a production caller.
NAMED_BUT_DONE_ELSEWHERE = (
    # readers of the caller's request and of replies and chunks
    "deserialize_content_part_list", "deserialize_content_part", "deserialize_string_list",
    "deserialize_named_tool_choice", "deserialize_response_format_json_schema", "deserialize_response_format_simple",
    "deserialize_message_tool_call", "deserialize_custom_tool_call", "deserialize_nullable_f64",
    "function_object_field_visit", "buffer_json_object", "deserialize_choice",
    "deserialize_chat_completion_response_message", "deserialize_token_logprobs", "token_logprob_from_text",
    "token_logprob_from_value", "token_logprob_field_visit", "deserialize_logprob_bytes", "deserialize_moderation_outcome",
    "moderation_results_from_content", "moderation_results_visit_map", "moderation_error_from_content",
    "prompt_tokens_details_field_visit", "completion_tokens_details_field_visit", "tool_call_chunk_field_visit",
    "deserialize_create_chat_completion_stream_response", "deserialize_stream_choice",
    "deserialize_chat_completion_stream_response_delta",
    # field writers, text and value
    "write_string_field", "write_u32_field", "write_u64_field", "write_f64_field", "write_f64_or_null",
    "write_string_or_null_field", "write_optional_string_field", "write_optional_f64_field", "write_bool_field",
    "write_strict_field", "write_json_value_field", "write_json_or_null_field", "write_json_map_entry",
    "write_logprob_field", "write_logprob_bytes_field", "write_token_logprobs_field", "write_moderation_outcome_field",
    "json_object_put_optional_string", "json_object_put_nullable_string", "json_object_put_optional_json",
    "json_object_put_strict", "json_object_put_u32", "json_object_put_u64", "json_object_put_optional_u32",
    "json_object_put_optional_f64", "json_object_put_logprob", "json_object_put_logprob_bytes",
    "json_object_put_logprobs", "json_object_put_moderation", "json_object_put_tool_calls",
    "serialize_token_logprobs_value", "serialize_completion_usage_value", "serialize_moderation_outcome_value",
    # pass-through fields: `file_extras` and `collect_extras` for every protocol
    "file_openai_compat_extras", "collect_openai_compat_extras", "file_anthropic_extras", "collect_anthropic_extras",
    # sending and stream reading: the seam's operation rows and the protocols' stream readers
    "send_openai_compat_chat_completions", "send_anthropic_messages", "next_openai_compat_stream_chunk",
    "next_anthropic_stream_chunk",
    # Anthropic wire types
    "content_blocks_from_content", "json_object_find", "json_object_swap_remove", "map_from_content",
    "text_block_from_value", "image_block_from_value", "document_block_from_value", "tool_use_block_from_value",
    "tool_result_block_from_value", "thinking_block_from_value", "redacted_thinking_block_from_value",
    "file_source_from_value", "message_start_event_from_value", "content_block_start_event_from_value",
    "content_block_delta_event_from_value", "content_block_stop_event_from_value", "message_delta_event_from_value",
    "content_block_delta_from_value", "tool_choice_mode_from_value", "tool_choice_tool_from_value",
    "thinking_disabled_from_value", "write_source_json", "write_cache_control_json",
    "write_disable_parallel_tool_use_json", "write_content_blocks_json_for_events",
    "write_content_block_json_for_events", "write_source_json_for_events", "write_cache_control_json_for_events",
    "source_to_value", "cache_control_to_value",
    # the Python module: the type's slots and once-cells under the binding's own names
    "create_native_error_type", "client_drop", "chat_stream_drop",
)


# The one file outside the protocols' own folders where a protocol's texts live: its descriptor row.
PROTOCOL_ROWS = "registry/protocol.h"
# Files that name a provider which shares a protocol's name, each with why.
PROVIDER_NAMED_LIKE_A_PROTOCOL = {
    "credentials.cc": "the provider named anthropic sends its bare key in x-api-key, whatever protocol it speaks",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def source_files() -> list[Path]:
    return sorted(p for p in SRC.rglob("*") if p.suffix in CODE_SUFFIXES and p.is_file())


def rel(p: Path) -> str:
    return p.relative_to(SRC).as_posix()


def resolve(including: Path, name: str) -> str | None:
    """The src-relative path an include names, or None when it names nothing under src/."""
    local = (including.parent / name).resolve()
    if local.is_file() and SRC in local.parents:
        return rel(local)
    rooted = SRC / name
    if rooted.is_file():
        return rel(rooted.resolve())
    return None


def include_graph(files: list[Path]) -> dict[str, list[str]]:
    graph: dict[str, list[str]] = {}
    for f in files:
        targets = []
        for name in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
            target = resolve(f, name)
            if target is not None:
                targets.append(target)
        graph[rel(f)] = targets
    return graph


def unit_of(path: str) -> str:
    return path.rsplit(".", 1)[0]


def strongly_connected(edges: dict[str, set[str]]) -> list[list[str]]:
    """The components of more than one node of the graph `edges` (each a sorted list): its cycles."""
    # Tarjan's strongly connected components, without recursion.
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    found: list[list[str]] = []
    counter = [0]

    def visit(v: str) -> None:
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for u in sorted(edges):
        if u not in index:
            visit(u)
    return sorted(found)


def unit_cycles(graph: dict[str, list[str]]) -> list[list[str]]:
    units: dict[str, set[str]] = {}
    for f, targets in graph.items():
        u = unit_of(f)
        units.setdefault(u, set())
        for t in targets:
            if unit_of(t) != u:
                units[u].add(unit_of(t))
    return strongly_connected(units)


def folder_of(path: str) -> str:
    """The folder holding `path`, src-relative ("" for src/ itself)."""
    return path.rsplit("/", 1)[0] if "/" in path else ""


def part_in(folder: str, path: str) -> str | None:
    """The part of `folder` that holds the file `path` (its subfolder, or its unit when the file
    lies directly in `folder`), or None when `path` is outside `folder`."""
    prefix = folder + "/" if folder else ""
    if not path.startswith(prefix):
        return None
    rest = path[len(prefix):]
    if "/" in rest:
        return prefix + rest.split("/", 1)[0]
    return unit_of(path)


def folder_cycles(graph: dict[str, list[str]]) -> list[tuple[list[str], list[str]]]:
    """Every cycle among the parts of a folder, with one include that makes each of its edges."""
    folders = {""}
    for f in graph:
        folder = folder_of(f)
        while folder:
            folders.add(folder)
            folder = folder_of(folder)
    found = []
    for folder in sorted(folders):
        edges: dict[str, set[str]] = {}
        witness: dict[tuple[str, str], str] = {}
        for f, targets in graph.items():
            a = part_in(folder, f)
            if a is None:
                continue
            for t in targets:
                b = part_in(folder, t)
                if b is None or b == a:
                    continue
                edges.setdefault(a, set()).add(b)
                witness.setdefault((a, b), f"{f} -> {t}")
        for cycle in strongly_connected(edges):
            members = set(cycle)
            why = [witness[(a, b)] for a in cycle for b in sorted(edges.get(a, ())) if b in members]
            found.append((cycle, why))
    return found


def is_protocol_own(path: str) -> bool:
    if not path.startswith(PROTOCOL_FOLDERS):
        return False
    if path.startswith(NEUTRAL_PREFIXES):
        return False
    if path.startswith(CALLER_SURFACE):
        return Path(path).stem not in CALLER_SURFACE_FILES
    # Files directly in protocol/ are the seam and the protocol-neutral upstream steps.
    return path.count("/") >= 2


def client_reaches_protocol(graph: dict[str, list[str]]) -> list[str]:
    problems = []
    for start in sorted(f for f in graph if f.startswith("client/")):
        # Follow headers only: what a .cc includes is its own business, not its includers'.
        seen = {start}
        todo = [(start, [start])]
        while todo:
            f, path = todo.pop()
            for t in graph.get(f, ()):
                if t in seen:
                    continue
                seen.add(t)
                if is_protocol_own(t):
                    problems.append(" -> ".join(path + [t]))
                    continue
                if t.endswith(".h"):
                    todo.append((t, path + [t]))
    return problems


def oversized() -> list[str]:
    out = []
    for p in sorted(SRC.rglob("*")):
        if not p.is_file() or p.suffix not in CODE_SUFFIXES:
            continue
        if rel(p) in SIZE_EXEMPT:
            continue
        n = sum(1 for _ in p.open(encoding="utf-8", errors="replace"))
        if n > MAX_LINES:
            out.append(f"{rel(p)}: {n} lines")
    return out


def relative_error_includes(files: list[Path]) -> list[str]:
    out = []
    for f in files:
        for name in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
            if name.startswith("..") or (name.endswith("error.h") and name != "error.h" and "/" not in name):
                out.append(f"{rel(f)}: #include \"{name}\"")
    return out



# ---- C++ text: its tokens and its literals ---------------------------------------------------------

_TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|&&|\S")
_IDENT = re.compile(r"[A-Za-z_]\w*")
# A comment, or a literal: a raw string (its text group 2), a string (group 3), a character.
_COMMENT_OR_LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"|\'(?:\\.|[^\'\\\n])*\'', re.S)
# Words that may stand right before a call; any other word there is the type of a declaration.
_WORDS_BEFORE_AN_EXPRESSION = {"return", "co_return", "co_await", "co_yield", "else", "case", "throw", "new",
                               "delete", "sizeof", "decltype", "noexcept", "not", "and", "or", "do", "typeid",
                               "alignof"}


def code_tokens(text: str) -> list[str]:
    """The tokens of C++ `text`, comments and string and character literals left out."""
    return _TOKEN.findall(_COMMENT_OR_LITERAL.sub(" ", text))


# ---- texts naming a protocol ------------------------------------------------------------------------

def protocol_names() -> list[str]:
    return sorted(d.name for d in (SRC / "protocol").iterdir() if d.is_dir())


_INCLUDE_LINE = re.compile(r"^\s*#\s*include\b.*$", re.M)


def protocol_texts(sources: dict[str, str], names: list[str]) -> list[str]:
    """The string literals of `sources` (src-relative path to text) that name a protocol of
    `names` (as a word of its own: "anthropic_messages" and "anthropic-version" name anthropic)
    outside its own folders, the descriptor rows and the exempted files."""
    out = []
    for path, text in sorted(sources.items()):
        if path == PROTOCOL_ROWS or path in PROVIDER_NAMED_LIKE_A_PROTOCOL:
            continue
        for m in _COMMENT_OR_LITERAL.finditer(_INCLUDE_LINE.sub("", text)):
            body = m.group(2) if m.group(2) is not None else m.group(3)
            if body is None:
                continue  # a comment
            for name in names:
                if path.startswith((f"gateway/{name}/", f"protocol/{name}/")):
                    continue
                if re.search(rf"(?<![A-Za-z0-9]){re.escape(name)}(?![A-Za-z0-9])", body):
                    out.append(f'{path}: "{body}" names {name}')
    return out


# ---- named functions on the production path -------------------------------------------------------

CALLER_ROOTS = ("src", "bindings")


def _type_like(token: str) -> bool:
    return token == ">" or (_IDENT.fullmatch(token) is not None and token not in _WORDS_BEFORE_AN_EXPRESSION)


def occurrence_kind(tokens: list[str], i: int) -> str:
    """What the name at `tokens[i]` is: "declaration" (a function's or a variable's: a type stands
    before it), "using" (a using-declaration), "member" (after `.` or `->`) or "use"."""
    j = i - 1
    while j >= 1 and tokens[j] == "::":
        j -= 2  # over one qualifier
    before = tokens[j] if j >= 0 else ""
    if before == "using":
        return "using"
    if before in (".", "->"):
        return "member"
    if _type_like(before) or (before in ("&", "*", "&&") and j >= 1 and _type_like(tokens[j - 1])):
        return "declaration"
    return "use"


def _matching(tokens: list[str], i: int, open_: str, close: str) -> int:
    """The index of the token that closes the `open_` at `i` (the last token when none does)."""
    depth = 0
    for k in range(i, len(tokens)):
        if tokens[k] == open_:
            depth += 1
        elif tokens[k] == close:
            depth -= 1
            if depth == 0:
                return k
    return len(tokens) - 1


def _body_after(tokens: list[str], i: int) -> tuple[int, int] | None:
    """The token range of the body of a function whose name is at `i`, when it is a definition."""
    k = i + 1
    if k < len(tokens) and tokens[k] == "<":
        k = _matching(tokens, k, "<", ">") + 1
    if k >= len(tokens) or tokens[k] != "(":
        return None
    k = _matching(tokens, k, "(", ")") + 1
    while k < len(tokens) and tokens[k] not in ("{", ";", "="):
        k += 1
    if k >= len(tokens) or tokens[k] != "{":
        return None
    return k, _matching(tokens, k, "{", "}")


def function_references(files: dict[str, list[str]], name: str) -> tuple[list[str], list[str]]:
    """The files where the function `name` (`f`, `ns::f` or `Type::f`: matched by `f`) is
    declared or defined, and the files where it is used outside its own bodies. A method's uses
    through `.` and `->` count too."""
    qualifier, _, simple = name.rpartition("::")
    method = qualifier.rsplit("::", 1)[-1][:1].isupper()
    defined, used = [], []
    for path, tokens in files.items():
        places = [i for i, t in enumerate(tokens) if t == simple]
        if not places:
            continue
        bodies = []
        for i in places:
            if occurrence_kind(tokens, i) == "declaration":
                body = _body_after(tokens, i)
                if body or (i + 1 < len(tokens) and tokens[i + 1] in ("(", "<")):
                    defined.append(path)
                if body:
                    bodies.append(body)
        for i in places:
            kind = occurrence_kind(tokens, i)
            if kind == "use" or (method and kind == "member"):
                if not any(start < i < end for start, end in bodies):
                    used.append(path)
    return sorted(set(defined)), sorted(set(used))


def caller_files() -> dict[str, list[str]]:
    files = {}
    for root in CALLER_ROOTS:
        for p in sorted((ROOT / root).rglob("*")):
            if p.is_file() and p.suffix in CODE_SUFFIXES:
                files[p.relative_to(ROOT).as_posix()] = code_tokens(p.read_text(encoding="utf-8", errors="replace"))
    return files


def named_without_caller(files: dict[str, list[str]], named=None, known=None,
                         elsewhere=None) -> tuple[list[str], list[str]]:
    """The problems of the named functions over `files` (path to tokens), and the notes on those
    known to be without a caller."""
    named = NAMED_FUNCTIONS if named is None else named
    known = KNOWN_WITHOUT_CALLER if known is None else known
    elsewhere = NAMED_BUT_DONE_ELSEWHERE if elsewhere is None else elsewhere
    problems, notes = [], []
    for name in named:
        defined, used = function_references(files, name)
        if not defined:
            problems.append(f"{name}: not defined in {' or '.join(r + '/' for r in CALLER_ROOTS)}")
        elif used and name in known:
            problems.append(f"{name}: has a caller now (drop it from KNOWN_WITHOUT_CALLER)")
        elif not used and name in known:
            notes.append(f"{name} ({known[name]})")
        elif not used:
            problems.append(f"{name}: no caller (defined in {', '.join(defined)})")
    for name in sorted(set(known) - set(named)):
        problems.append(f"{name}: in KNOWN_WITHOUT_CALLER but not in NAMED_FUNCTIONS")
    for name in elsewhere:
        defined, _ = function_references(files, name)
        if defined:
            problems.append(f"{name}: defined in {', '.join(defined)}, so it belongs in NAMED_FUNCTIONS")
    return problems, notes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="cycles,folders,client,size,relative,literals,named",
                        help="comma-separated checks to run: cycles, folders, client, size, relative, literals, named")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    files = source_files()
    graph = include_graph(files)
    failed = False

    def report(title: str, items: list[str]) -> None:
        nonlocal failed
        if items:
            failed = True
            print(f"{title}:")
            for item in items:
                print(f"  {item}")
        else:
            print(f"{title}: none")

    if "cycles" in wanted:
        report("include cycles among units", [" <-> ".join(c) for c in unit_cycles(graph)])
    if "folders" in wanted:
        cycles = folder_cycles(graph)
        seen = {tuple(c) for c, _ in cycles}
        report("include cycles among the parts of a folder",
               [" <-> ".join(c) + "\n    " + "\n    ".join(why) for c, why in cycles
                if tuple(c) not in KNOWN_FOLDER_CYCLES])
        known = sorted(tuple(c) for c in seen if c in KNOWN_FOLDER_CYCLES)
        if known:
            print("  known, not cut yet: " + "; ".join(" <-> ".join(c) for c in known))
        report("known folder cycles that no longer occur (drop them from KNOWN_FOLDER_CYCLES)",
               sorted(" <-> ".join(c) for c in KNOWN_FOLDER_CYCLES - seen))
    if "client" in wanted:
        report("client/ files reaching a protocol's own header", client_reaches_protocol(graph))
    if "size" in wanted:
        report(f"code files over {MAX_LINES} lines", oversized())
    if "relative" in wanted:
        report("relative includes", relative_error_includes(files))
    if "literals" in wanted:
        sources = {rel(f): f.read_text(encoding="utf-8", errors="replace") for f in files}
        report("texts naming a protocol outside its own folders and its row", protocol_texts(sources, protocol_names()))
    if "named" in wanted:
        problems, notes = named_without_caller(caller_files())
        report("named functions without a caller in src/ or bindings/", problems)
        if notes:
            print("  known, not on the path yet: " + "; ".join(notes))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
