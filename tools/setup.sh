#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quick when everything is present: it asks dpkg first and calls apt-get only
# for what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc make python3
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu tcc
  libgtest-dev libgmock-dev libbenchmark-dev
  libtoml11-dev libfmt-dev zlib1g-dev
  liblzma-dev libzstd-dev libflac-dev mame-tools
  xorriso xfonts-shinonome
  libsdl2-dev libx11-dev libstb-dev xvfb xauth
  libxxhash-dev libwebp-dev
  libzip-dev
  libsndfile1-dev
  libgl-dev libgl1-mesa-dri
  nlohmann-json3-dev
  xxd
  xdelta3
)
# `tools/setup.sh sanitizers` (make fuzz): clang and its sanitizer and
# libFuzzer runtimes as well. make test never needs them.
if [ "${1:-}" = sanitizers ]; then
  packages+=(clang libclang-rt-dev)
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

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
