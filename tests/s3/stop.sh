#!/usr/bin/env bash
# Stops the moto server that start.sh started with the same DIR.
# Usage: stop.sh DIR
set -uo pipefail
dir=$1
[[ -s $dir/s3.pid ]] || exit 0
pid=$(cat "$dir/s3.pid")
# A pid file can outlive its process: end the process only when it is still our server.
if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 's3/server.py'; then
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
fi
rm -f "$dir/s3.pid" "$dir/s3.url"
exit 0
