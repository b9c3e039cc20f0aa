#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; this is the one place that lists them.
#     scripts/install-deps.sh          what building (the release preset) and running need, and
#                                      the browser libraries the build embeds, from npm
#     scripts/install-deps.sh --test   that, and what the tests and benchmarks build with and
#                                      start or read: GoogleTest, Benchmark, the HTTP fakes'
#                                      library, the virtual display, servers, readers, Chromium,
#                                      and the npm clients the tests run (fetch-test-node.sh)
# Safe to run again: packages already present are kept. Nothing installed here is left running
# or enabled as a system service: the tests start their own servers on 127.0.0.1.
set -euo pipefail

usage() {
  sed -n '2,8{s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
}

with_tests=""
case "${1-}" in
  "") ;;
  --test) with_tests=1 ;;
  *) usage ;;
esac
(($# <= 1)) || usage

packages=(
  # toolchain
  build-essential cmake pkg-config
  # libraries
  libsqlite3-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libmicrohttpd-dev zlib1g-dev libdeflate-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libpng-dev libgif-dev libwebp-dev
  libarchive-dev libgumbo-dev libglfw3-dev libgl-dev
  # the window's OpenGL drivers
  libgl1-mesa-dri libglx-mesa0
  # the window's picture, drawn by the build (scripts/draw-window.py)
  python3 python3-pil fonts-dejavu-core
)
# npm takes the browser libraries the web server embeds (below); a machine whose Node.js came
# from elsewhere keeps it.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [[ -n "$with_tests" ]]; then
  packages+=(
    # test and benchmark libraries, the format check
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libbrotli-dev clang-format git
    # the fuzz preset's compiler with libFuzzer (scripts/fuzz.sh)
    clang-19 libclang-rt-19-dev
    # a virtual display with a window manager and the tools that drive windows
    xvfb xauth openbox x11-utils xdotool wmctrl
    # peers and readers
    poppler-utils qpdf img2pdf imagemagick curl openssl xxd microsocks rclone apache2 unzip zip
    # the QR code reader that checks the codes the pages draw
    zbar-tools
    libxml2-utils
    sqlite3
    # the HTTP server benchmark: the load generator and the server it is measured beside
    wrk nginx
    # the transfer benchmark's pipe of tar through netcat
    netcat-openbsd
    # the browser the web pages are tested in, driven over its DevTools pipe by the tests
    chromium
    # the icon script, the unprivileged user of the permission tests
    python3 passwd
  )
fi

# The system services of the test packages, which Debian enables and starts on installation.
services=()
if [[ -n "$with_tests" ]]; then services=(apache2 apache-htcacheclean nginx); fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

SUDO=""
if [[ "$(id -u)" != 0 ]]; then SUDO=sudo; fi

# While it is present, policy-rc.d refuses every service start that a package's installation
# asks for (exit 101). One the machine already had is put back afterwards.
policy=/usr/sbin/policy-rc.d
policy_saved=""
restore_policy() {
  if [[ -n "$policy_saved" ]]; then
    $SUDO mv -f "$policy_saved" "$policy"
  else
    $SUDO rm -f "$policy"
  fi
}

if ((${#missing[@]})); then
  if [[ -e "$policy" ]]; then
    policy_saved=$($SUDO mktemp "$policy.saved.XXXXXX")
    $SUDO cp -p "$policy" "$policy_saved"
  fi
  trap restore_policy EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"

  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"

  restore_policy
  trap - EXIT
fi

# Installed now or by an earlier run: stopped if it runs, and not started at boot.
for service in "${services[@]}"; do
  [[ -e "/lib/systemd/system/$service.service" || -e "/etc/init.d/$service" ]] || continue
  if [[ -d /run/systemd/system ]]; then
    if systemctl is-enabled --quiet "$service" 2>/dev/null ||
      systemctl is-active --quiet "$service" 2>/dev/null; then
      echo "install-deps: stopping and disabling the $service system service" \
        "(the tests start their own; 'systemctl enable --now $service' brings it back)" >&2
      $SUDO systemctl disable --now --quiet "$service"
    fi
    continue
  fi
  # No systemd running (another init system, a container, a chroot).
  if [[ -x "/etc/init.d/$service" ]] && "/etc/init.d/$service" status >/dev/null 2>&1; then
    echo "install-deps: stopping the $service system service (the tests start their own)" >&2
    $SUDO "/etc/init.d/$service" stop >/dev/null
  fi
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable --quiet "$service" 2>/dev/null || true  # works offline too
  elif command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
done

# The browser libraries the LAN reading server embeds, into the folder the build reads them from.
bash "$(dirname "$0")/fetch-web-vendor.sh"
# The npm packages the tests run as clients of the LAN server, into a folder of their own.
if [[ -n "$with_tests" ]]; then bash "$(dirname "$0")/fetch-test-node.sh"; fi
