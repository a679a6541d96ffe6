#!/usr/bin/env bash
# Builds the engine and runs its main job: the backup process's real start-up (configuration,
# "halted" marker, logger, local server, folder checks, log-in, database, services, main loop)
# against the stand-in cloud service on 127.0.0.1, with an account seeded there and folders of its
# own. With -e the engine ends by itself once no job is busy ("Scan complete. Exiting...").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh" >/dev/null
python=$(bash "$root/scripts/python.sh" "$build")

work=$(mktemp -d)
cleanup() {
  bash "$root/tests/fakecloud/stop.sh" "$work/cloud" || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tests/fakecloud/start.sh" "$work/cloud" "$python"
service=$(cat "$work/cloud/fakecloud.url")
base=$(curl -sf -X POST "$service/_control/tenants" | "$python" -c 'import json,sys; print(json.load(sys.stdin)["baseUrl"])')
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"accounts":[{"userName":"demo@example.com","password":"demo"}]}' "$base/_control/seed"

mkdir -p "$work/config" "$work/var" "$work/log" "$work/tmp"
: >"$work/config/Quillstone-Core.config"
"$build/bin/Quillstone-Core" -e -v -c "$work/config" \
  "VarDir=$work/var" "LogDir=$work/log" "TmpDir=$work/tmp" WebUIPort=0 \
  "ServiceBaseUrl=$base" Auth=hmac UserName=demo@example.com Password=demo
echo "Engine ended with exit code 0"
