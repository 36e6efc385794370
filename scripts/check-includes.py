#!/usr/bin/env python3
"""Fails on an #include that goes up the layer table or into another folder's private header.

    scripts/check-includes.py [--counts] [SOURCE_DIR]

The table is scripts/layers.txt (one floor per line, bottom first). Every quoted #include under
app/, engine/, platform/ and tools/ is checked; tests/, bench/ and fuzz/ are white-box and may
include anything. --counts prints the number of upward and private includes instead of failing.
"""
import os
import re
import sys

CHECKED = ("app", "engine", "platform", "tools")
PRIVATE = re.compile(r"(Local|Private|Internal)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


units = {}


def read_table(path):
    floors, beside, allowed = {}, set(), {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip() if not line.lstrip().startswith("allow") else line.strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "beside":
                beside.update(words[1:])
            elif words[0] == "allow":
                if len(words) < 4:
                    sys.exit(f"{path}:{number}: an exception needs a reason")
                allowed[(words[1], words[2])] = " ".join(words[3:])
            else:
                # Floors are numbered by their line; only the order matters. Folders joined by
                # "+" are one subsystem (one library) and share their private headers.
                for word in words:
                    for folder in word.split("+"):
                        floors[folder] = number
                        units[folder] = word
    return floors, beside, allowed


def unit_of(path, floors, beside):
    """The table folder a path belongs to (the longest listed prefix), or None."""
    best = None
    for folder in list(floors) + list(beside):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return units.get(best, best)


def floor_of(unit):
    return FLOORS[unit.split("+")[0]]


FLOORS = {}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    counts_only = "--counts" in sys.argv
    top = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    floors, beside, allowed = read_table(os.path.join(top, "scripts", "layers.txt"))
    FLOORS.update(floors)
    upward, private, failures, used = 0, 0, [], set()
    for root in CHECKED:
        for folder, _, files in os.walk(os.path.join(top, root)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".c", ".inl")):
                    continue
                source = os.path.relpath(os.path.join(folder, name), top)
                here = unit_of(source, floors, beside)
                if here is None:
                    failures.append(f"{source}: its folder is not in scripts/layers.txt")
                    continue
                with open(os.path.join(top, source), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        there = unit_of(target, floors, beside)
                        if there is None or there == here:
                            continue
                        where = f"{source}:{number}: {target}"
                        if (here, there) in allowed:
                            used.add((here, there))
                            continue
                        if PRIVATE.search(target):
                            private += 1
                            failures.append(f"{where}: private header of {there}")
                        elif there in beside:
                            continue
                        elif here in beside or floor_of(there) > floor_of(here):
                            upward += 1
                            failures.append(f"{where}: {there} is above {here}")
    for pair in sorted(set(allowed) - used):
        failures.append(f"scripts/layers.txt: the exception {pair[0]} -> {pair[1]} is no longer needed")
    if counts_only:
        print(f"upward includes: {upward}\nprivate-header includes: {private}")
        return 0
    for failure in failures:
        print(failure)
    if failures:
        print(f"check-includes: {len(failures)} problem(s) ({upward} upward, {private} private)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
