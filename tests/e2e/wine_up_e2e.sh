#!/usr/bin/env bash
# The Windows program end to end under Wine: `tavro-client.exe up` in the
# client namespace against the Linux tavro-server in the server namespace
# (see netns_lib.sh), over the stand-in wintun.dll built into the test
# build (it answers pings that reach the adapter) and the stand-in
# route.exe and netsh.exe (they print what the real tools print and log
# every command). Checks the connect, pings from the server's side through
# the tunnel to the adapter and back, a second `up` refused while one is
# connected, the exact route/netsh commands of a connect and of the restore
# after Ctrl+C, after `taskkill` and after `down` asked it to end, and the
# journal's replay by `down` after the program was killed while connected. Wine runs in the client
# namespace (see wine_lib.sh).
#
# Usage: wine_up_e2e.sh TAVRO_CLIENT_EXE TAVRO_SERVER STANDIN_TOOLS_DIR
# Exit status 77 (skipped) without root, network namespaces, Wine or a
# display.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
TOOLS=$(realpath "$3")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

# `up` keeps a hidden window for the session-end messages and taskkill;
# Wine makes windows reliably only with a display (run under xvfb-run).
if ! tavro_can_netns || ! command -v wine >/dev/null || [ -z "${DISPLAY:-}" ] || [ ! -x "$SERVER" ]; then
  echo "SKIP: needs root, network namespaces, Wine, a display and the Linux tavro-server"
  exit 77
fi

tavro_e2e_start twe-e2e
. "$HERE/wine_lib.sh"
SERVER_PID="" CLIENT_PID=""
stop_processes() {
  [ -n "$CLIENT_PID" ] && kill -KILL "$CLIENT_PID" 2>/dev/null
  tavro_stop_pid "$SERVER_PID"
  tavro_wine_stop
}

show_client() {
  echo "--- client stdout:" >&2; cat "$T/client.out" >&2
  echo "--- client stderr:" >&2; cat "$T/client.err" >&2
}

tavro_ns_setup "twe-$$"
tavro_wine_start "$TOOLS"
export TAVRO_WINTUN_STANDIN_ECHO=1
tavro_start_server "$T" "$SERVER" || exit 1

start_client() {
  : >"$T/client.out"
  : >"$T/client.err"
  : >"$T/tools.log"
  ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" \
    >"$T/client.out" 2>"$T/client.err" </dev/null &
  CLIENT_PID=$!
}
# wait_client SECONDS: waits for `up` to end; sets RC.
wait_client() {
  tavro_wait_exit "$CLIENT_PID" "$1"
  CLIENT_PID=""
}


echo "== up under Wine, pings through the tunnel, Ctrl+C"
start_client
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 60; then
  addr=$(sed -n 's/.*tavro-client: connected to .* as \(10\.77\.0\.[0-9]*\)\/24 via Tavro.*/\1/p' "$T/client.err")
  check "log line connected" [ -n "$addr" ]
  check "pings from the server's side answered through the tunnel" \
    ip netns exec "$NS_S" ping -c3 -i0.2 -W3 -q "$addr"
  check "journal kept while up" test -s "$T/state/journal.json"
  check "the commands of a connect" same "$T/tools.log" < <(connect_commands "$addr" 255.255.255.0 192.168.1.1 27)
  # A second tunnel is refused before it touches anything.
  : >"$T/tools.log"
  rc=0
  timeout 60 ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" \
    >"$T/second.out" 2>"$T/second.err" </dev/null || rc=$?
  check "a second up exits 1 (status $rc)" [ "$rc" = 1 ]
  check "a second up names the first" \
    grep -q "tavro-client: another tavro-client connection is active (pid [0-9]*)" "$T/second.err"
  check "a second up changed nothing" [ ! -s "$T/tools.log" ]
  check "the first still carries traffic" ip netns exec "$NS_S" ping -c2 -i0.2 -W3 -q "$addr"
  : >"$T/tools.log"
  # Wine hands SIGINT to the program as the console's Ctrl+C.
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "up exits 0 after Ctrl+C (status $RC)" [ "$RC" = 0 ]
  [ "$RC" = 0 ] || show_client
  check "up prints disconnected" grep -qx $'disconnected\r' "$T/client.out"
  check "no journal after Ctrl+C" test ! -e "$T/state/journal.json"
  check "the commands of the restore" same "$T/tools.log" < <(restore_commands)
else
  fail "up did not connect under Wine"
  show_client
fi

echo "== taskkill (without /f) ends it as Ctrl+C does"
start_client
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 60; then
  : >"$T/tools.log"
  in_client wine taskkill /im tavro-client.exe >"$T/taskkill.out" 2>&1
  wait_client 30
  check "up exits 0 after taskkill (status $RC)" [ "$RC" = 0 ]
  [ "$RC" = 0 ] || { cat "$T/taskkill.out" >&2; show_client; }
  check "up prints disconnected after taskkill" grep -qx $'disconnected\r' "$T/client.out"
  check "the commands of the restore after taskkill" same "$T/tools.log" < <(restore_commands)
else
  fail "up did not connect under Wine"
  show_client
fi

echo "== down while up runs: up is asked to disconnect, then down's usual line"
start_client
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 60; then
  holder=$(tr -d '\r\n' <"$T/state/tunnel.pid" 2>/dev/null)
  check "the lock's record names the holder" [ -n "$holder" ]
  : >"$T/tools.log"
  rc=0
  started=$(date +%s)
  in_client wine "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  took=$(($(date +%s) - started))
  check "down exits 0 (status $rc)" [ "$rc" = 0 ]
  check "down waited for up, well within its 15 s (took ${took}s)" [ "$took" -lt 15 ]
  check "down says up disconnected, then its usual line" same <(tr -d '\r' <"$T/down.out") <<EOF
down: up (pid $holder) disconnected
down: stop the running GUI/CLI session (Ctrl+C for CLI up)
EOF
  [ -s "$T/down.err" ] && cat "$T/down.err" >&2
  wait_client 30
  check "up exits 0 after down (status $RC)" [ "$RC" = 0 ]
  [ "$RC" = 0 ] || show_client
  check "up prints disconnected after down" grep -qx $'disconnected\r' "$T/client.out"
  check "up restored the host before down's replay" same "$T/tools.log" < <(restore_commands)
  check "no journal after down" test ! -e "$T/state/journal.json"
else
  fail "up did not connect under Wine"
  show_client
fi

echo "== on Russian Windows: killed while connected, then down"
# The tools answer in code page 866, as on Russian Windows.
export TAVRO_STANDIN_TOOL_LANG=ru
start_client
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 60; then
  check "the commands of a connect, Russian" same "$T/tools.log" < <(connect_commands 10.77.0.2 255.255.255.0 192.168.0.1 31)
  kill -KILL "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=""
  check "journal left by the killed program" test -s "$T/state/journal.json"
  : >"$T/tools.log"
  rc=0
  in_client wine "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "down exits 0" [ "$rc" = 0 ]
  check "down says what it undid, then its line" same <(tr -d '\r' <"$T/down.out") <<EOF
removed the IPv6 block
put the DNS settings back
removed the routes 0.0.0.0/1 and 128.0.0.0/1 into Tavro
removed the host route to $TAVRO_SERVER_IP
down: stop the running GUI/CLI session (Ctrl+C for CLI up)
EOF
  check "down replays the restore" same "$T/tools.log" < <(restore_commands)
  check "no journal after down" test ! -e "$T/state/journal.json"
else
  fail "up did not connect under Wine"
  show_client
fi

[ "$FAILS" = 0 ] || exit 1
echo "PASS"
