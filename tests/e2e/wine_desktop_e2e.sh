#!/usr/bin/env bash
# The Windows desktop application end to end under Wine, as a user starts
# it: without the WebView2 runtime it says so in a message box and ends
# with status 1; over the stand-in runtime (webview2_standin.dll as
# WebView2Loader.dll beside the program) a second start hands its tavro://
# link to the first and ends with status 0, the first imports it, connects
# from the page to the Linux tavro-server in the server namespace (pings
# from there reach the adapter and come back), `down` makes it disconnect
# and stay, and after a second connect a log-off makes it disconnect and
# put the host back before it ends. The page is the
# stand-in's inbox folder: each message written there is a call the page
# makes, and the window's replies come back in replies.log.
#
# Usage: wine_desktop_e2e.sh TAVRO_CLIENT_EXE TAVRO_SERVER STANDIN_TOOLS_DIR WEBVIEW2_STANDIN_DLL
# Needs a display (run under xvfb-run) and xdotool; exit status 77
# (skipped) without them, root, network namespaces or Wine.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
TOOLS=$(realpath "$3")
STANDIN=$(realpath "$4")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

if ! tavro_can_netns || ! command -v wine >/dev/null || ! command -v xdotool >/dev/null ||
  [ -z "${DISPLAY:-}" ] || [ ! -x "$SERVER" ]; then
  echo "SKIP: needs root, network namespaces, Wine, a display with xdotool and the Linux tavro-server"
  exit 77
fi

tavro_e2e_start twd-e2e
. "$HERE/wine_lib.sh"
SERVER_PID="" APP_PID=""
stop_processes() {
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null
  tavro_stop_pid "$SERVER_PID"
  tavro_wine_stop
}

tavro_ns_setup "twd-$$"
tavro_wine_start "$TOOLS"
export TAVRO_WINTUN_STANDIN_ECHO=1
tavro_start_server "$T" "$SERVER" || exit 1
LINK=$(sed -n '/^Link:/{n;p;q}' "$T/server.out")

# The program in a folder of its own, as installed.
APP="$T/app"
mkdir -p "$APP" "$T/inbox"
cp "$CLIENT" "$APP/tavro-client.exe"
export TAVRO_WEBVIEW2_STANDIN_INBOX
TAVRO_WEBVIEW2_STANDIN_INBOX=$(win "$T/inbox")

start_app() {  # start_app [ARG]: the desktop application in the background
  ip netns exec "$NS_C" wine "$APP/tavro-client.exe" "$@" >"$T/app.out" 2>"$T/app.err" </dev/null &
  APP_PID=$!
}
# find_window NAME SECONDS: prints the id of a shown X window with that title.
find_window() {
  local i id
  for ((i = 0; i < $2 * 10; i++)); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
# call ID NAME [ARGS_JSON]: the page calls a function; prints the reply.
call() {
  local id=$1 i reply
  printf '{"id":%s,"name":"%s","args":%s}' "$id" "$2" "${3:-[]}" >"$T/inbox/.msg"
  mv "$T/inbox/.msg" "$T/inbox/$(printf '%04d' "$id").json"
  for ((i = 0; i < 300; i++)); do
    reply=$(grep -m1 "^{\"id\":$id," "$T/inbox/replies.log" 2>/dev/null) && { echo "$reply"; return 0; }
    sleep 0.1
  done
  return 1
}

echo "== no WebView2 runtime: a message box, exit status 1"
start_app
if box=$(find_window "Tavro by KALVE" 60); then
  echo "ok: a message box tells the user"
  xdotool key --window "$box" Return
else
  fail "no message box"
fi
tavro_wait_exit "$APP_PID" 30
APP_PID=""
check "exit status 1 without the runtime (status $RC)" [ "$RC" = 1 ]

echo "== over the stand-in runtime: a second start hands over its link"
cp "$STANDIN" "$APP/WebView2Loader.dll"
start_app
check "the page is answered" bash -c "$(declare -f call); T='$T' call 1 getStatus >/dev/null"
rc=0
timeout 60 ip netns exec "$NS_C" wine "$APP/tavro-client.exe" "$LINK" >"$T/second.out" 2>&1 </dev/null || rc=$?
check "a second start exits 0 (status $rc)" [ "$rc" = 0 ]
imported=false
for ((i = 0; i < 100; i++)); do
  status=$(call $((10 + i)) getStatus) || break
  if grep -q "\"server\":\"$TAVRO_SERVER_IP\"" <<<"$status"; then imported=true; break; fi
  sleep 0.2
done
check "the first instance imported the link" $imported

echo "== connect from the page, traffic, then a log-off disconnects first"
: >"$T/tools.log"
reply=$(call 200 connect)
check "connect answered without an error" grep -q '"result"' <<<"$reply"
grep -q '"result"' <<<"$reply" || { echo "reply: $reply" >&2; cat "$T/inbox/replies.log" >&2; }
check "connected" tavro_wait_for "$T/tools.log" "netsh interface ipv6 add route 8000::/1" 30
check "the commands of a connect" same "$T/tools.log" < <(connect_commands 10.77.0.2 255.255.255.0 192.168.1.1 27)
check "pings from the server's side answered through the tunnel" \
  ip netns exec "$NS_S" ping -c3 -i0.2 -W3 -q 10.77.0.2

echo "== down while the window holds the tunnel: it disconnects and stays"
holder=$(tr -d '\r\n' <"$T/state/tunnel.pid" 2>/dev/null)
: >"$T/tools.log"
rc=0
in_client wine "$APP/tavro-client.exe" down >"$T/down.out" 2>"$T/down.err" || rc=$?
check "down exits 0 (status $rc)" [ "$rc" = 0 ]
check "down says the window disconnected, then its usual line" same <(tr -d '\r' <"$T/down.out") <<EOF
down: the desktop application (pid $holder) disconnected
down: stop the running GUI/CLI session (Ctrl+C for CLI up)
EOF
check "the window put the host back" same "$T/tools.log" < <(restore_commands)
check "the window still runs" kill -0 "$APP_PID"
status=$(call 150 getStatus)
check "the page says disconnected" grep -q '"status":"disconnected"' <<<"$status"
: >"$T/tools.log"
reply=$(call 151 connect)
check "connect again answered without an error" grep -q '"result"' <<<"$reply"
check "connected again" tavro_wait_for "$T/tools.log" "netsh interface ipv6 add route 8000::/1" 30
: >"$T/tools.log"
# The session ends: Windows asks every window, then ends the programs.
in_client wineboot --end-session >/dev/null 2>&1
tavro_wait_exit "$APP_PID" 30
APP_PID=""
check "the program ends after the log-off (status $RC)" [ "$RC" != timeout ]
check "the host is put back before the program ends" same "$T/tools.log" < <(restore_commands)
check "no journal left" test ! -e "$T/state/journal.json"

[ "$FAILS" = 0 ] || { cat "$T/app.err" >&2; exit 1; }
echo "PASS"
