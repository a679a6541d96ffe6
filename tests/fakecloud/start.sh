#!/usr/bin/env bash
# Starts the stand-in cloud service in the background for the CTest fixture "fakecloud" and waits
# until it answers. Writes into DIR: fakecloud.url (the base URL tests read), fakecloud.pid and
# fakecloud.log.
# Usage: start.sh DIR [PYTHON]
set -euo pipefail
dir=$1
python=${2:-python3}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$dir"
bash "$here/stop.sh" "$dir" || true
rm -f "$dir/fakecloud.port" "$dir/fakecloud.url"

# Detached from CTest's pipes, so that this step ends while the service keeps running.
setsid "$python" "$here/server.py" --port-file "$dir/fakecloud.port" --pid-file "$dir/fakecloud.pid" \
  </dev/null >"$dir/fakecloud.log" 2>&1 &
pid=$!

for _ in $(seq 1 300); do
  if [[ -s $dir/fakecloud.port ]]; then
    url="http://127.0.0.1:$(cat "$dir/fakecloud.port")"
    if curl -sf -o /dev/null --max-time 2 "$url/_control/health"; then
      echo "$url" >"$dir/fakecloud.url.tmp"
      mv "$dir/fakecloud.url.tmp" "$dir/fakecloud.url"
      echo "fakecloud running at $url (pid $pid)"
      exit 0
    fi
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "fakecloud did not start:" >&2
    cat "$dir/fakecloud.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "fakecloud did not answer within 30 s" >&2
kill "$pid" 2>/dev/null || true
exit 1
