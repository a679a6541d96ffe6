#!/usr/bin/env bash
# Stops the stand-in cloud service that start.sh started with the same DIR: asks it to shut down,
# then ends the recorded process if it is still there.
# Usage: stop.sh DIR
set -uo pipefail
dir=$1
[[ -s $dir/fakecloud.pid ]] || exit 0
pid=$(cat "$dir/fakecloud.pid")
if [[ -s $dir/fakecloud.url ]]; then
  curl -sf -o /dev/null --max-time 2 -X POST "$(cat "$dir/fakecloud.url")/_control/shutdown" || true
fi
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# A pid file can outlive its process: end the process only when it is still our service.
if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'fakecloud/server.py'; then
  kill "$pid" 2>/dev/null || true
fi
rm -f "$dir/fakecloud.pid" "$dir/fakecloud.url" "$dir/fakecloud.port"
exit 0
