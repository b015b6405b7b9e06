#!/usr/bin/env bash
# The private desktop behind startHost() (host.ts): an Xvfb display with
# openbox, a D-Bus session with a gnome-keyring (unlocked, locked or absent),
# the test sync server and the program with the headless shell, all under a
# throwaway HOME and runtime folder in DIR.
#
#   host-session.sh DIR PROGRAM KEYRING SERVER_PORT
#
# Writes "ready" on standard output once the program's bridge and the sync
# server are listening (their addresses are in DIR, see host.ts), then waits
# for standard input to close and ends everything it started: the program
# first, through its orderly stop, then the servers. So a test process that
# dies leaves nothing behind.
set -euo pipefail
dir=$1 program=$2 keyring=$3 server_port=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/session.sh"

# Standard input is the host's lifeline; background jobs would get /dev/null.
exec 9<&0

export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

program_pid=""
server_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$program_pid" 2>/dev/null || true
  fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  session_stop
}
trap cleanup EXIT
trap 'exit 1' TERM INT

session_start_display "$dir"

if [ "$keyring" = absent ]; then
  # A bus that can start no service, so no secret service appears on demand.
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=3 3>"$dir/bus" 2>"$dir/bus.log" &
  session_pids+=($!)
  session_wait_file "$dir/bus" "the D-Bus session" "$dir/bus.log"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
  export DBUS_SESSION_BUS_ADDRESS
else
  session_start_bus "$dir"
  password=""
  # The password only guards this throwaway keyring.
  [ "$keyring" = unlocked ] && password=kelvara-host
  session_start_keyring "$password"
fi

# The server's own lifeline: a pipe that this script alone holds open (sharing
# ours would let Node make it non-blocking under our feet).
mkfifo -m 600 "$dir/server-life"
node "$root/tests/sync-server/server.js" --port "$server_port" --port-file "$dir/server-url" --exit-with-stdin \
  <"$dir/server-life" >"$dir/server.log" 2>&1 &
server_pid=$!
exec 8>"$dir/server-life"
session_wait_file "$dir/server-url" "the test sync server" "$dir/server.log"

KELVARA_SHELL=headless KELVARA_HEADLESS_TRAY=1 "$program" </dev/null >"$dir/program.out" 2>"$dir/program.err" &
program_pid=$!
bridge_file="$XDG_RUNTIME_DIR/com.timekelvara.desktop/bridge.json"
for _ in $(seq 400); do
  [ -s "$bridge_file" ] && break
  if ! kill -0 "$program_pid" 2>/dev/null; then
    echo "host: the program ended before its bridge listened" >&2
    cat "$dir/program.err" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$bridge_file" ]; then
  echo "host: the program's bridge did not start" >&2
  cat "$dir/program.err" >&2
  exit 1
fi
echo "$DISPLAY" >"$dir/display-name"
echo "$DBUS_SESSION_BUS_ADDRESS" >"$dir/bus-address"
echo ready

cat <&9 >/dev/null
