#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (only those missing).
# Boost's headers (its graph library) serve only as a peer in the route benchmark.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  googletest libgtest-dev
  zlib1g-dev libgcrypt20-dev libmsgpack-cxx-dev libasio-dev libcurl4-openssl-dev
  gdal-bin libgdal-dev libxml2-utils time
  qhull-bin
  qt6-base-dev xvfb xauth
  python3 openssl
  libboost-dev
  mingw-w64 g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev
  wine wine64
  xvfb x11-apps imagemagick
  locales
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Tests check that numbers never follow the locale; they need one with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
