#!/usr/bin/env bash
# Measures the engine's backup against a deterministic reference set (10,000 small text files in
# 100 folders, three 64 MiB incompressible files, three 64 MiB log-like files) with the stand-in
# cloud service and moto on 127.0.0.1: a full backup and a second run with nothing changed, each
# with its wall time, the engine's CPU time (user+sys) and peak memory, and the servers' CPU time
# apart. In the same run it measures the format's floor: one in-process pass of the project's own
# compression, cipher and digest chain over exactly the files the engine compressed and
# enciphered, on all cores. Then a restore job brings the set back into a new folder (compared
# with diff) in an engine run of its own with the backup job switched off, measured against the
# decode floor (the project's own decipher, MD5 and LZMA chain over the same stored files, on all
# cores) and the servers' CPU. Every figure is printed beside its target. Not run by CI.
# The set is read once before the full backup and again before the floor, so both read it from the
# page cache and neither pays disk reads the other is spared.
# With --rtt MS a delay proxy (scripts/delay_proxy.py, half the round trip each way) stands in
# front of both servers, and the backup and restore are also measured against the protocol's
# floor: files x round trips per file x round trip / ParallelTasks. Beside it: the servers' own
# response time and how late, on average, the proxy passed each piece on (both lie on the files'
# paths as the round trips do).
# Usage: bench.sh [--rtt MS] [DATA_FOLDER]   (the reference set is generated there when missing;
# default: a temporary folder removed at the end). For the 2-core table: taskset -c 0,1 bench.sh
# QS_BENCH_LOGS=FOLDER keeps the engine's logs of all runs there (per-step timings of each file).
# QS_BENCH_PERF=FOLDER records each engine run with `perf record` into FOLDER/{backup,second,restore}.data,
# with QS_BENCH_PERF_ARGS as its options (default -g; "--call-graph dwarf" names inlined frames too).
# The figures then include perf's own cost: use them for the profile, not against the targets.
# QS_BENCH_STRACE=FOLDER counts each engine run's system calls with `strace` into
# FOLDER/{backup,second,restore}.txt, with QS_BENCH_STRACE_ARGS as its options (default "-f -c";
# "-f -y -e trace=..." lists the calls with their files). The figures then include strace's cost.
set -euo pipefail
rtt=0
if [[ ${1:-} == --rtt ]]; then
  rtt=${2:?--rtt needs a round trip in milliseconds}
  shift 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh" >/dev/null
cmake --build "$build" -j"$(nproc)" --target Quillstone-Core qs_format_floor >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

work=$(mktemp -d)
data=${1:-$work/reference}
cleanup() {
  trap - EXIT INT TERM
  [[ -s $work/proxy.pid ]] && kill "$(cat "$work/proxy.pid")" 2>/dev/null
  [[ -n ${QS_BENCH_LOGS:-} && -d $work/log ]] && mkdir -p "$QS_BENCH_LOGS" && cp -r "$work/log/." "$QS_BENCH_LOGS"
  bash "$root/tests/fakecloud/stop.sh" "$work/cloud" >/dev/null 2>&1 || true
  bash "$root/tests/s3/stop.sh" "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM

"$python" - "$root" "$build" "$work" "$data" "$rtt" <<'EOF'
import json, os, random, signal, subprocess, sys, threading, time, urllib.request

root, build, work, data = sys.argv[1:5]
sys.path.insert(0, os.path.join(root, "scripts"))
from bench_servers import post, start_servers
rtt = float(sys.argv[5])
MiB = 1024 * 1024


def generate(folder):
    """The reference set, the same bytes on every machine."""
    marker = os.path.join(folder, ".complete")
    if os.path.exists(marker):
        return
    rng = random.Random(20261214)
    words = ("backup restore cloud folder version archive upload engine quill stone service job report "
             "throttle monitor sync share link device account").split()
    for d in range(100):
        for f in range(100):
            path = os.path.join(folder, "small", f"dir{d:03}", f"file{f:03}.txt")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(" ".join(rng.choice(words) for _ in range(rng.randint(100, 600))) + "\n")
    os.makedirs(os.path.join(folder, "large"), exist_ok=True)
    for i in range(3):
        with open(os.path.join(folder, "large", f"random{i}.bin"), "wb") as out:
            for _ in range(64):
                out.write(rng.randbytes(MiB))
    levels = ["INFO", "TRACE", "WARNING", "ERROR"]
    for i in range(3):
        with open(os.path.join(folder, "large", f"engine{i}.log"), "w") as out:
            written, t, n = 0, 1765670400, 0
            while written < 64 * MiB:
                t += rng.randint(0, 3)
                n += 1
                line = (f"{time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(t))}.{rng.randint(0, 999):03} | "
                        f"{rng.choice(levels):7} | upload[Uploader.cpp:{rng.randint(100, 1500)}] | "
                        f"Upload /data/dir{rng.randint(0, 999)}/file{n}.txt put on s3 in {rng.random():.3f}s\n")
                if written + len(line) > 64 * MiB:
                    line = line[:64 * MiB - written]
                out.write(line)
                written += len(line)
    open(marker, "w").close()


def read_into_cache(folder):
    """Reads every file of the set once, so that the engine's run and the floor both find it in
    the page cache: on a machine whose other work pushed the set out of memory, the engine alone
    would otherwise pay the disk reads (and the block device's system time) that the floor, run
    right after it, is spared."""
    for top, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(top, name), "rb") as source:
                while source.read(MiB):
                    pass


def get(url):
    return json.load(urllib.request.urlopen(url))


def cpu_of(pid):
    """CPU seconds (user+sys, waited-for children included) of a running process."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / ticks


def servers_cpu():
    """CPU seconds of (the stand-in service, moto, the delay proxy)."""
    return tuple(cpu_of(int(open(os.path.join(work, d, f)).read())) for d, f in (("cloud", "fakecloud.pid"), ("s3", "s3.pid"))) + \
        (cpu_of(proxy.pid) if proxy else 0.0,)


print(f"Reference set in {data} ...", flush=True)
generate(data)
python = sys.executable
service, s3, base = start_servers(root, work, python)
# What the engine is given: the servers themselves, or the delay proxy's stand-ins for them. The
# bench's own control requests go straight to the servers.
engine_base, engine_s3 = base, s3
proxy = None
if rtt > 0:
    ports = os.path.join(work, "proxy.urls")
    proxy = subprocess.Popen([python, os.path.join(root, "scripts", "delay_proxy.py"), "--rtt-ms", str(rtt),
                              "--ports-file", ports, "--stats-file", os.path.join(work, "proxy.stats"), service, s3],
                             stdin=subprocess.DEVNULL)
    with open(os.path.join(work, "proxy.pid"), "w") as out:
        out.write(f"{proxy.pid}\n")
    while not os.path.exists(ports):
        if proxy.poll() is not None:
            sys.exit("The delay proxy did not start")
        time.sleep(0.05)
    proxied_service, engine_s3 = open(ports).read().split()
    engine_base = proxied_service + base[len(service):]
post(f"{base}/_control/seed", {"accounts": [{"userName": "bench@example.com", "password": "bench"}]})
# The service's own look at a stored object goes straight to S3, as a service's does inside its
# data centre; the addresses it gives the engine are the proxy's.
post(f"{base}/_control/storage/s3", {"endpoint": engine_s3, "internalEndpoint": s3})
for name in ("config", "var", "log", "tmp"):
    os.makedirs(os.path.join(work, name), exist_ok=True)
open(os.path.join(work, "config", "Quillstone-Core.config"), "w").close()


proxy_asked = [0]


def response_times():
    """The servers' own response times so far, as the delay proxy measured them, and how late
    the proxy let pieces go: ((stand-in exchanges, seconds), (moto exchanges, seconds), (pieces,
    seconds late)); zeros without the proxy."""
    if not proxy:
        return ((0, 0.0), (0, 0.0), (0, 0.0))
    proxy_asked[0] += 1
    proxy.send_signal(signal.SIGUSR1)
    path = os.path.join(work, "proxy.stats")
    while True:
        try:
            with open(path) as stats:
                doc = json.load(stats)
            if doc["seq"] >= proxy_asked[0]:
                late = doc["late"]
                return tuple((u["exchanges"], u["seconds"]) for u in doc["upstreams"]) + \
                    ((late["pieces"], late["seconds"]),)
        except (OSError, ValueError):
            pass
        if proxy.poll() is not None:
            sys.exit("The delay proxy ended")
        time.sleep(0.01)


def watch_peak(pid, peak, threads):
    """The engine's own peak resident memory (VmHWM), read until the process is gone. The
    maximum that wait4 reports is no use here: it also holds the peak of this script, which the
    engine inherits with the fork (this script holds every object of the service state while the
    restore runs). On the same turns: the most threads the engine had at once (threads[0]) and
    every thread id seen (threads[1]); a thread that lives less than a turn can be missed."""
    while True:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
                        break
            tids = os.listdir(f"/proc/{pid}/task")
            threads[0] = max(threads[0], len(tids))
            threads[1].update(tids)
        except OSError:
            return
        time.sleep(0.02)


def run_engine(name):
    """One -e run: (wall s, engine cpu s, peak memory MiB, servers' cpu s, exit code, (stand-in cpu s, moto cpu s,
    proxy cpu s), ((stand-in exchanges, response s), (moto exchanges, response s), (proxy pieces, s late)),
    (most threads at once, threads seen))."""
    args = [os.path.join(build, "bin", "Quillstone-Core"), "-e", "-c", os.path.join(work, "config"),
            f"VarDir={work}/var", f"LogDir={work}/log", f"TmpDir={work}/tmp", "WebUIPort=0",
            f"ServiceBaseUrl={engine_base}", "Auth=hmac", "UserName=bench@example.com", "Password=bench",
            "ForceHostname=bench-pc", f"S3Endpoint={engine_s3}", f"UploadConnectionTestUrl={engine_s3}", "PersistentCache=yes",
            f"DefaultJobDirs={data}", "DefaultJobNames=Reference", "DefaultJobDirsEnabled=yes"]
    profile = os.environ.get("QS_BENCH_PERF")
    if profile:
        os.makedirs(profile, exist_ok=True)
        options = os.environ.get("QS_BENCH_PERF_ARGS", "-g").split()
        args = ["perf", "record", *options, "-q", "-o", os.path.join(profile, f"{name}.data"), "--", *args]
    calls = os.environ.get("QS_BENCH_STRACE")
    if calls:
        os.makedirs(calls, exist_ok=True)
        options = os.environ.get("QS_BENCH_STRACE_ARGS", "-f -c").split()
        args = ["strace", *options, "-o", os.path.join(calls, f"{name}.txt"), "--", *args]
    servers_before = servers_cpu()
    answers_before = response_times()
    start = time.monotonic()
    with open(os.path.join(work, "engine.out"), "ab") as out:
        child = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        peak = [0]
        threads = [0, set()]
        watcher = threading.Thread(target=watch_peak, args=(child.pid, peak, threads))
        watcher.start()
        _, status, usage = os.wait4(child.pid, 0)
        watcher.join()
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    each = tuple(after - before for after, before in zip(servers_cpu(), servers_before))
    answers = tuple((a[0] - b[0], a[1] - b[1]) for a, b in zip(response_times(), answers_before))
    return (wall, usage.ru_utime + usage.ru_stime, (peak[0] or usage.ru_maxrss) / 1024, sum(each[:2]), code, each, answers,
            (threads[0], len(threads[1])))


def upload_starts():
    """From the engine's log of the full backup: how many small files began their upload per 10 s
    while the large files were uploading (from the first large file's start to the last one's
    end), and per 10 s after that; (during, after), None when the log does not tell."""
    import datetime, lzma, re
    pattern = re.compile(r'(\S+ \S+) \| INFO +\| (?:.*\| )?(Starting upload file|Uploaded new file|Uploaded file) "([^"]+)"')
    small, large = [], {}
    folder = os.path.join(work, "log")
    names = sorted(n for n in os.listdir(folder) if n.startswith("Quillstone-Core") and n.endswith((".log", ".xz")))
    for name in names:
        path = os.path.join(folder, name)
        with (lzma.open(path, "rt", errors="replace") if name.endswith(".xz") else open(path, errors="replace")) as log:
            for text in log:
                found = pattern.match(text)
                if not found:
                    continue
                at = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                starting = found.group(2).startswith("Starting")
                if f"{os.sep}large{os.sep}" in found.group(3):
                    large.setdefault(found.group(3), [None, None])[0 if starting else 1] = at
                elif starting:
                    small.append(at)
    if not large or any(None in span for span in large.values()):
        return None
    begin, end = min(s[0] for s in large.values()), max(s[1] for s in large.values())
    after = [t for t in small if t > end]
    if end <= begin or len(after) < 2:
        return None
    during = sum(1 for t in small if begin <= t <= end)
    return during / (end - begin) * 10, len(after) / (max(after) - end) * 10


def line(label, value, unit, target=None, ok=None):
    verdict = "" if target is None else f"   target {target}: {'met' if ok else 'NOT MET'}"
    print(f"  {label:34} {value:10.2f} {unit:4}{verdict}")


def servers_line(run, target=None, ok=None):
    line("servers' CPU (stand-in + moto)", run[3], "s", target, ok)
    print(f"  {'  of which stand-in / moto':34} {run[5][0]:10.2f} / {run[5][1]:.2f} s")
    if proxy:
        line("delay proxy's CPU", run[5][2], "s")


print("Full backup ...", flush=True)
read_into_cache(data)
full = run_engine("backup")
small_rate = upload_starts()
print("Second run, nothing changed ...", flush=True)
second = run_engine("second")

# The files the engine compressed and enciphered, from the objects it created.
state = get(f"{base}/_control/state")
jobs = []
for acc in state["accounts"]:
    for obj in acc["objects"]:
        extra = obj.get("extra") or {}
        if 200 <= obj["type"] < 400 and extra.get("encryptedSize") and extra.get("localPath"):
            compress = bool((extra.get("recipe") or {}).get("compression"))
            jobs.append(("c " if compress else "p ") + extra["localPath"])
read_into_cache(data)
floor_run = subprocess.run([os.path.join(build, "tests", "qs_format_floor")], input="\n".join(jobs) + "\n",
                           capture_output=True, text=True, check=True)
figures = floor_run.stdout.split()
floor = dict(zip(figures[0::2], figures[1::2]))
floor_wall, floor_cpu = float(floor["wall"]), float(floor["cpu"])

# Round trips of one file under the engine's request design: a backup's create, the S3 PUT's
# "100 Continue" and its body, and the commit; a restore's download information and its S3 GET.
BACKUP_ROUND_TRIPS, RESTORE_ROUND_TRIPS = 4, 2
PARALLEL_TASKS = 10
# restic 0.14's second run over the reference set with the same 20 ms round trip, on this machine.
RESTIC_SECOND_20MS = 2.6


def protocol_line(run, round_trips):
    wall = run[0]
    floor = len(jobs) * round_trips * rtt / 1000 / PARALLEL_TASKS
    print(f"  {'protocol floor':34} {floor:10.2f} s      ({len(jobs)} files x {round_trips} round trips x {rtt:g} ms"
          f" / {PARALLEL_TASKS})")
    line("wall time / protocol floor", wall / floor, "", "<= 1.3", wall <= 1.3 * floor)
    # Each file's requests wait for the servers' answers one after the other, in its slot: their
    # response time lies on the file's path as the round trips do (no target; it shows how much
    # of the wall time above the floor the test servers themselves take).
    (cloud_n, cloud_s), (s3_n, s3_s), (pieces, late_s) = run[6]
    mean = lambda seconds, n: seconds / n * 1000 if n else 0.0
    label = "servers' response time"
    print(f"  {label:34} {cloud_s + s3_s:10.2f} s      (stand-in {cloud_n} answers, "
          f"{mean(cloud_s, cloud_n):.2f} ms each; moto {s3_n}, {mean(s3_s, s3_n):.2f} ms each)")
    answered = floor + (cloud_s + s3_s) / PARALLEL_TASKS
    line(f"floor + response time / {PARALLEL_TASKS}", answered, "s")
    line("wall time / that", wall / answered, "")
    # Each piece should go out exactly half a round trip after it came in; what the proxy adds on
    # top lies on the files' paths too.
    print(f"  {'delay proxy lateness':34} {late_s / pieces * 1000 if pieces else 0.0:10.2f} ms     "
          f"(mean per piece passed on, over {pieces} pieces)")


print()
print(f"Round trip added by the delay proxy: {rtt:g} ms" if rtt > 0 else "No delay proxy (--rtt 0)")
print(f"Figures ({len(os.sched_getaffinity(0))} cores usable of {os.cpu_count()}; targets are for 8 cores)")
print(f" Full backup (exit code {full[4]})")
if rtt > 0:
    line("wall time", full[0], "s")
    protocol_line(full, BACKUP_ROUND_TRIPS)
else:
    line("wall time", full[0], "s", f"<= 1.3 x max(floor wall, servers' CPU) = {1.3 * max(floor_wall, full[3]):.2f} s",
         full[0] <= 1.3 * max(floor_wall, full[3]))
line("engine CPU (user+sys)", full[1], "s", f"<= 1.6 x floor CPU = {1.6 * floor_cpu:.2f} s", full[1] <= 1.6 * floor_cpu)
line("engine CPU / floor CPU", full[1] / floor_cpu if floor_cpu else 0, "", "<= 1.6", floor_cpu and full[1] / floor_cpu <= 1.6)
line("engine peak memory", full[2], "MiB", "< 500 MiB", full[2] < 500)
servers_line(full, "<= 60 s", full[3] <= 60)
if small_rate:
    during, after = small_rate
    line("small files started / 10 s", during, "")
    print(f"  {'  (while the large files upload;':34} {after:10.0f}      after them)")
    line("  during / after", during / after if after else 0, "", ">= 0.5", bool(after) and during / after >= 0.5)
else:
    print("  small files started / 10 s: the log does not tell")
print(f" Format floor ({floor['files']} files, {int(floor['bytes']) / MiB:.0f} MiB enciphered)")
line("wall time", floor_wall, "s")
line("CPU (user+sys)", floor_cpu, "s")
print(f" Second run, nothing changed (exit code {second[4]})")
if rtt == 0:
    line("wall time", second[0], "s", "<= 1.1 s", second[0] <= 1.1)
elif rtt == 20:
    line("wall time", second[0], "s", f"<= 1.2 x restic's {RESTIC_SECOND_20MS} s", second[0] <= 1.2 * RESTIC_SECOND_20MS)
else:
    line("wall time", second[0], "s")
line("engine CPU (user+sys)", second[1], "s")
line("engine peak memory", second[2], "MiB", "< 70 MiB", second[2] < 70)
servers_line(second)

# A restore job of the device configuration: the reference set back into a new folder.
restored = os.path.join(work, "restored")
os.makedirs(restored, exist_ok=True)
from restore_seed import restore_seed
state = get(f"{base}/_control/state")
seed = restore_seed(state, "bench@example.com", "bench-pc", data, restored, "0b6f3c2e-9d41-4f57-8a6e-5c3b2a1f0e99",
                    "Restore reference")
# The restore run measures the restore alone: the backup job, which would otherwise make its
# no-change pass in the same engine run, is switched off in the backup configuration.
account = next(a for a in state["accounts"] if a["userName"] == "bench@example.com")
backups = account["backupConfigurations"][str(next(d["deviceId"] for d in account["devices"]
                                                   if d["deviceName"] == "bench-pc"))]
for job in backups["backupRuleSets"]:
    job["enabled"] = False
seed["accounts"][0]["backupConfigurations"] = {"bench-pc": backups}
post(f"{base}/_control/seed", seed)
print("Full restore ...", flush=True)
restore = run_engine("restore")
same = subprocess.run(["diff", "-rq", data, os.path.join(restored, os.path.basename(data))],
                      stdout=subprocess.DEVNULL).returncode == 0


# The decode floor: the project's own download chain (decipher, MD5 check, LZMA decoding) over
# the same files as the engine stored them, in memory, on all cores.
decode_run = subprocess.run([os.path.join(build, "tests", "qs_format_floor"), "decode"], input="\n".join(jobs) + "\n",
                            capture_output=True, text=True, check=True)
figures = decode_run.stdout.split()
decode = dict(zip(figures[0::2], figures[1::2]))
decode_wall, decode_cpu = float(decode["wall"]), float(decode["cpu"])

print(f" Full restore (exit code {restore[4]}, restored tree {'identical' if same else 'DIFFERENT'})")
if rtt > 0:
    line("wall time", restore[0], "s")
    protocol_line(restore, RESTORE_ROUND_TRIPS)
else:
    line("wall time", restore[0], "s",
         f"<= 1.3 x max(decode floor wall, servers' CPU) = {1.3 * max(decode_wall, restore[3]):.2f} s",
         restore[0] <= 1.3 * max(decode_wall, restore[3]))
line("engine CPU (user+sys)", restore[1], "s", f"<= 3 x decode floor CPU = {3 * decode_cpu:.2f} s",
     restore[1] <= 3 * decode_cpu)
line("engine CPU / decode floor CPU", restore[1] / decode_cpu if decode_cpu else 0, "", "<= 3",
     decode_cpu and restore[1] / decode_cpu <= 3)
line("engine peak memory", restore[2], "MiB", "< 180 MiB", restore[2] < 180)
line("engine threads seen", restore[7][1], "", f"<= workers + 8 = {PARALLEL_TASKS + 8}", restore[7][1] <= PARALLEL_TASKS + 8)
print(f"  {'  most at once':34} {restore[7][0]:10d}")
servers_line(restore, "<= 30 s", restore[3] <= 30)
print(f" Decode floor ({decode['files']} files, {int(decode['bytes']) / MiB:.0f} MiB enciphered)")
line("wall time", decode_wall, "s")
line("CPU (user+sys)", decode_cpu, "s")
sys.exit(0 if full[4] == 0 and second[4] == 0 and restore[4] == 0 and same else 1)
EOF
