#!/usr/bin/env python3
"""The layer check finds each kind of upward dependency in a small tree, and a clean tree passes."""
import os
import subprocess
import sys
import tempfile

script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers.py")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as out:
        out.write(text)


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            write(root, path, text)
        run = subprocess.run([sys.executable, script, "--root", root], capture_output=True, text=True)
        return run.returncode, run.stdout


clean = {
    "core/A.cpp": '#include "core/A.h"\n#include "utils/B.h"\n#include "../utils/C.h"\n',
    "core/CMakeLists.txt": "set(CORE_DEPS qs_utils)\nqs_library(core DEPS ${CORE_DEPS})\n",
    "tests/core/ATest.cpp": '#include "core/A.h"\n#include "tests/support/S.h"\n',
    "tests/CMakeLists.txt": "qs_test_executable(core DEPS qs_core)\n",
}
faults = {
    "relative include": ({"core/A.cpp": '#include "../daemon/D.h"\n'}, "core/A.cpp:1 includes daemon/"),
    "link through a variable": (
        {"core/CMakeLists.txt": "set(CORE_DEPS qs_utils)\nlist(APPEND CORE_DEPS qs_daemon)\n"
                                "target_link_libraries(qs_core PRIVATE ${CORE_DEPS})\n"},
        "core/CMakeLists.txt: core links qs_daemon"),
    "test includes a higher folder": ({"tests/core/ATest.cpp": '#include "cloud/X.h"\n'},
                                      "tests/core/ATest.cpp:1 includes cloud/"),
    "test program links a higher library": ({"tests/CMakeLists.txt": "qs_test_executable(core DEPS qs_http)\n"},
                                            "tests/CMakeLists.txt: tests of core link qs_http"),
}

failures = []
code, out = check(clean)
if code != 0 or "0 upward dependencies" not in out:
    failures.append(f"clean tree refused:\n{out}")
for name, (changes, expected) in faults.items():
    code, out = check({**clean, **changes})
    if code != 1 or expected not in out:
        failures.append(f"{name}: expected '{expected}' and exit 1, got {code}:\n{out}")
for failure in failures:
    print(failure)
print(f"{len(faults) + 1 - len(failures)} of {len(faults) + 1} cases pass")
sys.exit(1 if failures else 0)
