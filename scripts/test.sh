#!/usr/bin/env bash
# Builds everything and runs every test. Extra arguments go to ctest (for example -L crypto).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QS_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
