#!/usr/bin/env python3
"""Checks every #include "..." below src/ against the layer order in
ARCHITECTURE.md: a folder may include only folders of its own layer or of a
layer listed before it. Prints each violation and exits 1 when there is one."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"


def read_layers():
    text = (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")
    start = text.find("<!-- layers:")
    end = text.find("<!-- end of layers -->")
    if start < 0 or end < 0:
        sys.exit("check_layers: no layer list in ARCHITECTURE.md")
    layers = {}
    for line in text[start:end].splitlines():
        m = re.match(r"\s*(\d+)\.\s+(.*)", line)
        if not m:
            continue
        rank = int(m.group(1))
        head = m.group(2).split(" — ")[0]
        for folder in re.findall(r"`([^`]+)`", head):
            layers[folder] = rank
    return layers


def folder_of(rel, layers):
    """The longest listed folder that holds `rel` (a path below src/)."""
    parts = pathlib.PurePosixPath(rel).parts[:-1]
    for n in range(len(parts), 0, -1):
        cand = "/".join(parts[:n])
        if cand in layers:
            return cand
    return "/".join(parts) if parts else None


def main():
    layers = read_layers()
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    faults = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = path.relative_to(SRC).as_posix()
        own = folder_of(rel, layers)
        if own not in layers:
            faults.append(f"{rel}: folder '{own}' is not in the layer order of ARCHITECTURE.md")
            continue
        for no, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            if not (SRC / target).exists():
                continue  # generated at build time, or not ours
            other = folder_of(target, layers)
            if other not in layers:
                faults.append(f"{rel}:{no}: includes {target}, whose folder '{other}' is not in the layer order")
            elif layers[other] > layers[own]:
                faults.append(f"{rel}:{no}: {own} (layer {layers[own]}) includes {target} "
                              f"from {other} (layer {layers[other]})")
    for f in faults:
        print(f)
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layer order of ARCHITECTURE.md")
        return 1
    print(f"check_layers: every include below src/ follows the layer order ({len(layers)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
