#!/usr/bin/env bash
# The desktop application killed with SIGKILL while connected, in real
# network namespaces (see netns_lib.sh). Its connect path runs headless
# (desktop_headless: the real profile store, engine and page functions
# behind a stand-in window). After the kill the host keeps the tunnel's
# routes and DNS, and the journal says so; `tavro-client down` must then
# restore routes, links and the resolver file exactly, and, separately, so
# must the next connect of the desktop application, which then comes up,
# disconnects and stays when `down` asks it to (SIGUSR2), and quits when it
# is asked to (SIGTERM).
#
# Usage: desktop_kill_e2e.sh TAVRO_CLIENT TAVRO_SERVER DESKTOP_HEADLESS
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HEADLESS=$(realpath "$3")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns

tavro_e2e_start tvdk-e2e
SERVER_PID="" APP_PID=""
stop_processes() {
  tavro_stop_pid "$APP_PID"
  tavro_stop_pid "$SERVER_PID"
}

show_app() {
  echo "--- app stdout:" >&2; cat "$T/app.out" >&2
  echo "--- app stderr:" >&2; cat "$T/app.err" >&2
}
ping_behind() {
  ip netns exec "$NS_C" ping -c2 -i0.2 -W2 -q "$TAVRO_BEHIND_IP" >/dev/null
}
# tunnel_up: the tunnel's DNS, routes and journal are in place (if not, the
# host's state and the application's output are shown).
tunnel_up() {
  # The routes are read whole first: under pipefail, grep -q ending the pipe
  # early would fail it.
  local routes
  routes=$(ip -n "$NS_C" route)
  grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf" &&
    grep -q '^0.0.0.0/1 dev Tavro' <<<"$routes" && test -s "$TAVRO_STATE_DIR/journal.json" && return 0
  tavro_host_snapshot >&2
  show_app
  return 1
}

# start_app: the desktop application in the client namespace, connecting
# with the server's credential; waits for the connect's answer.
start_app() {
  : >"$T/app.out"
  : >"$T/app.err"
  ip netns exec "$NS_C" "$HEADLESS" <"$T/cred.json" >"$T/app.out" 2>"$T/app.err" &
  APP_PID=$!
  tavro_wait_for "$T/app.out" "connect: " 30 && grep -q '^connect: .*"status":"connected"' "$T/app.out"
}
kill9_app() {
  kill -KILL "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  APP_PID=""
}

tavro_ns_setup "tvdk-$$"
ip -n "$NS_C" addr add 2001:db8:1::2/64 dev eth0 nodad
ip -n "$NS_C" -6 route add default via 2001:db8:1::1
# The journal, the lock and the profile store in the test's own folders.
export TAVRO_STATE_DIR="$T/state" XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
tavro_start_server "$T" "$SERVER" || exit 1
tavro_host_snapshot >"$T/before.snap"

echo "== killed while connected, then down"
if start_app; then
  check "connected: routes, DNS and journal in place" tunnel_up
  check "ping through the tunnel" ping_behind
  kill9_app
  # The kernel takes the TUN device and its routes with the process; the
  # resolver file, the server's host route and the IPv6 block stay.
  check "after SIGKILL the tunnel's DNS and the journal are still there" bash -c \
    "grep -qx 'nameserver $TAVRO_TUN_DNS' '/etc/netns/$NS_C/resolv.conf' && test -s '$TAVRO_STATE_DIR/journal.json' && ip -n $NS_C route | grep -q '^$TAVRO_SERVER_IP via'"
  rc=0
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "down exits 0" [ "$rc" = 0 ]
  check "down prints what it undid, then its line" bash -c \
    "[ \$(wc -l <'$T/down.out') -ge 2 ] && tail -n1 '$T/down.out' | grep -qx 'down: stop the running GUI/CLI session (Ctrl+C for CLI up)'"
  check "host restored by down" host_as_before
  check "no journal after down" test ! -e "$TAVRO_STATE_DIR/journal.json"
else
  fail "the desktop application did not connect"; show_app
  kill9_app
fi

echo "== killed while connected, then the next connect"
if start_app; then
  kill9_app
  if start_app; then
    check "the next connect undid the leftovers first" \
      grep -q "tavro-client: undone after an earlier connection (pid [0-9]*): " "$T/app.err"
    check "connected again" tunnel_up
    check "ping through the tunnel again" ping_behind
    # `status` reports the application's tunnel as it does `up`'s.
    sleep 2.5
    ip netns exec "$NS_C" "$CLIENT" status >"$T/status.out" 2>&1
    check "status names the application's tunnel and its counters" bash -c \
      "grep -qx 'profile: e2e' '$T/status.out' && grep -q '^connected to .* (pid $APP_PID) for [0-9]*s\$' '$T/status.out' && grep -q '^received: [1-9][0-9]* bytes in [1-9][0-9]* packets\$' '$T/status.out'"
    # `down` asks the application to disconnect; it stays running.
    rc=0
    ip netns exec "$NS_C" "$CLIENT" down >"$T/down-app.out" 2>"$T/down-app.err" || rc=$?
    check "down while the application is connected exits 0" [ "$rc" = 0 ]
    check "down says the application disconnected" \
      grep -qx "down: the desktop application (pid $APP_PID) disconnected" "$T/down-app.out"
    check "the application keeps running after down" kill -0 "$APP_PID"
    check "host restored by the application's disconnect" host_as_before
    kill -TERM "$APP_PID"
    for _ in $(seq 200); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$APP_PID" 2>/dev/null; then
      fail "still running 20 s after SIGTERM"; show_app
      kill -KILL "$APP_PID"
    fi
    rc=0
    wait "$APP_PID" || rc=$?
    APP_PID=""
    check "SIGTERM: the application quits with status 0" [ "$rc" = 0 ]
    check "SIGTERM: it says so after the host is restored" grep -qx quit "$T/app.out"
    check "host restored after the next connect and SIGTERM" host_as_before
    check "no journal left" test ! -e "$TAVRO_STATE_DIR/journal.json"
  else
    fail "the next connect did not come up"; show_app
    kill9_app
    ip netns exec "$NS_C" "$CLIENT" down >/dev/null 2>&1
  fi
else
  fail "the desktop application did not connect"; show_app
  kill9_app
fi

check "host as at the start" host_as_before

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all desktop kill checks passed"
