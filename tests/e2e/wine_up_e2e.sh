#!/usr/bin/env bash
# The Windows program end to end under Wine: `tavro-client.exe up` in the
# client namespace against the Linux tavro-server in the server namespace
# (see netns_lib.sh), over the stand-in wintun.dll built into the test
# build (it answers pings that reach the adapter) and the stand-in
# route.exe and netsh.exe (they print what the real tools print and log
# every command). Checks the connect, pings from the server's side through
# the tunnel to the adapter and back, the exact route/netsh commands of a
# connect and a Ctrl+C, and the journal's replay by `down` after the
# program was killed while connected.
#
# Wine creates sockets in its server process, so the test runs a Wine
# server of its own inside the client namespace, with a Wine prefix of its
# own: no packet of the program leaves by the host's network.
#
# Usage: wine_up_e2e.sh TAVRO_CLIENT_EXE TAVRO_SERVER STANDIN_TOOLS_DIR
# Exit status 77 (skipped) without root, network namespaces or Wine.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
TOOLS=$(realpath "$3")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

if ! tavro_can_netns || ! command -v wine >/dev/null || [ ! -x "$SERVER" ]; then
  echo "SKIP: needs root, network namespaces, Wine and the Linux tavro-server"
  exit 77
fi

T=$(mktemp -d /tmp/twe-e2e.XXXXXX)
SERVER_PID="" CLIENT_PID=""
FAILS=0
export WINEPREFIX="$T/prefix" WINEDEBUG=-all
# No Mono or Gecko prompts, no menu entries; our netsh.exe, not Wine's own.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;netsh.exe=n"
cleanup() {
  [ -n "$CLIENT_PID" ] && kill -KILL "$CLIENT_PID" 2>/dev/null
  tavro_stop_pid "$SERVER_PID"
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1 </dev/null
  tavro_ns_teardown
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
show_client() {
  echo "--- client stdout:" >&2; cat "$T/client.out" >&2
  echo "--- client stderr:" >&2; cat "$T/client.err" >&2
}
in_client() { ip netns exec "$NS_C" "$@" </dev/null; }
# Windows paths for the program: the whole Unix tree is drive Z:.
win() { printf 'Z:%s' "$1" | tr / '\\'; }

tavro_ns_setup "twe-$$"
# The Wine server, its service processes and so every socket of the
# program live in the client namespace.
in_client wineserver -p >/dev/null 2>&1
in_client wineboot -i >/dev/null 2>&1
in_client wine cmd /c exit >/dev/null 2>&1
cp "$TOOLS/route.exe" "$TOOLS/netsh.exe" "$WINEPREFIX/drive_c/windows/system32/"

export TAVRO_STATE_DIR TAVRO_STANDIN_TOOL_LOG TAVRO_WINTUN_STANDIN_ECHO=1
TAVRO_STATE_DIR=$(win "$T/state")
TAVRO_STANDIN_TOOL_LOG=$(win "$T/tools.log")
tavro_start_server "$T" "$SERVER" || exit 1

start_client() {
  : >"$T/client.out"
  : >"$T/client.err"
  : >"$T/tools.log"
  ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" \
    >"$T/client.out" 2>"$T/client.err" </dev/null &
  CLIENT_PID=$!
}
# wait_client SECONDS: waits for the program to end; sets RC to its exit
# status ("timeout" when it had to be killed).
wait_client() {
  local i rc=0
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    kill -KILL "$CLIENT_PID"
    rc=timeout
  fi
  local status=0
  wait "$CLIENT_PID" 2>/dev/null || status=$?
  [ "$rc" = timeout ] || rc=$status
  CLIENT_PID=""
  RC=$rc
}

# connect_commands ADDR MASK GATEWAY IF_INDEX: what a connect runs, in
# order. Wine lists the namespace's own interfaces, so eth0's DNS settings
# are saved and cleared; the adapter "Tavro" is in the recorded interface
# list (index 27 in English, 31 in Russian).
connect_commands() {
  cat <<EOF
route print 0.0.0.0
netsh interface ip set address name=Tavro static $1 $2
netsh interface set interface name=Tavro admin=ENABLED
netsh interface ipv4 set subinterface Tavro mtu=1280 store=active
route add $TAVRO_SERVER_IP mask 255.255.255.255 $3 metric 1
netsh interface ipv4 show interfaces
route add 0.0.0.0 mask 128.0.0.0 10.77.0.1 metric 5 if $4
route add 128.0.0.0 mask 128.0.0.0 10.77.0.1 metric 5 if $4
netsh interface ipv4 show dnsservers name=eth0
netsh interface ip set dns name=eth0 static none validate=no
netsh interface ipv6 set dnsservers name=eth0 source=static address=none
netsh interface ip set dns name=Tavro static $TAVRO_TUN_DNS validate=no
netsh interface ipv4 set interface interface=Tavro metric=1
netsh interface ipv6 add route ::/1 interface=Tavro store=active
netsh interface ipv6 add route 8000::/1 interface=Tavro store=active
EOF
}
# What a restore runs: the same, whether after Ctrl+C or replayed by `down`.
restore_commands() {
  cat <<EOF
netsh interface ipv6 delete route ::/1 interface=Tavro
netsh interface ipv6 delete route 8000::/1 interface=Tavro
netsh interface ip set dns name=eth0 dhcp validate=no
netsh interface ipv6 set dnsservers name=eth0 source=dhcp
route delete 0.0.0.0 mask 128.0.0.0 10.77.0.1
route delete 128.0.0.0 mask 128.0.0.0 10.77.0.1
route delete $TAVRO_SERVER_IP
EOF
}
same() {  # same FILE: standard input and FILE hold the same lines
  diff -u - "$1" >&2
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
  : >"$T/tools.log"
  # Wine hands SIGINT to the program as the console's Ctrl+C.
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "up exits 0 after Ctrl+C (status $RC)" [ "$RC" = 0 ]
  check "up prints disconnected" grep -qx $'disconnected\r' "$T/client.out"
  check "no journal after Ctrl+C" test ! -e "$T/state/journal.json"
  check "the commands of the restore" same "$T/tools.log" < <(restore_commands)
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
