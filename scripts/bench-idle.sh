#!/usr/bin/env bash
# Measures an upload through relays that close idle connections, against the same upload without
# them: `cli cp` of a file of SIZE MiB (new random content each run) into the cloud, with the
# stand-in service and moto on 127.0.0.1 as in bench.sh. The relays stand in front of both servers
# and close a connection on which nothing passed for IDLE seconds once its last request was
# answered (a server thinking about a request is not idle), as load balancers and servers close
# idle kept connections. Runs alternate (direct, relayed, direct, ...), RUNS of each; printed:
# every run's wall time and the failed requests its log shows, the medians, and their ratio
# against the target (relayed at most 1.5 x direct), with how many connections the relays closed.
# Not run by CI.
# Usage: bench-idle.sh [SIZE_MIB] [RUNS] [IDLE]   (default 60 3 1)
# QS_BENCH_ENGINE=PROGRAM measures that engine program instead of the build's (nothing is built).
set -euo pipefail
size=${1:-60}
runs=${2:-3}
idle=${3:-1}
source "$(dirname "$0")/bench-common.sh"

"$python" - "$root" "$engine" "$work" "$size" "$runs" "$idle" <<'EOF'
import os, re, socket, statistics, subprocess, sys, threading, time, urllib.parse

root, engine, work = sys.argv[1:4]
size, runs, idle = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
sys.path.insert(0, os.path.join(root, "scripts"))
from bench_servers import Relay, post, start_servers


class IdleCloseRelay(Relay):
    """Relays 127.0.0.1:port to a target port; closes a connection idle for `idle` seconds after
    the target's last bytes."""

    def __init__(self, target_port):
        self.closes = 0
        super().__init__(target_port)

    def serve(self, client, server):
        # A new connection waits for its first request; bytes count from the moment they come in,
        # so that a pump the machine runs late never makes a request look like idleness.
        state = {"last": time.monotonic(), "client_last": True}

        def pump(source, sink, from_client):
            try:
                while True:
                    data = source.recv(1 << 18)
                    if not data:
                        break
                    state["client_last"] = from_client
                    state["last"] = time.monotonic()
                    sink.sendall(data)
                    state["last"] = time.monotonic()
            except OSError:
                pass
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        pumps = [threading.Thread(target=pump, args=(client, server, True), daemon=True),
                 threading.Thread(target=pump, args=(server, client, False), daemon=True)]
        for thread in pumps:
            thread.start()
        while any(thread.is_alive() for thread in pumps):
            pumps[0].join(0.05)
            if not state["client_last"] and time.monotonic() - state["last"] >= idle:
                for end in (client, server):
                    try:
                        end.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                with self.lock:
                    self.closes += 1
                break
        for thread in pumps:
            thread.join()
        client.close()
        server.close()


def port_of(url):
    return urllib.parse.urlsplit(url).port


def through(relay, url):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, f"127.0.0.1:{relay.port}", parts.path, parts.query, ""))


python = sys.executable
service, s3, base = start_servers(root, work, python)
post(f"{base}/_control/seed", {"accounts": [{"userName": "bench@example.com", "password": "bench"}]})
post(f"{base}/_control/storage/s3", {"endpoint": s3, "internalEndpoint": s3})
service_relay, storage_relay = IdleCloseRelay(port_of(base)), IdleCloseRelay(port_of(s3))

FAILURE = re.compile(r"End of file|Connection reset|Broken pipe|HTTP request try error|failed due|"
                     r"test connection|Sleep before next attempt")


def upload(kind, number):
    app_root = os.path.join(work, f"{kind}{number}")
    os.makedirs(app_root)
    data = os.path.join(app_root, "data")
    os.makedirs(data)
    path = os.path.join(data, f"{kind}{number}.bin")
    with open(path, "wb") as out:
        out.write(os.urandom(size << 20))
    base_url, s3_url = (through(service_relay, base), through(storage_relay, s3)) if kind == "relayed" else (base, s3)
    args = [engine, f"ServiceBaseUrl={base_url}", f"AppRoot={app_root}", f"S3Endpoint={s3_url}",
            f"UploadConnectionTestUrl={s3_url}", "UserName=bench@example.com", "Password=bench",
            "cli", "cp", path, "qsfs:///My Computers/bench/"]
    started = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"{kind} upload {number} ended with exit code {done.returncode}: {done.stdout.decode(errors='replace')}")
    failures = 0
    log_folder = os.path.join(app_root, "log")
    for name in os.listdir(log_folder):
        with open(os.path.join(log_folder, name), errors="replace") as log:
            failures += sum(1 for line in log if FAILURE.search(line))
    os.remove(path)
    return seconds, failures


times = {"direct": [], "relayed": []}
failed = {"direct": 0, "relayed": 0}
print(f"Uploads of {size} MiB, {runs} of each; the relays close connections idle for {idle:g} s", flush=True)
for number in range(1, runs + 1):
    for kind in ("direct", "relayed"):
        seconds, failures = upload(kind, number)
        times[kind].append(seconds)
        failed[kind] += failures
        print(f"  {kind:8} {number}: {seconds:6.2f} s, {failures} failed requests", flush=True)

direct, relayed = statistics.median(times["direct"]), statistics.median(times["relayed"])
ratio = relayed / direct
print()
print(f"Median direct  {direct:6.2f} s")
print(f"Median relayed {relayed:6.2f} s   ({service_relay.closes} service and {storage_relay.closes} storage "
      f"connections closed idle)")
print(f"Relayed / direct {ratio:5.2f}   target <= 1.5: {'met' if ratio <= 1.5 else 'NOT MET'}")
print(f"Failed requests: direct {failed['direct']}, relayed {failed['relayed']}   target 0: "
      f"{'met' if failed['relayed'] == 0 else 'NOT MET'}")
sys.exit(0 if ratio <= 1.5 and failed["relayed"] == 0 else 1)
EOF
