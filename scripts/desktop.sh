#!/usr/bin/env bash
# The desktop program against the project's stand-in cloud service, with moto as its S3 storage,
# both on free ports of 127.0.0.1 with a demo account (demo@example.com, password "demo"). Builds
# first (installing what is missing), then starts Quillstone with user folders of its own in a
# temporary folder, so that the person's own settings and files stay untouched: sign in with the
# demo account, choose a folder for "My Quillstone" and put files into its Backup folder. Quitting
# from the tray menu ends the program and its engine; the servers are stopped then, also on Ctrl-C.
# Needs a desktop session (DISPLAY or WAYLAND_DISPLAY).
# Usage: desktop.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No desktop session: set DISPLAY (or run it from a desktop's terminal)" >&2
  exit 2
fi

bash "$root/scripts/build.sh" >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

work=$(mktemp -d)
cleanup() {
  trap - EXIT INT TERM
  bash "$root/tests/fakecloud/stop.sh" "$work/cloud" >/dev/null 2>&1 || true
  bash "$root/tests/s3/stop.sh" "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM

bash "$root/tests/fakecloud/start.sh" "$work/cloud" "$python" >/dev/null
bash "$root/tests/s3/start.sh" "$work/s3" "$python" >/dev/null
service=$(cat "$work/cloud/fakecloud.url")
s3=$(cat "$work/s3/s3.url")
json_field() { "$python" -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
base=$(curl -sf -X POST "$service/_control/tenants" | json_field baseUrl)
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"accounts":[{"userName":"demo@example.com","password":"demo"}]}' "$base/_control/seed"
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "{\"endpoint\":\"$s3\"}" "$base/_control/storage/s3"
echo "Stand-in cloud service at $base, S3 storage (moto) at $s3"

# The program's user folders, and the engine's arguments for the stand-in service in its settings.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Quillstone"
umask 077
cat >"$XDG_CONFIG_HOME/Quillstone/Quillstone.conf" <<CONF
[General]
qsCoreParams="ServiceBaseUrl=$base Auth=hmac ForceHostname=demo-pc S3Endpoint=$s3 UploadConnectionTestUrl=$s3"
CONF
echo "Sign in as demo@example.com with the password demo; its folders go under $HOME"
echo "The program's log: $XDG_DATA_HOME/Quillstone/Quillstone/log/ui.log"

set +e
"$build/bin/Quillstone"
code=$?
set -e
echo "Quillstone ended with exit code $code"
