#!/usr/bin/env python3
"""Checks the names ctest knows the discovered cases by: each is the same in
every run, so that a name copied from one run's output finds its case with
ctest -R in the next (and the run's case times, kept by name, keep applying).

  qvcasenames.py FOLDER

FOLDER holds the lists that discovery wrote for this run (*_tests.cmake).
A name fails when it carries a parameter's printed value (GoogleTest prints
a value it has no printer for as its bytes, addresses among them), and a
parameterised case fails when its rows are named only by their place in the
list: each suite names its rows (a name generator).
"""
import collections
import glob
import os
import re
import sys

ADD_TEST = re.compile(r"add_test\(\[(=*)\[(.*?)\]\1\]")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    names = []
    for listing in sorted(glob.glob(os.path.join(sys.argv[1], "*_tests.cmake"))):
        with open(listing, encoding="utf-8", errors="replace") as f:
            names += [m.group(2) for m in ADD_TEST.finditer(f.read())]
    if not names:
        print(f"no discovered cases in {sys.argv[1]}", file=sys.stderr)
        return 1
    printed = [n for n in names if re.search(r"\s|#", n)]
    rows = collections.defaultdict(set)
    for n in names:
        case, slash, row = n.rpartition("/")
        if slash and "." in case:
            rows[case].add(row)
    by_place = sorted(case for case, named in rows.items()
                      if named == {str(i) for i in range(len(named))})
    for n in printed[:20]:
        print(f"a printed value in the name: {n}", file=sys.stderr)
    for case in by_place[:20]:
        print(f"rows named only by their place: {case}/0..", file=sys.stderr)
    if printed or by_place:
        print(f"{len(printed)} names carry a printed value, {len(by_place)} cases"
              " name their rows by place", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
