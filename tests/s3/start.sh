#!/usr/bin/env bash
# Starts moto as the S3 server of a test run (CTest fixture "s3") on a free port of 127.0.0.1 and
# waits until it answers. Writes into DIR: s3.url (the endpoint tests read), s3.pid and s3.log.
# Usage: start.sh DIR [PYTHON]
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
python=${2:-$(bash "$here/../../scripts/python.sh")}

mkdir -p "$dir"
bash "$here/stop.sh" "$dir" || true
rm -f "$dir/s3.url"

# A port picked here may be taken before moto binds it: try a few.
for _ in 1 2 3 4 5; do
  port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Detached from CTest's pipes, so that this step ends while the server keeps running.
  setsid "$python" "$here/server.py" -H 127.0.0.1 -p "$port" </dev/null >"$dir/s3.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/s3.pid"
  url="http://127.0.0.1:$port"
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    if curl -sf -o /dev/null --max-time 2 "$url/"; then
      echo "$url" >"$dir/s3.url.tmp"
      mv "$dir/s3.url.tmp" "$dir/s3.url"
      echo "moto S3 running at $url (pid $pid)"
      exit 0
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  rm -f "$dir/s3.pid"
done
echo "moto did not start:" >&2
cat "$dir/s3.log" >&2
exit 1
