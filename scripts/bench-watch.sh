#!/usr/bin/env bash
# Measures how fast the file-system monitor sends what it hears, against a first pass of the same
# engine: the engine runs as a backup process (-b) with one continuous job over a folder that holds
# FILES small files (a first pass sends them) and an empty folder "dropped"; once the job is
# monitoring, FILES new small files are written into "dropped" as fast as Python writes them. The
# figures come from the engine's own log ("Uploaded new file" lines):
#   first pass rate   files / (last upload of the pass - start of the job)
#   watch rate        files / (last upload of the dropped files - first upload of them), i.e. at
#                     the pace of sending, the monitor's settle delay (FSCutoffInterval) apart
#   watch end to end  files / (last upload - first file written), the settle delay included
# Target: the watch rate is at least half the first pass rate. Stand-in service and moto on
# 127.0.0.1, as in bench.sh. Not run by CI.
# Usage: bench-watch.sh [FILES]   (default 20000)
set -euo pipefail
files=${1:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}
cmake --build "$build" --target Quillstone-Core >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

work=$(mktemp -d)
cleanup() {
  trap - EXIT INT TERM
  [[ -s $work/engine.pid ]] && kill "$(cat "$work/engine.pid")" 2>/dev/null
  bash "$root/tests/fakecloud/stop.sh" "$work/cloud" >/dev/null 2>&1 || true
  bash "$root/tests/s3/stop.sh" "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM

"$python" - "$root" "$build" "$work" "$files" <<'EOF'
import datetime, json, lzma, os, re, subprocess, sys, time, urllib.request

root, build, work, files = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, os.path.join(root, "scripts"))
from bench_servers import post, start_servers
python = sys.executable
PATIENCE = 1800


def write_files(folder, count, tag):
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        with open(os.path.join(folder, f"{tag}{n:05}.txt"), "w") as out:
            out.write(f"{tag} file {n}\n" * 4)


service, s3, base = start_servers(root, work, python)
post(f"{base}/_control/seed", {"accounts": [{"userName": "bench@example.com", "password": "bench"}]})
post(f"{base}/_control/storage/s3", {"endpoint": s3, "internalEndpoint": s3})
for name in ("config", "var", "log", "tmp"):
    os.makedirs(os.path.join(work, name), exist_ok=True)
open(os.path.join(work, "config", "Quillstone-Core.config"), "w").close()

data = os.path.join(work, "data")
first, dropped = os.path.join(data, "first"), os.path.join(data, "dropped")
print(f"Writing {files} files for the first pass ...", flush=True)
for d in range(files // 1000 + (1 if files % 1000 else 0)):
    write_files(os.path.join(first, f"d{d:02}"), min(1000, files - d * 1000), "first")
os.makedirs(dropped)

log_path = os.path.join(work, "log", "Quillstone-Core.log")
args = [os.path.join(build, "bin", "Quillstone-Core"), "-b", "-c", os.path.join(work, "config"),
        f"VarDir={work}/var", f"LogDir={work}/log", f"TmpDir={work}/tmp", "WebUIPort=0",
        f"ServiceBaseUrl={base}", "Auth=hmac", "UserName=bench@example.com", "Password=bench",
        "ForceHostname=bench-pc", f"S3Endpoint={s3}", f"UploadConnectionTestUrl={s3}", "PersistentCache=yes",
        f"DefaultJobDirs={data}", "DefaultJobNames=Watched", "DefaultJobDirsEnabled=yes"]
engine = subprocess.Popen(args, stdout=open(os.path.join(work, "engine.out"), "ab"), stderr=subprocess.STDOUT)
with open(os.path.join(work, "engine.pid"), "w") as out:
    out.write(f"{engine.pid}\n")

STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ")


def stamp(line):
    found = STAMP.match(line)
    return datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp() if found else None


def log_lines():
    """Every line the engine logged so far, the rotated (xz-compressed) logs first."""
    folder = os.path.dirname(log_path)
    lines = []
    for name in sorted(os.listdir(folder), reverse=True):
        path = os.path.join(folder, name)
        try:
            if name.endswith(".log.xz"):
                with lzma.open(path, "rt", errors="replace") as log:
                    lines += log.readlines()
        except (OSError, EOFError, lzma.LZMAError):
            pass
    try:
        with open(log_path, errors="replace") as log:
            lines += log.readlines()
    except OSError:
        pass
    return lines


def wait_for(what, condition):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if engine.poll() is not None:
            sys.exit(f"The engine ended (exit code {engine.returncode}) before {what}")
        lines = log_lines()
        if condition(lines):
            return lines
        time.sleep(2)
    sys.exit(f"Gave up waiting for {what}")


def uploads(lines, folder):
    return [stamp(line) for line in lines if "Uploaded new file" in line and f'"{folder}/' in line]


print("First pass ...", flush=True)
lines = wait_for("the first pass", lambda lines: any("scan complete. Switched to monitoring" in l for l in lines))
started = next(stamp(l) for l in lines if "Starting backup job" in l)
sent_first = uploads(lines, first)
pass_seconds = max(sent_first) - started
pass_rate = len(sent_first) / pass_seconds

print(f"Dropping {files} files into the watched folder ...", flush=True)
drop_start = time.time()
write_files(dropped, files, "dropped")
drop_seconds = time.time() - drop_start
print(f"  written in {drop_seconds:.1f} s; waiting for them in the cloud ...", flush=True)
lines = wait_for("the dropped files", lambda lines: len(uploads(lines, dropped)) >= files)
sent_dropped = uploads(lines, dropped)
watch_seconds = max(sent_dropped) - min(sent_dropped)
watch_rate = len(sent_dropped) / watch_seconds if watch_seconds > 0 else float("inf")
end_to_end = len(sent_dropped) / (max(sent_dropped) - drop_start)

print()
print(f"Figures ({files} files; {os.cpu_count()} cores)")
print(f"  first pass: {len(sent_first)} files in {pass_seconds:.1f} s          {pass_rate:8.1f} files/s")
print(f"  watch, sending: {len(sent_dropped)} files in {watch_seconds:.1f} s      {watch_rate:8.1f} files/s")
print(f"  watch, end to end (settle delay included)   {end_to_end:8.1f} files/s")
ratio = watch_rate / pass_rate
print(f"  watch / first pass                          {ratio:8.2f}   target >= 0.5: {'met' if ratio >= 0.5 else 'NOT MET'}")
engine.terminate()
engine.wait(timeout=120)
sys.exit(0 if ratio >= 0.5 else 1)
EOF
