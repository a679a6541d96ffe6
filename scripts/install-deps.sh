#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quillstone needs.
# Does nothing slow when everything is already there. Runs as root or through sudo.
set -euo pipefail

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
  qtbase5-dev qtdeclarative5-dev qml-module-qtquick2 qml-module-qtquick-controls2
  qml-module-qtquick-layouts qml-module-qtquick-window2 qtquickcontrols2-5-dev
  libsingleapplication-dev
  tzdata
  python3 python3-flask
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
  for p in "${missing[@]}"; do [[ $p == python3-flask || $p == python3 ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
