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
  - includes of the root error header by a relative path.

Usage: python3 scripts/check_structure.py [--only cycles,folders,client,size,relative]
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
# completions shape, so its request, reply and chunk types (and their lift into and conversion from
# the neutral types) are what client/ works with. Anything else under these two folders belongs to
# one protocol: its renderer, its error classifier, its transport and stream reader.
NEUTRAL_PREFIXES = ("gateway/types/",)
CALLER_SURFACE = "gateway/openai_compat/api/chat_completions/"
CALLER_SURFACE_PROTOCOL_OWN = ("error_classify",)
PROTOCOL_FOLDERS = ("protocol/", "gateway/")

# Folder cycles not cut yet, each the sorted parts of its cycle (as reported): listed so that the
# check stays useful while they are, reported as notes. An entry that no longer occurs fails the
# check, so the list only ever shrinks.
KNOWN_FOLDER_CYCLES: set[tuple[str, ...]] = set()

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
        return Path(path).stem in CALLER_SURFACE_PROTOCOL_OWN or Path(path).stem == "error"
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="cycles,folders,client,size,relative",
                        help="comma-separated checks to run: cycles, folders, client, size, relative")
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
