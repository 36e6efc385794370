#!/usr/bin/env python3
"""Fails on an #include that goes up the layer table or into another folder's private header.

    scripts/check-includes.py [--counts] [SOURCE_DIR]

The table is scripts/layers.txt (one floor per line, bottom first; folders joined by "+" are
one subsystem; a private header is private to its own folder and the folders inside it, also
within a subsystem). Every quoted #include under app/, engine/, platform/ and tools/ is checked;
tests/, bench/ and fuzz/ are white-box and may include anything. --counts prints the number
of upward and private includes instead of failing.
"""
import os
import re
import sys

CHECKED = ("app", "engine", "platform", "tools")
PRIVATE = re.compile(r"(Local|Private|Internal)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Table:
    def __init__(self, path):
        self.floor = {}      # folder -> floor number (its line; only the order matters)
        self.unit = {}       # folder -> its subsystem ("a+b" for joined folders)
        self.beside = set()  # folders beside every floor
        self.allowed = {}    # (from unit, to unit) -> reason
        with open(path, encoding="utf-8") as table:
            for number, line in enumerate(table, 1):
                words = line.split()
                if not words or words[0].startswith("#"):
                    continue
                if words[0] == "allow":
                    if len(words) < 4:
                        sys.exit(f"{path}:{number}: an exception needs a reason")
                    self.allowed[(words[1], words[2])] = " ".join(words[3:])
                    continue
                words = line.split("#", 1)[0].split()
                if words[0] == "beside":
                    self.beside.update(words[1:])
                    continue
                for word in words:
                    for folder in word.split("+"):
                        self.floor[folder] = number
                        self.unit[folder] = word

    def unit_of(self, path):
        """The subsystem a path belongs to (its longest listed folder), or None."""
        best = None
        for folder in list(self.floor) + list(self.beside):
            if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
                best = folder
        return self.unit.get(best, best)

    def floor_of(self, unit):
        return self.floor[unit.split("+")[0]]


def inside(source, header):
    """Whether source lies in the header's folder or a folder inside it."""
    folder, home = os.path.dirname(source), os.path.dirname(header)
    return folder == home or folder.startswith(home + "/")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    counts_only = "--counts" in sys.argv
    top = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    table = Table(os.path.join(top, "scripts", "layers.txt"))
    upward, private, failures, used = 0, 0, [], set()
    for root in CHECKED:
        for folder, _, files in sorted(os.walk(os.path.join(top, root))):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".c", ".inl")):
                    continue
                source = os.path.relpath(os.path.join(folder, name), top)
                here = table.unit_of(source)
                if here is None:
                    failures.append(f"{source}: its folder is not in scripts/layers.txt")
                    continue
                with open(os.path.join(top, source), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        there = table.unit_of(target)
                        if there is None:
                            continue
                        if there == here:
                            # Within a subsystem a private header of a folder inside it belongs
                            # to that folder (the back-end's stays its own); joined folders share.
                            home = os.path.dirname(target)
                            if PRIVATE.search(target) and home not in here.split("+") and not inside(source, target):
                                private += 1
                                failures.append(f"{source}:{number}: {target}: private header of {os.path.dirname(target)}")
                            continue
                        where = f"{source}:{number}: {target}"
                        if (here, there) in table.allowed:
                            used.add((here, there))
                        elif PRIVATE.search(target):
                            private += 1
                            failures.append(f"{where}: private header of {there}")
                        elif there in table.beside:
                            continue
                        elif here in table.beside or table.floor_of(there) > table.floor_of(here):
                            upward += 1
                            failures.append(f"{where}: {there} is above {here}")
    for pair in sorted(set(table.allowed) - used):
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
