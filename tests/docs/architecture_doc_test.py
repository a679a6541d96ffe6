#!/usr/bin/env python3
"""Keeps docs/architecture.md true to the tree: every name it gives in backticks must exist, and
three of its claims hold.

- A name with a "/" (not starting with one, which is a URL path) is a file or folder of the
  source tree.
- Any other name (a class, a function, a table, a program, a setting) must stand, letter for
  letter (a trailing "()" dropped), in a source file of the tree.
- Text with a blank in it is a command line or an example and is not checked; neither are the
  diagrams in fenced blocks.
- The thread table names, in backticks, every name the engine gives a thread, and no other.
- Nothing falls back on a default: every seam a room's Wiring.cpp installs is one whose header
  says what is missing when it is not installed (a k...Unwired sentence and a ...Wired() query),
  and requireWiring() (daemon/Wiring.cpp) asks about each.
- Child processes start through one launcher: no engine source but core/ProcessLauncher_linux.cpp
  forks, spawns, executes or reads the process environment to hand it on.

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


ENGINE_ROOMS = ("utils", "core", "http", "cloud", "transfer", "fswatch", "daemon", "localrest", "selfcheck", "cli",
                "app")
LAUNCHER = os.path.join("core", "ProcessLauncher_linux.cpp")


def engine_sources(root):
    """(path relative to root, text) of every C++ source of the engine's rooms."""
    for room in ENGINE_ROOMS:
        for folder, subfolders, files in os.walk(os.path.join(root, room)):
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, root), f.read()


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


NAME_CALL = re.compile(r"\b(?:setCurrentThreadName\(|pthread_setname_np\([^,()]*(?:\(\))?\s*,)\s*([^)]*)\)")
NAME_CONSTANT = re.compile(r'(?:=\s*|\{)"([a-z][a-z0-9_]*)"(?:;|\})')


def thread_names_in_code(root):
    """The names the engine gives its threads: literals handed to the naming calls, and for a call
    that hands on a variable, the name-like literals its class's files initialise constants or
    members with. Returns (names, calls whose name could not be found)."""
    sources = dict(engine_sources(root))
    names, unresolved = set(), []
    for path, text in sources.items():
        for argument in NAME_CALL.findall(without_comments(text)):
            argument = argument.strip()
            literals = re.findall(r'"([^"]*)"', argument)
            if literals:
                names |= set(literals)
                continue
            if argument.startswith("const char") or "void setCurrentThreadName(" in text:
                continue  # the naming function itself
            stem = os.path.splitext(path)[0].replace("_linux", "")
            found = set()
            for other, other_text in sources.items():
                if other.startswith(stem):
                    found |= set(NAME_CONSTANT.findall(without_comments(other_text)))
            if found:
                names |= found
            else:
                unresolved.append(f"{path}: {argument}")
    return names, unresolved


def thread_table_names(text):
    """The backticked names in the first column of the table under "## Threads and their owners"."""
    section = text.split("## Threads and their owners", 1)[-1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        cells = line.split("|")
        if line.startswith("|") and len(cells) > 2:
            names |= set(re.findall(r"`([^`]+)`", cells[1]))
    return names


def thread_table_problems(root, text):
    code, unresolved = thread_names_in_code(root)
    table = thread_table_names(text)
    problems = [f"thread name of {call} not found" for call in unresolved]
    problems += [f"thread `{n}` (named in the code) is missing from the thread table" for n in sorted(code - table)]
    problems += [f"thread `{n}` of the thread table is a name the code never gives" for n in sorted(table - code)]
    if not code:
        problems.append("no thread names found in the code")
    return problems


SEAM_CALL = re.compile(r"\b((?:set|wire)[A-Z]\w*)\(")


def wiring_problems(root):
    """Every seam installed by a room's Wiring.cpp has an unwired sentence and a query in its
    header, and requireWiring's list (missingWiring) asks the query and gives the sentence."""
    headers = {path: without_comments(text) for path, text in engine_sources(root) if path.endswith(".h")}
    with open(os.path.join(root, "daemon", "Wiring.cpp"), encoding="utf-8") as f:
        check = without_comments(f.read())
    problems, seams = [], []
    for room in ENGINE_ROOMS:
        path = os.path.join(root, room, "Wiring.cpp")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            seams += [n for n in SEAM_CALL.findall(without_comments(f.read())) if not n.endswith("Layer")]
    if not seams:
        problems.append("no seam installed by any Wiring.cpp")
    for seam in seams:
        declaring = [p for p, t in headers.items() if re.search(r"\b" + seam + r"\s*\(", t) and "Wiring.h" not in p]
        if not declaring:
            problems.append(f"seam {seam}: no header declares it")
            continue
        text = headers[declaring[0]]
        sentence = re.findall(r"\b(k\w*Unwired)\b", text)
        query = re.findall(r"\bbool\s+(\w+Wired)\s*\(\s*\)", text)
        if not sentence or not query:
            problems.append(f"seam {seam} ({declaring[0]}): no k...Unwired sentence and ...Wired() query, so "
                            "an unwired program can't be told what it misses")
            continue
        if sentence[0] not in check or query[0] not in check:
            problems.append(f"seam {seam}: requireWiring() (daemon/Wiring.cpp) does not ask {query[0]}() "
                            f"and name {sentence[0]}")
    return problems


PROCESS_START = re.compile(r"\b(?:v?fork|posix_spawnp?|execv[pe]*|execl[pe]*|fexecve)\s*\(|\benviron\b")


def launcher_problems(root):
    """Engine sources other than the launcher that start processes on their own."""
    problems = []
    for path, text in engine_sources(root):
        if path == LAUNCHER:
            continue
        for found in sorted(set(PROCESS_START.findall(without_comments(text)))):
            problems.append(f"{path} starts a process itself ({found.rstrip('( ')}), not through core/ProcessLauncher.h")
    if not os.path.exists(os.path.join(root, LAUNCHER)):
        problems.append(f"{LAUNCHER} is missing")
    return problems


def main():
    root = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "architecture.md")
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    names = doc_names(text)
    if not names:
        print(f"{doc}: no names in backticks found")
        return 1
    missing = missing_names(root, names)
    for name in missing:
        print(f"{doc}: `{name}` names nothing in the tree")
    print(f"{len(names)} names read, {len(missing)} missing")
    problems = thread_table_problems(root, text) + wiring_problems(root) + launcher_problems(root)
    for problem in problems:
        print(f"{doc}: {problem}")
    return 1 if missing or problems else 0


if __name__ == "__main__":
    sys.exit(main())
