#!/usr/bin/env python3
"""Checks the files below src/ against the layer order in ARCHITECTURE.md: a
folder may use only folders of its own layer or of a layer listed before it.
Use means an #include "...", and in the code (comments and string literals
aside) a namespace of a later layer opened (a forward declaration such as
`namespace web { class Server; }`), pulled in by `using namespace`, or named
in a qualified name (`web::Server`, `::web::Server`; not `boost::web::X`).
Each folder's namespace is its last path component (`helpers/udp`: `udp`),
`main`'s is `app`. Prints each violation and exits 1 when there is one."""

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


def namespace_of(folder):
    return "app" if folder == "main" else folder.split("/")[-1]


def strip_code(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so line numbers stay)."""
    out = []
    i, n = 0, len(text)

    def blank(a, b):
        out.append("".join(c if c == "\n" else " " for c in text[a:b]))

    def quoted_end(i):
        """Where the literal opened by the quote at i ends (past its closing quote)."""
        j = i + 1
        while j < n and text[j] != text[i] and text[j] != "\n":
            j += 2 if text[j] == "\\" else 1
        return min(j + 1, n)

    while i < n:
        c = text[i]
        j = None
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == '"':
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i - 1:i + 18]) if i > 0 and text[i - 1] == "R" else None
            if m:  # raw string: R"delim( ... )delim"
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
            else:
                j = quoted_end(i)
        elif c == "'" and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = quoted_end(i)  # a character literal; a quote after a digit is a digit separator
        if j is None:
            out.append(c)
            i += 1
        else:
            blank(i, j)
            i = j
    return "".join(out)


OPENS = re.compile(r"\bnamespace\s+(?:inline\s+)?(\w+)(?:\s*::\s*(?:inline\s+)?\w+)*\s*\{")
USING = re.compile(r"\busing\s+namespace\s+(?:::\s*)?(\w+)")
QUALIFIED = re.compile(r"\b(\w+)\s*::")


def namespace_uses(code):
    """(line, namespace, how) for every namespace the code opens, pulls in or
    names as the first part of a qualified name."""
    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    for m in OPENS.finditer(code):
        yield line_of(m.start()), m.group(1), "opens namespace"
    for m in USING.finditer(code):
        yield line_of(m.start()), m.group(1), "uses namespace"
    for m in QUALIFIED.finditer(code):
        before = code[:m.start()].rstrip()
        if before.endswith("::"):
            # `a::web::X` names something inside `a`; `::web::X` is web's
            if re.search(r"[\w>)]\s*::$", before):
                continue
        elif before.endswith("namespace") or re.search(r"\bnamespace\s+(?:inline\s+)?$", before):
            continue  # counted as an opened namespace
        yield line_of(m.start()), m.group(1), "names"


def main():
    layers = read_layers()
    owners = {namespace_of(folder): folder for folder in layers}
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
        text = path.read_text(encoding="utf-8", errors="replace")
        seen = set()
        for no, ns, how in namespace_uses(strip_code(text)):
            other = owners.get(ns)
            if other is None or layers[other] <= layers[own] or (no, ns) in seen:
                continue
            seen.add((no, ns))
            faults.append(f"{rel}:{no}: {own} (layer {layers[own]}) {how} {ns} of {other} (layer {layers[other]})")
        for no, line in enumerate(text.splitlines(), 1):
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
        print(f"check_layers: {len(faults)} use(s) break the layer order of ARCHITECTURE.md")
        return 1
    print(f"check_layers: every include and namespace use below src/ follows the layer order ({len(layers)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
