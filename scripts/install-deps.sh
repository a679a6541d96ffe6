#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quillstone needs, and makes sure the
# Python of the test servers (scripts/python.sh) can import Flask and moto: where the machine's
# python3 cannot, a virtual environment inside the build folder gets moto[server] and Flask from
# the package index. Does nothing slow when everything is already there. Runs as root or through
# sudo.
# Usage: install-deps.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QS_BUILD_DIR:-$root/build}}

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-all-dev
  libssl-dev openssl ca-certificates
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev
  liblzma-dev xz-utils
  zlib1g-dev
  libzip-dev unzip
  nlohmann-json3-dev
  libfmt-dev
  # The engine's allocator (tcmalloc).
  libgoogle-perftools-dev
  # The desktop program (Qt 5 / QML) and its tests: xvfb-run and xauth give the window tests
  # a virtual X server.
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qml-module-qtquick2
  qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2
  qml-module-qtquick-dialogs qml-module-qtquick-shapes qml-module-qt-labs-platform fonts-dejavu-core libqt5svg5
  qml-module-qttest
  xvfb xauth
  # The installed desktop entry is checked (desktop-file-validate) and registered for cloudfs://
  # links (xdg-mime).
  desktop-file-utils xdg-utils
  tzdata
  systemd
  python3 python3-flask python3-venv
  curl
  # Sampling profiles of the engine (perf record -g) for the speed work.
  linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine image may ship its own Python with Flask and moto; Debian's python3-flask is
# only needed where that is missing.
if python3 -c 'import flask' 2>/dev/null; then
  filtered=()
  skip="python3-flask python3"
  # The virtual environment (python3-venv) is only made where moto is missing.
  if python3 -c 'import moto.server' 2>/dev/null; then skip="$skip python3-venv"; fi
  for p in "${missing[@]}"; do [[ " $skip " == *" $p "* ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# moto has no Debian package: the test servers need a Python that has it (and Flask).
python=$(bash "$root/scripts/python.sh" "$build")
if ! "$python" -c 'import flask, moto.server' 2>/dev/null; then
  venv=$build/pyenv
  echo "$python lacks Flask or moto: installing moto[server] and Flask into $venv"
  mkdir -p "$build"
  rm -rf "$venv"
  if ! python3 -m venv "$venv"; then
    echo "Can't create a Python virtual environment in $venv (Debian: package python3-venv)." >&2
    echo "Missing for the tests: moto[server] and Flask for python3." >&2
    exit 1
  fi
  if ! "$venv/bin/python3" -m pip install -q 'moto[server]' flask; then
    rm -rf "$venv"
    echo "Can't install moto[server] and Flask: no Python package index could be reached." >&2
    echo "Missing for the tests: moto[server] and Flask for python3 (pip install 'moto[server]' flask, then run again)." >&2
    exit 1
  fi
fi
