#!/usr/bin/env bash
# Builds the engine and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh" >/dev/null
"$build/bin/Quillstone-Core" -h
