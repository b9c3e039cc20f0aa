#!/usr/bin/env bash
# Installs every system package the project needs to build, test and benchmark on Debian 12.
# This is the one place that lists them. Safe to run again: packages already present are kept.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git clang-format
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libbrotli-dev zlib1g-dev libdeflate-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libpng-dev libgif-dev libwebp-dev
  libhpdf-dev libarchive-dev libgumbo-dev libglfw3-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and readers
  xvfb xauth libgl1-mesa-dri libglx-mesa0 openbox x11-utils xdotool wmctrl
  poppler-utils img2pdf imagemagick curl openssl xxd microsocks rclone apache2 unzip
  python3 passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
