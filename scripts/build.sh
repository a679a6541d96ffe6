#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (or $QS_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh" "$build"

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QS_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "Build wall time: $(( $(date +%s) - start )) s"
