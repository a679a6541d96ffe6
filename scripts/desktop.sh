#!/usr/bin/env bash
# The desktop program against the project's stand-in cloud service, with moto as its S3 storage,
# both on free ports of 127.0.0.1 with a demo account (demo@example.com, password "demo"). Builds
# first (installing what is missing), then starts Quillstone with user folders of its own in a
# temporary folder, so that the person's own settings and files stay untouched: sign in with the
# demo account, choose a folder for "My Quillstone" and put files into its Backup folder. Quitting
# from the tray menu ends the program and its engine; the servers are stopped then, also on Ctrl-C.
# A copy the program starts of itself ("Clear local database") keeps the servers running. The
# logs of the program, its engine and the servers are kept; the script says where.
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

# shellcheck source=standin.sh
source "$root/scripts/standin.sh"
# shellcheck source=follow-program.sh
source "$root/scripts/follow-program.sh"
work=$(mktemp -d)
logs=$(mktemp -d "${TMPDIR:-/tmp}/quillstone-desktop-logs.XXXXXX")
cleanup() {
  trap - EXIT INT TERM
  standin_stop "$work"
  # Every log folder and server log, under the same relative names.
  (cd "$work" && find . \( -type d -name log -o -type f -name '*.log' \) -prune -print0 |
    xargs -0r cp -r --parents -t "$logs") 2>/dev/null || true
  rm -rf "$work"
  echo "Logs kept in $logs"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: servers stopped"; exit 130' INT TERM

standin_start "$work" "$python" demo@example.com demo
base=$standin_base
s3=$standin_s3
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
follow_program "$XDG_DATA_HOME/Quillstone/Quillstone"
