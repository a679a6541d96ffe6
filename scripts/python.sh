#!/usr/bin/env bash
# Prints the Python interpreter that runs the test servers (the stand-in cloud service and moto as
# S3): the virtual environment that install-deps.sh makes inside the build folder when the
# machine's python3 lacks Flask or moto, else python3 as found on PATH. The one place that
# decides: the CMake configuration, the fixtures and install-deps.sh all ask here.
# Usage: python.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QS_BUILD_DIR:-$root/build}}
if [[ -x $build/pyenv/bin/python3 ]]; then
  echo "$build/pyenv/bin/python3"
else
  command -v python3 || echo python3
fi
