"""How CTest reports the desktop suites. run-qtest.sh around a QtTest program passes the program's
output on and ends with 77, CTest's skip, when a case skipped itself and none failed; otherwise with
the program's own code, so a failure beside a skip still fails. Every registered ui.* suite runs
through it, with 77 as its skip code.

Arguments: the wrapper, the probe program (tests/ui/SkipProbe.cpp), ctest, the build folder."""
import json
import os
import subprocess
import sys

wrapper, probe, ctest, build = sys.argv[1:5]
failures = []

rows = [
    ("all pass", {}, 0),
    ("a case skipped", {"QS_PROBE_SKIP": "1"}, 77),
    ("skipped and failed", {"QS_PROBE_SKIP": "1", "QS_PROBE_FAIL": "1"}, 1),
    ("failed", {"QS_PROBE_FAIL": "1"}, 1),
]
for name, extra, expected in rows:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QS_PROBE_")}
    env.update(extra, QT_QPA_PLATFORM="offscreen")
    run = subprocess.run(["sh", wrapper, probe], env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != expected:
        failures.append(f"{name}: exit {run.returncode}, expected {expected}\n{run.stdout}{run.stderr}")
    if "Totals:" not in run.stdout:
        failures.append(f"{name}: the program's output was not passed on\n{run.stdout}")

listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True, timeout=60)
suites = [t for t in json.loads(listing.stdout)["tests"]
          if t["name"].startswith("ui.") and t["name"] != "ui.skipsAreReported"]
if len(suites) < 2:
    failures.append(f"no desktop suites listed by ctest in {build}")
for test in suites:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    command = " ".join(test.get("command", []))
    # A window suite where xvfb-run is missing only says so (and is skipped or fails by itself).
    if "run-qtest.sh" not in command and "xvfb-run not found" not in command:
        failures.append(f"{test['name']} does not run through run-qtest.sh: {command}")
    if properties.get("SKIP_RETURN_CODE") != 77:
        failures.append(f"{test['name']} has no skip code 77: {properties.get('SKIP_RETURN_CODE')}")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"{len(rows)} wrapper runs and {len(suites)} suites checked")
