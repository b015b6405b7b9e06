# Pieces of a private desktop session, sourced by scripts/with-session and
# scripts/run: an X display of its own (Xvfb) with an EWMH window manager
# (openbox), and a D-Bus session bus with a gnome-keyring unlocked for it.
# Everything started here is remembered and ended by session_stop (by pid).
# shellcheck shell=bash

session_pids=()

# session_wait_file FILE WHAT LOG: waits up to 20 s (a machine busy with
# builds and tests side by side can be slow) for a server to write its address
# to FILE; else says WHAT did not start, shows LOG and fails.
session_wait_file() {
  local file=$1 what=$2 log=$3
  for _ in $(seq 400); do
    [ -s "$file" ] && return 0
    sleep 0.05
  done
  echo "session: $what did not start" >&2
  cat "$log" >&2
  return 1
}

# session_start_display DIR: starts Xvfb on a display number it picks itself
# (fixed numbers collide with other users of the machine) and openbox on it;
# exports DISPLAY. DIR keeps the display number and the servers' logs.
session_start_display() {
  local dir=$1
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  session_pids+=($!)
  session_wait_file "$dir/display" Xvfb "$dir/xvfb.log" || return 1
  export DISPLAY=":$(head -n1 "$dir/display")"

  # Up to 20 s: on a machine busy with parallel builds openbox can take over 5 s.
  # An openbox that has ended (it was seen to, now and then, before taking a
  # display that had just come up) is started again, up to three times.
  local starts=0 wm=""
  for _ in $(seq 400); do
    if [ -z "$wm" ] || ! kill -0 "$wm" 2>/dev/null; then
      if [ "$starts" -ge 3 ]; then break; fi
      starts=$((starts + 1))
      openbox --sm-disable >>"$dir/openbox.log" 2>&1 &
      wm=$!
      session_pids+=("$wm")
    fi
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  echo "session: openbox did not take the display ($starts starts)" >&2
  cat "$dir/openbox.log" >&2
  return 1
}

# session_start_bus DIR: starts a session bus and exports its address.
session_start_bus() {
  local dir=$1
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$dir/bus" 2>"$dir/bus.log" &
  session_pids+=($!)
  session_wait_file "$dir/bus" "the D-Bus session" "$dir/bus.log" || return 1
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
  export DBUS_SESSION_BUS_ADDRESS
}

# session_start_keyring PASSWORD [DATA_HOME]: starts gnome-keyring's secret
# service on the session bus and unlocks its login keyring with PASSWORD
# (creating it when there is none). The keyring files lie in DATA_HOME/keyrings
# (default: $XDG_DATA_HOME/keyrings). With an empty PASSWORD the service runs
# locked: reads find nothing and writes are refused. The daemon ends with the bus.
session_start_keyring() {
  local password=$1 data_home=${2:-${XDG_DATA_HOME:-$HOME/.local/share}}
  mkdir -p "$data_home"
  if [ -n "$password" ]; then
    printf %s "$password" |
      XDG_DATA_HOME="$data_home" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  else
    XDG_DATA_HOME="$data_home" gnome-keyring-daemon --start --components=secrets </dev/null >/dev/null 2>&1 || true
  fi
}

# session_ensure_runtime_dir: a private runtime folder when XDG_RUNTIME_DIR is
# unset (a login over ssh, a container), stable across runs so that a second
# start finds the first; exported.
session_ensure_runtime_dir() {
  [ -n "${XDG_RUNTIME_DIR:-}" ] && return 0
  local dir="/run/user/$(id -u)"
  if [ ! -d "$dir" ] || [ ! -O "$dir" ]; then
    dir="${TMPDIR:-/tmp}/kelvara-runtime-$(id -u)"
    mkdir -p -m 700 "$dir"
    if [ ! -O "$dir" ]; then
      echo "session: $dir belongs to another user" >&2
      return 1
    fi
    chmod 700 "$dir"
  fi
  export XDG_RUNTIME_DIR=$dir
}

# session_stop: ends what the session started, newest first.
session_stop() {
  local i
  for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
    kill "${session_pids[$i]}" 2>/dev/null || true
  done
  session_pids=()
}
