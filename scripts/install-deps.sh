#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, from
# Debian 12's own archive. Idempotent: only missing packages are installed.
# Runs as root, or as a user who may use sudo (asked for a password when
# needed); otherwise it names what is missing and how to install it.
#   bash scripts/install-deps.sh            the project's packages
#   bash scripts/install-deps.sh PKG...     just these (the other scripts' own)
set -euo pipefail

if [ $# -gt 0 ]; then
  PACKAGES=("$@")
else
  PACKAGES=(
    build-essential cmake pkg-config git python3 ca-certificates
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev sqlite3
    libtinyxml2-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev
    libopencv-dev libjpeg62-turbo-dev libyuv-dev
    # The effect models run on XNNPACK when it is there (else on OpenCV DNN).
    libxnnpack-dev libpthreadpool-dev
    # The recording test reads the processed video back with OpenCV in Python.
    python3-opencv
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    chromium
  )
  # The browser test drives chromium from Node.js 18 or later; Debian 12's own
  # is 18. A machine's own Node.js of 18 or later is used as it is.
  node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1 || [ "$(node_major)" -lt 18 ]; then
    PACKAGES+=(nodejs npm)
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo -n: allowed without a password; sudo -v: asks for it on a terminal.
  if command -v sudo >/dev/null 2>&1 &&
     { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
    SUDO=(sudo)
  else
    cat >&2 <<EOF
install-deps: these Debian packages are missing: ${missing[*]}
install-deps: installing them needs root, and sudo is not available to $(id -un).
install-deps: install them as root, then run this command again:
    su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'
install-deps: (or let $(id -un) use sudo: as root, 'apt-get install sudo && adduser $(id -un) sudo', then log in again)
EOF
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
