#!/usr/bin/env python3
"""Keeps docs/architecture.md true to the tree: every name it gives in backticks must exist.

- A name with a "/" (not starting with one, which is a URL path) is a file or folder of the
  source tree.
- Any other name (a class, a function, a table, a program, a setting) must stand, letter for
  letter (a trailing "()" dropped), in a source file of the tree.
- Text with a blank in it is a command line or an example and is not checked; neither are the
  diagrams in fenced blocks.

Usage: architecture_doc_test.py SOURCE_DIR [DOC]   (DOC defaults to docs/architecture.md)
"""
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".cpp", ".in", ".py", ".sh", ".cmake", ".qml", ".txt")
SKIPPED_FOLDERS = {".git", "docs", "node_modules", "__pycache__"}


def doc_names(text):
    """The backticked names outside fenced blocks, in order, once each."""
    names = []
    fenced = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for name in re.findall(r"`([^`]+)`", line):
            if name not in names:
                names.append(name)
    return names


def source_texts(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders if d not in SKIPPED_FOLDERS and not d.startswith("build")]
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                try:
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        yield f.read()
                except OSError:
                    continue


def missing_names(root, names):
    paths = [n for n in names if " " not in n and "/" in n and not n.startswith("/")]
    words = [n[:-2] if n.endswith("()") else n for n in names if " " not in n and "/" not in n]
    missing = [p for p in paths if not os.path.exists(os.path.join(root, p.rstrip("/")))]
    unseen = set(words)
    for text in source_texts(root):
        unseen = {w for w in unseen if w not in text}
        if not unseen:
            break
    return missing + [w for w in words if w in unseen]


def main():
    root = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "architecture.md")
    with open(doc, encoding="utf-8") as f:
        names = doc_names(f.read())
    if not names:
        print(f"{doc}: no names in backticks found")
        return 1
    missing = missing_names(root, names)
    for name in missing:
        print(f"{doc}: `{name}` names nothing in the tree")
    print(f"{len(names)} names read, {len(missing)} missing")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
