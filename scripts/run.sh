#!/usr/bin/env bash
# The engine's main job: backs up a folder to the project's stand-in cloud service, with moto as
# its S3 storage, both on free ports of 127.0.0.1 with a demo account. Builds first (installing
# what is missing), then runs the engine twice with -e over the folder (the argument, else a small
# sample folder generated here): the first run sends everything, the second shows that nothing
# unchanged is sent again; a third run restores the folder through a restore job into a new
# folder, which is kept for the user to look at (its path is printed). Progress is shown while a
# run goes on and a summary after it. The servers are stopped and their state removed at the end,
# also on Ctrl-C.
# Usage: run.sh [FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

if [[ $# -gt 0 ]]; then
  folder=$(cd "$1" && pwd)
else
  folder=
fi

bash "$root/scripts/build.sh" >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

# shellcheck source=standin.sh
source "$root/scripts/standin.sh"
work=$(mktemp -d)
# What the user may want to look at afterwards (the generated sample, the restored copy) lies
# outside the servers' state, which goes at the end.
keep=$(mktemp -d "${TMPDIR:-/tmp}/quillstone-run.XXXXXX")
engine_pid=
progress_pid=
cleanup() {
  trap - EXIT INT TERM
  [[ -n $progress_pid ]] && kill "$progress_pid" 2>/dev/null
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  standin_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM

standin_start "$work" "$python" demo@example.com demo
base=$standin_base
s3=$standin_s3
echo "Stand-in cloud service at $base, S3 storage (moto) at $s3"

if [[ -z $folder ]]; then
  folder=$keep/sample
  "$python" - "$folder" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(25)
words = "backup restore cloud folder version archive upload engine quill stone".split()
for d in range(4):
    for f in range(6):
        path = os.path.join(root, f"folder-{d}", f"note-{f}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(" ".join(rng.choice(words) for _ in range(rng.randint(50, 5000))) + "\n")
with open(os.path.join(root, "photo.bin"), "wb") as out:
    out.write(rng.randbytes(3 * 1024 * 1024))
open(os.path.join(root, "empty.txt"), "w").close()
EOF
  echo "Backing up a generated sample folder: $folder"
else
  echo "Backing up $folder"
fi

mkdir -p "$work/config" "$work/var" "$work/log" "$work/tmp"
# The account goes into the owner-only configuration file, never onto the command line, where
# every local user reads it through ps.
(umask 077 && printf 'UserName demo@example.com\nPassword demo\n' >"$work/config/Quillstone-Core.config")

# The service's own view of a run: files created since request number $1, with their sizes.
progress() {
  local since=$1
  while sleep 2; do
    curl -sf --get --data-urlencode 'path=^/files$' -d method=POST -d "since=$since" "$base/_control/requests" | "$python" -c '
import json, sys
files = [r for r in json.load(sys.stdin) if r.get("status") == 201 and isinstance(r.get("body"), dict)
         and 200 <= r["body"].get("cfsObject", {}).get("type", 0) < 400]
size = sum(r["body"]["cfsObject"].get("size", 0) for r in files)
print(f"  ... {len(files)} files sent so far ({size / 1048576:.1f} MiB)", flush=True)' || true
  done
}

summary() {
  local since=$1 start=$2 end=$3 code=$4 log_offset=$5
  curl -sf --get -d "since=$since" "$base/_control/requests" >"$work/requests.json"
  "$python" - "$work/requests.json" "$start" "$end" "$code" "$work/log/Quillstone-Core.log" "$log_offset" <<'EOF'
import json, re, sys, time
requests = json.load(open(sys.argv[1]))
start, end, code = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
seconds = end - start
sent = [r for r in requests if r["method"] == "POST" and r["path"] == "/files" and r.get("status") == 201
        and isinstance(r.get("body"), dict) and 200 <= r["body"].get("cfsObject", {}).get("type", 0) < 400]
sent_bytes = sum(r["body"]["cfsObject"].get("size", 0) for r in sent)
stored_bytes = sum(r["body"].get("encryptedSize", 0) for r in sent)
report_paths = [r for r in requests if r["method"] == "PUT" and r["path"].startswith("/devices/reporting/")
                and "/current/" not in r["path"] and "/errors/" not in r["path"]]
errors = [r for r in requests if r["method"] == "PUT" and r["path"].startswith("/devices/reporting/errors/")]
last = {}
for r in report_paths:
    body = r.get("body") or {}
    last[body.get("jobId")] = body
print("Summary")
for body in last.values():
    print(f"  job '{body.get('jobName')}': {body.get('status')}, {body.get('transferred', 0)} files "
          f"({body.get('transferredSize', 0)} bytes) in the cloud, {body.get('skipped', 0)} skipped "
          f"({body.get('skippedSize', 0)} bytes)")
print(f"  sent in this run: {len(sent)} files, {sent_bytes} bytes ({stored_bytes} bytes stored after compression and encryption)")
print(f"  errors: {len(errors)}")
for r in errors:
    body = r.get("body") or {}
    print(f"    {body.get('description')}")
print(f"  time: {seconds:.1f} s, engine exit code {code}")


def job_span(log, offset):
    """Times of the job's first and last line in this run's part of the engine log."""
    stamp = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) \| ")
    first = last = None
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            for line in f:
                m = stamp.match(line)
                if not m:
                    continue
                t = time.mktime(time.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
                if first is None and (b"Starting backup job" in line or b"Starting restore job" in line):
                    first = t
                if first is not None and re.search(rb"(Backup|Restore) job .* complete", line):
                    last = t
    except OSError:
        pass
    return first, last


def repeated_requests(log, offset):
    """The engine's own count of the requests it had to send again in this run."""
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            found = [line for line in f if b"Requests of this run: " in line]
    except OSError:
        return None
    return found[-1].split(b"Requests of this run: ", 1)[1].decode(errors="replace").strip() if found else None


repeated = repeated_requests(sys.argv[5], int(sys.argv[6]))
if repeated is not None:
    print(f"  failed and repeated requests: {repeated}")

first, last = job_span(sys.argv[5], int(sys.argv[6]))
if first is not None and last is not None:
    # What the engine adds to a run outside its job: start-up and log-in before it, the exit
    # after it.
    outside = seconds - (last - first)
    print(f"  the job itself: {last - first:.2f} s; before it {first - start:.2f} s, after it {end - last:.2f} s "
          f"({'within' if outside <= 1 else 'NOT within'} a second of the job: {outside:.2f} s outside it)")
EOF
}

run_once() {
  local label=$1 since start end code log_offset
  log_offset=$(stat -c %s "$work/log/Quillstone-Core.log" 2>/dev/null || echo 0)
  since=$(curl -sf "$base/_control/requests" | "$python" -c 'import json,sys; r = json.load(sys.stdin); print(r[-1]["seq"] if r else 0)')
  echo
  echo "== $label =="
  progress "$since" &
  progress_pid=$!
  start=$(date +%s.%N)
  set +e
  "$build/bin/Quillstone-Core" -e -c "$work/config" \
    "VarDir=$work/var" "LogDir=$work/log" "TmpDir=$work/tmp" WebUIPort=0 \
    "ServiceBaseUrl=$base" Auth=hmac ForceHostname=demo-pc \
    "S3Endpoint=$s3" "UploadConnectionTestUrl=$s3" PersistentCache=yes \
    "DefaultJobDirs=$folder" DefaultJobNames=Demo DefaultJobDirsEnabled=yes \
    >"$work/engine.out" 2>&1 &
  engine_pid=$!
  wait "$engine_pid"
  code=$?
  set -e
  engine_pid=
  end=$(date +%s.%N)
  kill "$progress_pid" 2>/dev/null || true
  wait "$progress_pid" 2>/dev/null || true
  progress_pid=
  summary "$since" "$start" "$end" "$code" "$log_offset"
  # Code 1 with the engine's own lines: jobs ended with errors (files left out, named above).
  if [[ $code -eq 1 ]] && grep -q '^Job .* ended with ' "$work/engine.out"; then
    grep '^Job .* ended with ' "$work/engine.out" >&2
  elif [[ $code -ne 0 ]]; then
    echo "The engine ended with exit code $code; its log:" >&2
    tail -n 40 "$work/log/Quillstone-Core.log" >&2 || true
    exit "$code"
  fi
}

run_once "First run: everything is sent"
run_once "Second run over the same folder: nothing unchanged is sent again"

# A restore job of the device configuration, as the service's web site would add it: the backed-up
# folder into a new folder, kept after the end.
restored=$keep/restored
mkdir -p "$restored"
curl -sf "$base/_control/state" | "$python" "$root/scripts/restore_seed.py" demo@example.com demo-pc "$folder" \
  "$restored" 5e0d6c1a-0b7e-4c55-9a43-2f6d0e8c1b77 "Restore demo" >"$work/restore-seed.json"
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' --data @"$work/restore-seed.json" "$base/_control/seed"

run_once "Third run: the restore job brings the folder back into $restored"
if diff -r "$folder" "$restored/$(basename "$folder")" >"$work/diff.txt"; then
  echo "diff -r $folder $restored/$(basename "$folder"): no differences"
  echo "The restored folder stays for you to look at: $restored/$(basename "$folder")"
else
  echo "The restored folder differs from the original:" >&2
  head -n 20 "$work/diff.txt" >&2
  exit 1
fi
