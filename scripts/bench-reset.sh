#!/usr/bin/env bash
# Measures a full backup (-e) through a relay in front of the storage that resets every EVERY-th
# request (20: 5 %) before it reaches the storage, against the same backup without the relay:
# FILES small files (2-40 KiB) and one 12 MiB file, new random content and a new tenant of the
# stand-in service each run, moto as the storage, all on 127.0.0.1 as in bench.sh. Runs alternate
# (clean, reset, clean, ...), RUNS of each; printed: every run's wall time, the requests the relay
# reset, the retry waits the log shows and the longest, the medians and their ratio against the
# target (reset at most 2 x clean). Not run by CI.
# Usage: bench-reset.sh [FILES] [RUNS] [EVERY]   (default 600 3 20)
# QS_BENCH_ENGINE=PROGRAM measures that engine program instead of the build's (nothing is built).
set -euo pipefail
files=${1:-600}
runs=${2:-3}
every=${3:-20}
source "$(dirname "$0")/bench-common.sh"

"$python" - "$root" "$engine" "$work" "$files" "$runs" "$every" <<'EOF'
import os, random, re, socket, statistics, struct, subprocess, sys, threading, time, urllib.parse

root, engine, work = sys.argv[1:4]
files, runs, every = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
sys.path.insert(0, os.path.join(root, "scripts"))
from bench_servers import Relay, post, start_servers

LENGTH = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)", re.IGNORECASE)


class ResettingRelay(Relay):
    """Relays 127.0.0.1:port to a target port. Every `every`-th request (counted over all
    connections) is not passed on: its connection is reset (a close with zero linger) once its
    head has come in."""

    def __init__(self, target_port):
        self.requests = 0
        self.resets = 0
        super().__init__(target_port)

    def serve(self, client, server):
        def back():
            try:
                while True:
                    data = server.recv(1 << 18)
                    if not data:
                        break
                    client.sendall(data)
            except OSError:
                pass
            try:
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        answers = threading.Thread(target=back, daemon=True)
        answers.start()
        head, body_left, reset = b"", 0, False
        try:
            while not reset:
                data = client.recv(1 << 18)
                if not data:
                    break
                out, at = bytearray(), 0
                while at < len(data):
                    if body_left:
                        take = min(body_left, len(data) - at)
                        out += data[at:at + take]
                        body_left -= take
                        at += take
                        continue
                    end = (head + data[at:]).find(b"\r\n\r\n")
                    if end < 0:
                        head += data[at:]
                        break
                    used = end + 4 - len(head)
                    head += data[at:at + used]
                    at += used
                    with self.lock:
                        self.requests += 1
                        reset = self.requests % every == 0
                        self.resets += reset
                    if reset:
                        break
                    match = LENGTH.search(head)
                    body_left = int(match.group(1)) if match else 0
                    out += head
                    head = b""
                server.sendall(bytes(out))
        except OSError:
            pass
        if reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        server.close()
        answers.join()


python = sys.executable
service, s3, _ = start_servers(root, work, python)
relay = ResettingRelay(urllib.parse.urlsplit(s3).port)
relay_url = f"http://127.0.0.1:{relay.port}"
SLEEP = re.compile(r"Sleep before next attempt (\d+)s")


def backup(kind, number):
    base = post(f"{service}/_control/tenants", {})["baseUrl"]
    post(f"{base}/_control/seed", {"accounts": [{"userName": "bench@example.com", "password": "bench"}]})
    post(f"{base}/_control/storage/s3", {"endpoint": s3, "internalEndpoint": s3})
    run = os.path.join(work, f"{kind}{number}")
    data = os.path.join(run, "data")
    rng = random.Random()
    for i in range(files):
        path = os.path.join(data, f"d{i % 12}", f"f{i}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(rng.randbytes(rng.randint(2 << 10, 40 << 10)))
    with open(os.path.join(data, "big.bin"), "wb") as out:
        out.write(rng.randbytes(12 << 20))
    for sub in ("config", "var", "log", "tmp"):
        os.makedirs(os.path.join(run, sub))
    storage = relay_url if kind == "reset" else s3
    args = [engine, "-e", "-c", os.path.join(run, "config"), f"VarDir={run}/var", f"LogDir={run}/log",
            f"TmpDir={run}/tmp", "WebUIPort=0", f"ServiceBaseUrl={base}", "Auth=hmac",
            "UserName=bench@example.com", "Password=bench", "ForceHostname=bench-pc", f"S3Endpoint={storage}",
            f"UploadConnectionTestUrl={storage}", f"DefaultJobDirs={data}", "DefaultJobNames=Reference",
            "DefaultJobDirsEnabled=yes"]
    resets_before = relay.resets
    started = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"{kind} backup {number} ended with exit code {done.returncode}: "
                 f"{done.stdout.decode(errors='replace')[-3000:]}")
    waits = []
    for name in os.listdir(os.path.join(run, "log")):
        with open(os.path.join(run, "log", name), errors="replace") as log:
            waits += [int(m.group(1)) for m in SLEEP.finditer(log.read())]
    return seconds, relay.resets - resets_before, waits


times = {"clean": [], "reset": []}
print(f"Backups of {files} small files and one of 12 MiB, {runs} of each; the relay resets every "
      f"{every}th storage request", flush=True)
for number in range(1, runs + 1):
    for kind in ("clean", "reset"):
        seconds, resets, waits = backup(kind, number)
        times[kind].append(seconds)
        print(f"  {kind:6} {number}: {seconds:6.2f} s, {resets} requests reset, {len(waits)} retry waits"
              f"{f', the longest {max(waits)} s' if waits else ''}", flush=True)

clean, reset = statistics.median(times["clean"]), statistics.median(times["reset"])
ratio = reset / clean
print()
print(f"Median clean {clean:6.2f} s")
print(f"Median reset {reset:6.2f} s   ({relay.resets} of {relay.requests} relayed requests reset)")
print(f"Reset / clean {ratio:5.2f}   target <= 2: {'met' if ratio <= 2 else 'NOT MET'}")
sys.exit(0 if ratio <= 2 else 1)
EOF
