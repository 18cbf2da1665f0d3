"""Prints every target of the module against its floor from one run's results file.

usage: bench_targets.py RESULTS_JSON
"""
from __future__ import annotations

import json
import sys

import targets


def main() -> int:
    with open(sys.argv[1]) as f:
        results = json.load(f)
    print("\n### Targets, each against its floor in this run\n")
    print("\n".join(targets.lines(results)))
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
