#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; installs only what is
# missing, never asks a question, and does nothing on a machine that already has everything.
set -euo pipefail

packages=(
  g++ clang clang-format libclang-rt-14-dev cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography lua5.4 openssl time oathtool
  libsqlite3-dev libpcre2-dev libssl-dev libpq-dev libpq5
  pcre2-utils sqlite3 postgresql python3-psycopg2
  chromium python3-websockets python3-pil
  curl nginx wrk slowhttptest python3-h11
  xvfb xdotool x11-apps xfonts-base libx11-6 libxfixes3
)
# The WebSocket client tests run node with the `ws` package from npm. A machine may have node from
# elsewhere (whose nodejs package conflicts with Debian's npm): Debian's are installed only without one.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
