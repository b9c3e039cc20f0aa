#!/usr/bin/env bash
# Takes the npm packages that only the tests and benchmarks run (node programs that read what the
# LAN server serves, as real clients do; axe-core, which the interface's tests run inside its pages;
# Lighthouse, which its benchmark runs) into a folder outside the repository:
#     $TOVAKI_TEST_NODE_DIR, by default ${XDG_CACHE_HOME:-~/.cache}/tovaki/test-node
# r2-opds-js is the Readium OPDS parser; its install script calls a tool it does not depend on,
# so scripts are not run (the package needs none). A folder that already holds the listed
# versions is kept. scripts/install-deps.sh --test runs it; it needs node and npm.
set -euo pipefail
folder=${TOVAKI_TEST_NODE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovaki/test-node}
# Each package with the integrity npm's registry gives its version, checked after the install.
declare -A integrity=(
  [r2-opds-js@1.0.47]=sha512-rMBNn1LnQorVXFyKRaYVxCy/TuMWPyGxCeQxIBh0talNcsBu1Nowz7nvr4iha8Hrrj0nxpzs5H1Epz39CbNToA==
  [reflect-metadata@0.2.2]=sha512-urBwgfrvVP/eAyXx4hluJivBKzuEbSQs9rKWCrCkbSxNv8mxPcUZKeuoF3Uy4mJl3Lwprp6yy5/39VWigZ4K6Q==
  [@xmldom/xmldom@0.9.12]=sha512-5AXjrcMClTryPe9LgZrygpB1lj7s0S9E0+W+AHaVKAVyHanafK86iPSvG5xHVSp/jC+VH1UXu0TAEmY279xH7A==
  [axe-core@4.10.2]=sha512-RE3mdQ7P3FRSe7eqCWoeQ/Z9QXrtniSjp1wUjt5nRC3WIpz5rSCve6o3fsZ2aCpJtrZjSZgjwXAoTO5k4tEI0w==
  [lighthouse@12.2.3]=sha512-fedXQk8VxiVCmekMkqKwXfbTvOTJTZ9SHxluOXweE9YQRclkiAdwLoVxIrMl2XJz/yHvcIZ+Cg2YzkjEHkN7eA==
)
# Lighthouse 13 wants Node 22; Debian 12 has 18.
packages=(r2-opds-js@1.0.47 reflect-metadata@0.2.2 @xmldom/xmldom@0.9.12 axe-core@4.10.2 lighthouse@12.2.3)

for tool in node npm; do
  command -v "$tool" >/dev/null || {
    echo "fetch-test-node: $tool is missing (Debian's nodejs and npm packages)" >&2
    exit 1
  }
done
# As in fetch-web-vendor.sh: a proxy's own authority is trusted through the system store.
if [[ -z "${NODE_EXTRA_CA_CERTS:-}" && -s /etc/ssl/certs/ca-certificates.crt ]]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

stamp="$folder/installed.txt"
if [[ -s "$stamp" && "$(cat "$stamp")" == "${packages[*]}" ]]; then exit 0; fi
mkdir -p "$folder"
[[ -s "$folder/package.json" ]] || echo '{"private": true}' >"$folder/package.json"
for attempt in 1 2 3; do
  if npm install --prefix "$folder" --ignore-scripts --no-audit --no-fund --loglevel=error \
    "${packages[@]}"; then
    break
  fi
  if ((attempt == 3)); then
    echo "fetch-test-node: npm install ${packages[*]} failed" >&2
    exit 1
  fi
  sleep $((attempt * 5))
done
for package in "${packages[@]}"; do
  name=${package%@*}
  got=$(node -e 'const lock = require(process.argv[1]);
    const entry = lock.packages["node_modules/" + process.argv[2]] || {};
    process.stdout.write(entry.integrity || "")' "$folder/package-lock.json" "$name")
  if [[ "$got" != "${integrity[$package]}" ]]; then
    echo "fetch-test-node: $package came with integrity \"$got\", not ${integrity[$package]}" >&2
    exit 1
  fi
done
echo "${packages[*]}" >"$stamp"
echo "fetch-test-node: $folder"
