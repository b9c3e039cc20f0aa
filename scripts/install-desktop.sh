#!/usr/bin/env bash
# Installs a desktop entry and the icon for the current user, so that the desktop's menu starts
# tovaki:
#     scripts/install-desktop.sh [BIN_FOLDER]
# BIN_FOLDER holds the built program (by default build/release/bin of this checkout). The entry
# goes to ${XDG_DATA_HOME:-~/.local/share}/applications/tovaki.desktop and the icon to
# .../icons/hicolor/256x256/apps/tovaki.png; running it again replaces both. The window's X class
# is "tovaki", which the entry names so that the desktop groups the window under it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
(($# <= 1)) || { sed -n '2,8{s/^# \{0,1\}//;p}' "$0" >&2; exit 2; }
if [[ ! -x "$bin/tovaki" ]]; then
  echo "install-desktop: no program at $bin/tovaki (build it first, or name its folder)" >&2
  exit 1
fi
bin=$(cd "$bin" && pwd)
share=${XDG_DATA_HOME:-$HOME/.local/share}
applications="$share/applications"
icons="$share/icons/hicolor/256x256/apps"
mkdir -p "$applications" "$icons"
install -m 0644 "$here/../assets/icon.png" "$icons/tovaki.png"
# Exec is quoted as the desktop entry format asks, for folders with blanks.
exec_path=${bin//\\/\\\\}
exec_path=${exec_path//\"/\\\"}
cat >"$applications/tovaki.desktop.part" <<ENTRY
[Desktop Entry]
Type=Application
Name=tovaki
Comment=Comic reader: the reader opens in your browser
Exec="$exec_path/tovaki"
Icon=tovaki
Terminal=false
Categories=Graphics;Viewer;
StartupWMClass=tovaki
ENTRY
mv -f "$applications/tovaki.desktop.part" "$applications/tovaki.desktop"
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$applications" >/dev/null 2>&1 || true
fi
echo "install-desktop: $applications/tovaki.desktop"
