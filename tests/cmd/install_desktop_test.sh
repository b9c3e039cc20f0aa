#!/usr/bin/env bash
# scripts/install-desktop.sh puts a desktop entry that starts the program, with the window's class,
# and the icon into the user's data folder, and leaves the program's folder alone.
#     install_desktop_test.sh SCRIPT BIN_FOLDER
set -euo pipefail
script=$1
bin=$2
home=$(mktemp -d "${TMPDIR:-/tmp}/install_desktop.XXXXXX")
trap 'rm -rf "$home"' EXIT
fail() {
  echo "install_desktop_test: $*" >&2
  exit 1
}

XDG_DATA_HOME="$home/share" bash "$script" "$bin" >/dev/null
entry="$home/share/applications/tovaki.desktop"
[[ -f "$entry" ]] || fail "no entry at $entry"
cmp -s "$home/share/icons/hicolor/256x256/apps/tovaki.png" "$(dirname "$script")/../assets/icon.png" ||
  fail "the icon was not installed"
grep -qx "Exec=\"$(cd "$bin" && pwd)/tovaki\"" "$entry" || fail "Exec does not start the program: $(cat "$entry")"
grep -qx "StartupWMClass=tovaki" "$entry" || fail "no window class"
grep -qx "Icon=tovaki" "$entry" || fail "no icon name"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi

# Again: replaced, not doubled. A folder without the program is refused.
XDG_DATA_HOME="$home/share" bash "$script" "$bin" >/dev/null
[[ $(grep -c '^\[Desktop Entry\]' "$entry") == 1 ]] || fail "the entry was doubled"
if XDG_DATA_HOME="$home/share" bash "$script" "$home" 2>/dev/null; then fail "accepted a folder without the program"; fi
echo ok
