"""What a peer of bench/compare does when it runs alone (`python3 bench/peers/NAME.py BUILD
[REPETITIONS]`): it loads bench/compare for its formatting tools and prints its rows, a line each.
compare skips this file (its name starts with "_")."""

import importlib.machinery
import importlib.util
import os
import sys


def load_compare():
    """bench/compare as a module."""
    here = os.path.dirname(os.path.abspath(__file__))
    loader = importlib.machinery.SourceFileLoader("compare", os.path.join(here, "..", "compare"))
    found = importlib.util.spec_from_loader("compare", loader)
    compare = importlib.util.module_from_spec(found)
    loader.exec_module(compare)
    return compare


def print_rows(made):
    """Each row of made, its cells joined by " | ", a missing one as "-"."""
    for row in made:
        print(" | ".join("-" if cell is None else str(cell) for cell in row))


def run(rows, repetitions=5):
    """rows(BUILD, REPETITIONS, compare.PeerTools) with the command line's arguments, printed."""
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else repetitions
    print_rows(rows(build, count, load_compare().PeerTools))
