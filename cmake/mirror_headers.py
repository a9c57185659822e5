"""Mirror third-party headers into the build tree, rewriting a file only when its content changes.

pip builds the project in a fresh temporary environment each time, so the include directories of
the build requirements (NumPy, boost-headers) move with every `pip install .`. Compiling against
a stable copy keeps the compile commands and the header timestamps unchanged between two builds,
so a second build in the same build directory reuses the objects of the first.

    python mirror_headers.py DEST SOURCE_ROOT [--closure-of DIR ...]

Without --closure-of the whole tree under SOURCE_ROOT is mirrored. With it, only the headers
reachable through `#include <...>` lines from the sources under the given directories (followed
transitively through the mirrored headers, conditional includes included) are mirrored. Files
under DEST that are not part of the mirror are removed.
"""

import os
import re
import sys

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".ipp")


def whole_tree(root):
    for parent, _, files in os.walk(root):
        for name in files:
            yield os.path.relpath(os.path.join(parent, name), root)


def include_closure(root, start_dirs):
    pending = []
    for start in start_dirs:
        for parent, _, files in os.walk(start):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    pending.append(os.path.join(parent, name))
    seen_sources, found = set(), set()
    while pending:
        path = pending.pop()
        if path in seen_sources:
            continue
        seen_sources.add(path)
        with open(path, "rb") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            rel = os.path.normpath(match.group(1).decode("utf-8", "replace"))
            candidates = [rel]
            if path.startswith(root):  # quoted includes relative to the including header
                candidates.append(os.path.relpath(
                    os.path.normpath(os.path.join(os.path.dirname(path), rel)), root))
            for candidate in candidates:
                if candidate.startswith("..") or candidate in found:
                    continue
                full = os.path.join(root, candidate)
                if os.path.isfile(full):
                    found.add(candidate)
                    pending.append(full)
    return found


def mirror(dest, root, files):
    wanted = set(files)
    for rel in sorted(wanted):
        src, dst = os.path.join(root, rel), os.path.join(dest, rel)
        with open(src, "rb") as f:
            data = f.read()
        try:
            with open(dst, "rb") as f:
                if f.read() == data:
                    continue
        except OSError:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)
    for rel in list(whole_tree(dest)) if os.path.isdir(dest) else []:
        if rel not in wanted:
            os.remove(os.path.join(dest, rel))


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    dest, root = argv[0], os.path.abspath(argv[1])
    starts = argv[argv.index("--closure-of") + 1:] if "--closure-of" in argv else []
    files = include_closure(root, starts) if starts else set(whole_tree(root))
    mirror(dest, root, files)


if __name__ == "__main__":
    main(sys.argv[1:])
