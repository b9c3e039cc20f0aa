#!/usr/bin/env bash
# Runs a command inside a private virtual X display with a window manager:
#     scripts/with-xvfb.sh COMMAND [ARGS...]
# Starts Xvfb on a free display number and openbox inside it (maximising needs a window manager),
# points DISPLAY and XDG_CACHE_HOME at them, runs the command and exits with its status. Xvfb,
# openbox and the scratch folder are removed however the script ends.
set -u

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 1
xvfb_pid=""
wm_pid=""
command_pid=""

stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  stop "$command_pid"
  stop "$wm_pid"
  stop "$xvfb_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "with-xvfb: $1" >&2
  for log in "$scratch"/*.log; do
    [[ -s "$log" ]] && sed 's/^/  /' "$log" >&2
  done
  exit 1
}

# Without a display number Xvfb picks the first free one itself and, once it accepts clients,
# writes the number to the -displayfd descriptor.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
  3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  read -r display <"$scratch/display" 2>/dev/null
  [[ -n "$display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb exited before opening a display"
  sleep 0.1
done
[[ -n "$display" ]] || fail "Xvfb opened no display within 10 s"

export DISPLAY=":$display"
export XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$XDG_CACHE_HOME" "$scratch/config"

# Its own empty configuration folder keeps the user's openbox settings out of the tests.
XDG_CONFIG_HOME="$scratch/config" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
wm_pid=$!
# Clients probe the window manager's features when they connect, so wait until openbox has
# announced itself on the root window.
ready=""
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    ready=1
    break
  fi
  kill -0 "$wm_pid" 2>/dev/null || fail "openbox exited on $DISPLAY"
  sleep 0.1
done
[[ -n "$ready" ]] || fail "openbox did not start on $DISPLAY within 10 s"

# In the background, so that a signal to this script is handled at once instead of after the
# command has finished.
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
