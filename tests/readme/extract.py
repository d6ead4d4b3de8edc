"""Writes the README's example blocks out as source files, so that the tests build the README's own text.

A block is the fenced code right after a line "<!-- readme-test: NAME -->"; each NAME asked for must be
there exactly once. A file is rewritten only when its text changed, so that a README edit elsewhere rebuilds
nothing.
    extract.py README.md OUTDIR NAME...
"""

import os
import re
import sys

MARKER = re.compile(r"^<!-- readme-test: (\S+) -->$")


def blocks(lines):
    found = {}
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        i += 1
        if not m:
            continue
        name = m.group(1)
        if name in found:
            raise SystemExit("README: two blocks named %s" % name)
        if i >= len(lines) or not lines[i].startswith("```"):
            raise SystemExit("README: no fenced block after the marker of %s" % name)
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        if end == len(lines):
            raise SystemExit("README: the block of %s is not closed" % name)
        found[name] = "".join(line + "\n" for line in lines[i + 1:end])
        i = end + 1
    return found


def main():
    readme, outdir, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(readme, encoding="utf-8") as f:
        found = blocks(f.read().splitlines())
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        if name not in found:
            raise SystemExit("README: no block marked readme-test: %s" % name)
        path = os.path.join(outdir, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != found[name]:
            with open(path, "w", encoding="utf-8") as f:
                f.write(found[name])


if __name__ == "__main__":
    main()
