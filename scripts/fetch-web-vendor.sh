#!/usr/bin/env bash
# Takes the browser libraries that scripts/web-vendor.txt lists from the npm registry (`npm pack`
# of the exact versions), checks each package against the integrity listed there, and keeps the
# file named there, gzip-compressed where it says so, in the folder the build embeds them from:
#     $TOVAKI_WEB_VENDOR_DIR, by default ${XDG_CACHE_HOME:-~/.cache}/tovaki/web-vendor
# as <package>@<version>/<file name>[.gz]. Files already there are kept. scripts/install-deps.sh
# runs it; it needs node and npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vendor=${TOVAKI_WEB_VENDOR_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovaki/web-vendor}

for tool in node npm; do
  command -v "$tool" >/dev/null || {
    echo "fetch-web-vendor: $tool is missing (Debian's nodejs and npm packages)" >&2
    exit 1
  }
done

# Node trusts only the certificate authorities built into it; machines whose traffic passes a
# proxy of their own trust its authority through the system store, so add that store.
if [[ -z "${NODE_EXTRA_CA_CERTS:-}" && -s /etc/ssl/certs/ca-certificates.crt ]]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

work=""
trap '[[ -z "$work" ]] || rm -rf "$work"' EXIT
while read -r name version file storage integrity; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  stored=${file##*/}
  [[ "$storage" == gzip ]] && stored+=.gz
  target="$vendor/$name@$version/$stored"
  [[ -s "$target" ]] && continue

  work=$(mktemp -d "${TMPDIR:-/tmp}/tovaki-web-vendor.XXXXXX")
  # A registry that drops a request now and then gets three tries.
  for attempt in 1 2 3; do
    if (cd "$work" && npm pack --loglevel=error "$name@$version" >/dev/null); then break; fi
    if ((attempt == 3)); then
      echo "fetch-web-vendor: npm pack $name@$version failed" >&2
      exit 1
    fi
    sleep $((attempt * 5))
  done
  tarball=$(find "$work" -maxdepth 1 -name '*.tgz' -print -quit)
  actual=$(node -e 'const c = require("crypto"), f = require("fs");
    process.stdout.write("sha512-" + c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"));' "$tarball")
  if [[ "$actual" != "$integrity" ]]; then
    echo "fetch-web-vendor: $name@$version does not match its listed integrity ($actual)" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" "package/$file"
  mkdir -p "$vendor/$name@$version"
  if [[ "$storage" == gzip ]]; then
    gzip -9 -n -c "$work/package/$file" >"$target.part"
  else
    cp "$work/package/$file" "$target.part"
  fi
  mv -f "$target.part" "$target"
  echo "fetch-web-vendor: $target"
  rm -rf "$work"
  work=""
done <"$here/web-vendor.txt"
