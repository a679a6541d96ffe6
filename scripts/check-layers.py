#!/usr/bin/env python3
"""Fails when a library reaches above its layer.

The project's libraries depend one way only:
    utils <- core <- http <- cloud <- transfer <- fswatch <- daemon <- localrest <- selfcheck <- cli <- app
(fswatch, the change-notification library, needs nothing of the project.)
The desktop program (ui/) and its tests (tests/ui/) include and link nothing of the engine: they
speak to it over the local REST server only. Inside ui/ the rooms include one way too:
    app -> views, platform, engine;  engine -> platform;  views -> engine records only;
    platform -> nothing of the other rooms.
A source file may include headers of its own folder and of lower folders; a library's CMake
target may link only lower libraries. The same holds for a folder's tests (tests/<folder>/ and
its test program), for includes written relative to the file ("../daemon/x.h") and for libraries
named through a CMake variable. Run from anywhere (or with --root DIR for another tree); exits 1
and names every offence.
"""
import os
import re
import sys

ORDER = ["utils", "core", "http", "cloud", "transfer", "fswatch", "daemon", "localrest", "selfcheck", "cli", "app"]
RANK = {name: i for i, name in enumerate(ORDER)}
# The desktop program talks to the engine over the local REST server and links none of it.
ISOLATED = {"ui"}

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) == 3 and sys.argv[1] == "--root":
    root = os.path.abspath(sys.argv[2])
include = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z_]+)/')
target_link = re.compile(r"target_link_libraries\(\s*(qs_\w+|[\w-]+)([^)]*)\)", re.S)
library_call = re.compile(r"qs_library\(\s*(\w+)([^)]*)\)", re.S)
library_name = re.compile(r"\bqs_(\w+)\b")


def folder_rank(name):
    return RANK.get(name)


def included_folder(path, line):
    """The project folder an include line reaches, also when written relative to the file."""
    match = include.match(line)
    if match:
        return match.group(1)
    relative = re.match(r'^\s*#\s*include\s*[<"]([^>"]*\.\./[^>"]*)[>"]', line)
    if not relative:
        return None
    target = os.path.normpath(os.path.join(os.path.dirname(path), relative.group(1)))
    inside = os.path.relpath(target, root)
    if inside.startswith(".."):
        return None
    return inside.split(os.sep)[0]


def check_includes(folder, offences, tree=None):
    own = folder_rank(folder)
    for base, _, files in os.walk(tree or os.path.join(root, folder)):
        for file in sorted(files):
            if not file.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(base, file)
            with open(path, errors="replace") as source:
                for number, line in enumerate(source, 1):
                    target = included_folder(path, line)
                    if target is None:
                        continue
                    if target == folder or (target not in RANK and target not in ISOLATED):
                        continue
                    if folder in ISOLATED or target in ISOLATED or RANK[target] > own:
                        offences.append(f"{os.path.relpath(path, root)}:{number} includes {target}/")


def check_links(folder, offences):
    cmake = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.exists(cmake):
        return
    text = expand_variables(open(cmake).read())
    own = folder_rank(folder)
    edges = [(m.group(1), m.group(2)) for m in library_call.finditer(text)]
    edges += [(m.group(1).removeprefix("qs_"), m.group(2)) for m in target_link.finditer(text)]
    for lhs, deps in edges:
        for dep in library_name.findall(deps):
            if dep not in RANK:
                continue
            if folder in ISOLATED or own is None or RANK[dep] >= own and dep != lhs:
                offences.append(f"{os.path.relpath(cmake, root)}: {lhs} links qs_{dep}")


def check_isolated_tests(folder, offences):
    """The tests of an isolated folder include no engine header and link no engine library nor
    the engine tests' support library."""
    tests = os.path.join(root, "tests", folder)
    if not os.path.isdir(tests):
        return
    for base, _, files in os.walk(tests):
        for file in sorted(files):
            path = os.path.join(base, file)
            if file.endswith((".h", ".hpp", ".cpp", ".cc")):
                with open(path, errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = include.match(line)
                        if match and match.group(1) in RANK | {"support": 0}:
                            offences.append(f"{os.path.relpath(path, root)}:{number} includes {match.group(1)}/")
            elif file == "CMakeLists.txt":
                text = open(path).read()
                for match in target_link.finditer(text):
                    for dep in library_name.findall(match.group(2)):
                        if dep in RANK or dep == "testsupport":
                            offences.append(f"{os.path.relpath(path, root)}: {match.group(1)} links qs_{dep}")


# What each room of ui/ may include of the other rooms (its own always); views see the engine's
# records and nothing else of it.
UI_ROOMS = {"app": {"views", "platform", "engine"}, "engine": {"platform"}, "views": set(), "platform": set()}
UI_VIEW_RECORDS = {"ui/engine/EngineRecords.h"}
ui_include = re.compile(r'^\s*#\s*include\s*"(ui/([a-z]+)/[^"]+)"')


def check_ui_rooms(offences):
    """The rooms of ui/ include one way; C++ sources live in a room."""
    folder = os.path.join(root, "ui")
    if not os.path.isdir(os.path.join(folder, "app")):
        return
    for base, _, files in os.walk(folder):
        relative = os.path.relpath(base, folder)
        room = relative.split(os.sep)[0]
        for file in sorted(files):
            if not file.endswith((".h", ".cpp")):
                continue
            path = os.path.join(base, file)
            if room not in UI_ROOMS:
                offences.append(f"{os.path.relpath(path, root)} lies in no room of ui/")
                continue
            with open(path, errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = ui_include.match(line)
                    if not match:
                        continue
                    header, target = match.group(1), match.group(2)
                    if target == room or target in UI_ROOMS[room]:
                        continue
                    if room == "views" and header in UI_VIEW_RECORDS:
                        continue
                    offences.append(f"{os.path.relpath(path, root)}:{number} includes {header} ({room} -> {target})")


def expand_variables(text):
    """The CMake text with ${NAME} replaced by what set() or list(APPEND) gave NAME, so that a
    library named through a variable is seen where it is linked."""
    values = {}
    for m in re.finditer(r"\bset\(\s*(\w+)([^)]*)\)", text):
        values[m.group(1)] = m.group(2)
    for m in re.finditer(r"\blist\(\s*APPEND\s+(\w+)([^)]*)\)", text):
        values[m.group(1)] = values.get(m.group(1), "") + " " + m.group(2)
    for _ in range(5):
        expanded = re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), m.group(0)), text)
        if expanded == text:
            break
        text = expanded
    return text


def check_tests(offences):
    """tests/<folder>/ includes and its test program links nothing above <folder>."""
    tests = os.path.join(root, "tests")
    if not os.path.isdir(tests):
        return
    for folder in ORDER:
        if os.path.isdir(os.path.join(tests, folder)):
            check_includes(folder, offences, os.path.join(tests, folder))
    cmake = os.path.join(tests, "CMakeLists.txt")
    if not os.path.exists(cmake):
        return
    text = expand_variables(open(cmake).read())
    for m in re.finditer(r"qs_test_executable\(\s*(\w+)([^)]*)\)", text):
        own = folder_rank(m.group(1))
        if own is None:
            continue
        for dep in library_name.findall(m.group(2)):
            if dep in RANK and RANK[dep] > own:
                offences.append(f"{os.path.relpath(cmake, root)}: tests of {m.group(1)} link qs_{dep}")


def main():
    offences = []
    for folder in ORDER + sorted(ISOLATED):
        if os.path.isdir(os.path.join(root, folder)):
            check_includes(folder, offences)
            check_links(folder, offences)
    for folder in sorted(ISOLATED):
        check_isolated_tests(folder, offences)
    check_tests(offences)
    check_ui_rooms(offences)
    for offence in offences:
        print(offence)
    print(f"{len(offences)} upward dependencies")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
