#!/usr/bin/env bash
# Takes the npm packages that only the tests run (node programs that read what the LAN server
# serves, as real clients do) into a folder outside the repository:
#     $TOVAKI_TEST_NODE_DIR, by default ${XDG_CACHE_HOME:-~/.cache}/tovaki/test-node
# r2-opds-js is the Readium OPDS parser; its install script calls a tool it does not depend on,
# so scripts are not run (the package needs none). A folder that already holds the listed
# versions is kept. scripts/install-deps.sh --test runs it; it needs node and npm.
set -euo pipefail
folder=${TOVAKI_TEST_NODE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovaki/test-node}
packages=(r2-opds-js@1.0.47 reflect-metadata@0.2.2 @xmldom/xmldom@0.9.12)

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
echo "${packages[*]}" >"$stamp"
echo "fetch-test-node: $folder"
