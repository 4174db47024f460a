#!/usr/bin/env python3
"""Lists the cases a test run skipped, grouped by the reason each gave.

    scripts/qvskipped.py RESULTS.xml

RESULTS.xml is ctest's JUnit report (--output-junit). A case skips where this
machine lacks what it needs (a namespace the kernel refuses, a file such as
/etc/hosts, a pseudo-terminal); the reason is the first line of its skip
message (a test program's "Skipped" line, or a script's "SKIP: " line). A
skip that names no reason is listed as such: every skip must say what is
missing. Prints nothing when nothing was skipped.
"""
import collections
import sys
import xml.etree.ElementTree as ElementTree

NO_REASON = "(no reason given: the case must say what this machine lacks)"
SHOWN_CASES = 3


def reason(output):
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):].strip()
        if line.endswith(": Skipped"):
            following = lines[at + 1].strip() if at + 1 < len(lines) else ""
            if following and not following.startswith("[  SKIPPED ]"):
                return following
    return NO_REASON


def main(path):
    cases = collections.defaultdict(list)
    total = 0
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        total += 1
        output = case.findtext("system-out") or ""
        # A gtest case that skips ends with status "run" and its marker in the
        # output; a script's skip code makes the case "notrun".
        if case.find("failure") is not None:
            continue
        if case.find("skipped") is not None or "[  SKIPPED ] " in output:
            # Without what ctest adds to a parameterised case's name.
            cases[reason(output)].append(case.get("name", "").split("  # GetParam()")[0])
    skipped = sum(len(names) for names in cases.values())
    if not skipped:
        return 0
    print(f"Skipped {skipped} of {total} cases, each for the reason it gave (what this machine or build lacks):")
    for why, names in sorted(cases.items(), key=lambda item: (-len(item[1]), item[0])):
        print(f"{len(names):6} {why}")
        shown = ", ".join(names[:SHOWN_CASES])
        more = f" and {len(names) - SHOWN_CASES} more" if len(names) > SHOWN_CASES else ""
        print(f"         ({shown}{more})")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: qvskipped.py RESULTS.xml")
    sys.exit(main(sys.argv[1]))
