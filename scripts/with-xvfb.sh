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

# Without a display number Xvfb takes the first free one itself and writes it to the -displayfd
# descriptor once it accepts clients. One that loses its display to a server starting at the same
# moment exits: start another, a few times. The limits are generous because many of these may
# start at once on a loaded machine. -noreset keeps the display as it is when its last client
# leaves.
display=""
for attempt in 1 2 3; do
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 300); do
    read -r display 2>/dev/null <"$scratch/display"
    [[ "$display" =~ ^[0-9]+$ ]] && break
    display=""
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$display" ]] && break
  if kill -0 "$xvfb_pid" 2>/dev/null; then fail "Xvfb opened no display within 30 s"; fi
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  ((attempt < 3)) || fail "Xvfb exited before opening a display, three times"
  cp "$scratch/xvfb.log" "$scratch/xvfb-attempt-$attempt.log"
  sleep "0.$((RANDOM % 9 + 1))"
done

export DISPLAY=":$display"
export XDG_CACHE_HOME="$scratch/cache"
# Mesa's software renderer starts a thread per core in every client; the small windows of the
# tests need two, and many of these displays may run at once.
export LP_NUM_THREADS=2
mkdir -p "$XDG_CACHE_HOME" "$scratch/config"

# Its own empty configuration folder keeps the user's openbox settings out of the tests.
XDG_CONFIG_HOME="$scratch/config" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
wm_pid=$!
# Clients probe the window manager's features when they connect, so wait until openbox has
# announced itself on the root window.
ready=""
for _ in $(seq 300); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    ready=1
    break
  fi
  kill -0 "$wm_pid" 2>/dev/null || fail "openbox exited on $DISPLAY"
  sleep 0.1
done
[[ -n "$ready" ]] || fail "openbox did not start on $DISPLAY within 30 s"

# In the background, so that a signal to this script is handled at once instead of after the
# command has finished.
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
