#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the allowed order of
folders in docs/ARCHITECTURE.md ("Allowed order of folders").

A file may include its own folder, and any folder of a lower layer; folders
of the same layer never include one another. A row's folder may end in "/*":
every folder below it that no other row names (the most specific row wins),
and those may include one another. Test files (*_test.cpp, *_test.h) are
leaves and may include anything; nothing else may include them.

  check_layers.py --root .        # exit 1 and one line per wrong include
  check_layers.py --self-test     # shows that a wrong include is caught
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

TABLE_HEADING = "## Allowed order of folders"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP_DIRS = {".git", "build", "node_modules"}


def read_table(architecture_md):
    """[(layer, pattern)] from the table under TABLE_HEADING."""
    with open(architecture_md, encoding="utf-8") as f:
        text = f.read()
    start = text.find(TABLE_HEADING)
    if start < 0:
        raise SystemExit(f"{architecture_md}: no '{TABLE_HEADING}' section")
    rows = []
    for line in text[start:].splitlines()[1:]:
        if line.startswith("## "):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].isdigit():
            continue
        for folder in re.findall(r"`([^`]+)`", cells[1]):
            rows.append((int(cells[0]), folder.rstrip("/")))
    if not rows:
        raise SystemExit(f"{architecture_md}: the '{TABLE_HEADING}' table has no rows")
    return rows


def row_of(path, rows):
    """The (layer, pattern) a file or header path belongs to, or None."""
    best = None
    for layer, pattern in rows:
        if pattern.endswith("/*"):
            prefix = pattern[:-1]
            hit = path.startswith(prefix)
            weight = len(prefix) - 0.5  # an exact row of the same length wins
        else:
            hit = path == pattern or path.startswith(pattern + "/")
            weight = len(pattern)
        if hit and (best is None or weight > best[0]):
            best = (weight, layer, pattern)
    return None if best is None else (best[1], best[2])


def folder_of(path, pattern):
    """The folder a path counts as: the row's folder, or for a "/*" row the
    first folder below it."""
    if not pattern.endswith("/*"):
        return pattern
    rest = path[len(pattern) - 1:].split("/")
    return pattern[:-1] + rest[0] if len(rest) > 1 else pattern[:-2]


def is_test(path):
    name = os.path.basename(path)
    return name.endswith(("_test.cpp", "_test.h"))


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(filenames):
            if name.endswith((".h", ".cpp")):
                full = os.path.join(dirpath, name)
                yield os.path.relpath(full, root).replace(os.sep, "/"), full


def check(root):
    rows = read_table(os.path.join(root, "docs", "ARCHITECTURE.md"))
    faults = []
    for rel, full in sources(root):
        if rel.startswith("scripts/"):
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        src_row = row_of(rel, rows)
        test = is_test(rel)
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            where = f"{rel}:{line}: includes \"{inc}\""
            if is_test(inc) and not test:
                faults.append(f"{where}: only tests include test headers")
                continue
            if test:
                continue
            inc_row = row_of(inc, rows)
            if inc_row is None:
                if "/" in inc and os.path.exists(os.path.join(root, inc)):
                    faults.append(f"{where}: \"{inc}\" is in no row of the table")
                continue  # a header beside the file, or not ours
            if src_row is None:
                faults.append(f"{where}: {rel} is in no row of the table")
                break
            src_folder, inc_folder = folder_of(rel, src_row[1]), folder_of(inc, inc_row[1])
            if src_folder == inc_folder or inc_row[0] < src_row[0]:
                continue
            if inc_row[0] == src_row[0] and src_row[1] == inc_row[1] and src_row[1].endswith("/*"):
                continue  # folders not placed yet may use one another
            relation = "the same layer as" if inc_row[0] == src_row[0] else "a higher layer than"
            faults.append(f"{where}: {inc_folder} (layer {inc_row[0]}) is {relation} "
                          f"{src_folder} (layer {src_row[0]})")
    return faults


def self_test(root):
    """A small tree with the real table: the right includes pass, each wrong
    one is reported."""
    table = os.path.join(root, "docs", "ARCHITECTURE.md")
    cases = {
        "base/strings.cpp": ('#include "base/strings.h"\n', True),
        "engine/client/a.cpp": ('#include "engine/api/types/x.h"\n#include "base/errors.h"\n', True),
        "agent/pkg/config/a.cpp": ('#include "agent/pkg/state/state.h"\n', True),
        "agent/pkg/a_test.cpp": ('#include "testing/support/tempdir.h"\n', True),
        "base/bad.cpp": ('#include "agent/pkg/state/state.h"\n', False),
        "engine/api/types/bad.cpp": ('#include "engine/client/errdefs.h"\n', False),
        "agent/pkg/state/bad.cpp": ('#include "agent/pkg/broker/states.h"\n', False),
        "agent/pkg/keeper/bad.cpp": ('#include "testing/support/tempdir.h"\n', False),
        "engine/client/bad.cpp": ('#include "engine/client/fixture_test.h"\n', False),
    }
    headers = ["base/strings.h", "base/errors.h", "engine/api/types/x.h", "engine/client/errdefs.h",
               "engine/client/fixture_test.h", "agent/pkg/state/state.h", "agent/pkg/broker/states.h",
               "testing/support/tempdir.h"]
    failures = []
    for name, (text, ok) in cases.items():
        with tempfile.TemporaryDirectory(prefix="check_layers.") as tmp:
            os.makedirs(os.path.join(tmp, "docs"))
            shutil.copy(table, os.path.join(tmp, "docs", "ARCHITECTURE.md"))
            for h in headers + [name]:
                os.makedirs(os.path.dirname(os.path.join(tmp, h)), exist_ok=True)
                with open(os.path.join(tmp, h), "w") as f:
                    f.write(text if h == name else "")
            faults = check(tmp)
            if ok and faults:
                failures.append(f"{name}: reported though allowed: {faults}")
            if not ok and not any(fault.startswith(name + ":") for fault in faults):
                failures.append(f"{name}: wrong include not reported")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    faults = self_test(root) if args.self_test else check(root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("self-test passed" if args.self_test else "every include follows the allowed order of folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
