#!/usr/bin/env bash
# Switching profiles while connected with the kill switch on, in network
# namespaces (see netns_lib.sh): the desktop application runs headless
# (desktop_headless: the real store, engine and page functions), connected
# to one server (port 443), and switches to a second one (its own keys, port
# 8443) while probes to an outside address and to the LAN's resolver run
# all along; a capture on the client's physical link sees nothing leave but
# the two sessions' own packets. The block is never lifted in between, the
# tunnel works through the second server, and quitting leaves the namespace
# as it was.
#
# Usage: desktop_switch_e2e.sh TAVRO_SERVER DESKTOP_HEADLESS
# Exit status 77 (skipped) without root, network namespaces or nft.
set -uo pipefail

SERVER=$(realpath "$1")
HEADLESS=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns
if [ ! -x /usr/sbin/nft ]; then
  echo "SKIP: needs /usr/sbin/nft"
  exit 77
fi

tavro_e2e_start tvsw-e2e
SERVER_PID="" SERVER_B_PID="" APP_PID="" CAPTURE_PID="" PROBE_PID=""
stop_processes() {
  tavro_stop_pid "$PROBE_PID"
  tavro_stop_pid "$CAPTURE_PID"
  tavro_stop_pid "$APP_PID"
  tavro_stop_pid "$SERVER_B_PID"
  tavro_stop_pid "$SERVER_PID"
}
show_app() {
  echo "--- app stdout:" >&2; cat "$T/app.out" >&2
  echo "--- app stderr:" >&2; cat "$T/app.err" >&2
}

tavro_ns_setup "tvsw-$$"
export TAVRO_STATE_DIR="$T/state"
tavro_start_server "$T" "$SERVER" || exit 1
# The second server: same host, its own keys, port, device and pool.
mkdir -p "$T/b"
: >"$T/b/server.err"
ip netns exec "$NS_S" "$SERVER" --listen "$TAVRO_SERVER_IP:8443" --host "$TAVRO_SERVER_IP" \
  --tun tavro-srv1 --pool 10.78.0.0/24 --dns "$TAVRO_TUN_DNS" \
  --static-key "$T/b/server.key" --client-key "$T/b/client.key" --name e2e-b \
  >"$T/b/server.out" 2>"$T/b/server.err" &
SERVER_B_PID=$!
if ! tavro_wait_for "$T/b/server.err" "listening on" 10; then
  echo "the second tavro-server did not start:" >&2
  cat "$T/b/server.err" >&2
  exit 1
fi
sed -n '/^JSON:/{n;p;q}' "$T/b/server.out" >"$T/b/cred.json"
tavro_host_snapshot >"$T/before.snap"

ip netns exec "$NS_C" "$HEADLESS" --kill-switch --switch-to "$T/b/cred.json" --switch-when "$T/go" \
  <"$T/cred.json" >"$T/app.out" 2>"$T/app.err" &
APP_PID=$!
if ! tavro_wait_for "$T/app.out" "connect: " 30 || ! grep -q '^connect: .*"status":"connected"' "$T/app.out"; then
  fail "the first profile did not connect"; show_app
  exit 1
fi
check "the block is in force" bash -c "ip netns exec $NS_C nft list table inet tavro >/dev/null"

: >"$T/cap.txt"
ip netns exec "$NS_C" python3 -u "$HERE/capture_outgoing.py" eth0 "$T/cap.txt" >"$T/capture.ready" 2>&1 &
CAPTURE_PID=$!
tavro_wait_for "$T/capture.ready" "ready" 10 || fail "capture did not start"
# Probes every 50 ms all through the switch: what must not leave.
ip netns exec "$NS_C" bash -c '
  for ((i = 0; i < 400; i++)); do
    ping -c1 -W0.05 10.250.2.1 >/dev/null 2>&1 &
    echo x >/dev/udp/10.250.1.1/53 2>/dev/null
    timeout 0.05 bash -c "echo >/dev/tcp/10.250.2.1/80" 2>/dev/null
    sleep 0.05
  done' &
PROBE_PID=$!
sleep 1
touch "$T/go"
if ! tavro_wait_for "$T/app.out" "switchProfile: " 30; then
  fail "the switch did not answer"; show_app
fi
sleep 1
tavro_stop_pid "$PROBE_PID"
PROBE_PID=""
sleep 0.5
tavro_stop_pid "$CAPTURE_PID"
CAPTURE_PID=""

B_ID=$(sed -n 's/^importText: .*"activeId":"\([0-9a-f]*\)".*/\1/p' "$T/app.out" | head -n1)
check "switched: connected with the second profile active" \
  grep -q "^switchProfile: {\"status\":\"connected\".*\"activeId\":\"$B_ID\"" "$T/app.out"
check "the tunnel works through the second server" \
  bash -c "ip netns exec $NS_C ping -c2 -i0.2 -W2 -q $TAVRO_BEHIND_IP >/dev/null"
check "the block was never lifted" bash -c "! grep -q 'block lifted' '$T/app.err'"
check "the capture saw the probes' time" test -s "$T/cap.txt"
check "nothing left but the two sessions" \
  bash -c "! grep -Ev '^10\\.250\\.1\\.2 $TAVRO_SERVER_IP 6 (443|8443)\$' '$T/cap.txt' >&2"
check "the second session went out by the link" grep -q " 6 8443\$" "$T/cap.txt"

kill -TERM "$APP_PID"
wait "$APP_PID" 2>/dev/null
APP_PID=""
check "quit after the tunnel was down" grep -qx quit "$T/app.out"
check "host as before" host_as_before
[ "$FAILS" = 0 ] || { show_app; exit 1; }
echo "PASS"
