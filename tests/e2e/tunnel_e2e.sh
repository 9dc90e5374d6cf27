#!/usr/bin/env bash
# End to end through real namespaces: tavro-server forwarding to its TUN in
# one namespace, `tavro-client up` in another, a router between them (see
# netns_lib.sh). Checks traffic through the tunnel, the host restored after
# Ctrl+C (and SIGTERM, SIGHUP), after Ctrl+C while connecting, after the
# session ends by itself (server close, server killed) and after a failure at
# each step of connecting.
#
# Usage: tunnel_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

if ! tavro_can_netns; then
  echo "SKIP: needs root, /dev/net/tun and network namespaces"
  exit 77
fi

T=$(mktemp -d /tmp/tve-e2e.XXXXXX)
SERVER_PID="" CLIENT_PID="" HTTP_PID=""
FAILS=0
cleanup() {
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "$HTTP_PID"
  tavro_stop_pid "$SERVER_PID"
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

# start_client CONFIG: runs `up` in the client namespace in the background.
# start_client CONFIG [setsid]: `up` in the background; with setsid it leads
# a process group of its own, as a command started from a terminal does.
start_client() {
  : >"$T/client.out"
  : >"$T/client.err"
  ${2:-} ip netns exec "$NS_C" "$CLIENT" up --config "$1" >"$T/client.out" 2>"$T/client.err" &
  CLIENT_PID=$!
}
# stop_client [SIGNAL [group]]: Ctrl+C (SIGINT) or another stop request, to
# the client or to its whole process group as a terminal sends it; then the
# exit status must be 0 and "disconnected" printed.
stop_client() {
  local sig=${1:-INT}
  if [ "${2:-}" = group ]; then kill -"$sig" -- "-$CLIENT_PID"; else kill -"$sig" "$CLIENT_PID"; fi
  local rc=0 i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "up still running 20 s after SIG$sig"; show_client
    kill -KILL "$CLIENT_PID"
  fi
  wait "$CLIENT_PID" || rc=$?
  CLIENT_PID=""
  check "up exits 0 after SIG$sig" [ "$rc" = 0 ]
  check "up prints disconnected" grep -qx "disconnected" "$T/client.out"
}
host_as_before() {  # host_as_before SNAPSHOT_FILE
  tavro_host_snapshot >"$T/now.snap"
  if ! diff -u "$1" "$T/now.snap" >&2; then return 1; fi
}
with_server_key() {  # with_server_key IN OUT FIELD VALUE: a copy of the credential with one field changed
  python3 - "$@" <<'PY'
import json, sys
src, dst, field, value = sys.argv[1:5]
doc = json.load(open(src))
doc[field] = value
json.dump(doc, open(dst, "w"))
PY
}

tavro_ns_setup "tve-e2e-$$"
tavro_start_server "$T" "$SERVER" || exit 1
tavro_host_snapshot >"$T/before.snap"

# Reachable only through the tunnel.
check "behind address unreachable before up" \
  bash -c "! ip netns exec $NS_C ping -c1 -W1 $TAVRO_BEHIND_IP >/dev/null 2>&1"

echo "== tunnel up, traffic, Ctrl+C"
head -c 3000000 /dev/urandom >"$T/blob"
ip netns exec "$NS_S" python3 -m http.server 8080 --bind "$TAVRO_BEHIND_IP" --directory "$T" \
  >/dev/null 2>&1 &
HTTP_PID=$!
start_client "$T/cred.toml"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 20; then
  check "log line connected" grep -qE "tavro-client: connected to $TAVRO_SERVER_IP as 10\.77\.0\.[0-9]+/24 via Tavro$" "$T/client.err"
  check "log line format" grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} tavro-client: connected" "$T/client.err"
  check "DNS pinned to the tunnel's servers" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
  check "split routes into the tunnel" bash -c "ip -n $NS_C route | grep -q '^0.0.0.0/1 dev Tavro' && ip -n $NS_C route | grep -q '^128.0.0.0/1 dev Tavro'"
  check "ping through the tunnel" ip netns exec "$NS_C" ping -c3 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
  for _ in $(seq 50); do  # the HTTP server may still be starting
    ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$TAVRO_BEHIND_IP/8080" 2>/dev/null && break
    sleep 0.1
  done
  ip netns exec "$NS_C" python3 -c "
import sys, urllib.request
data = urllib.request.urlopen('http://$TAVRO_BEHIND_IP:8080/blob', timeout=20).read()
open(sys.argv[1], 'wb').write(data)" "$T/blob.got"
  check "TCP download through the tunnel" cmp -s "$T/blob" "$T/blob.got"
  stop_client
  check "host restored after Ctrl+C" host_as_before "$T/before.snap"
else
  fail "up did not connect"; show_client
fi
tavro_stop_pid "$HTTP_PID"; HTTP_PID=""

echo "== server closes the session"
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" --close-after 1 || exit 1
start_client "$T/cred.json"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20 && tavro_wait_for "$T/client.err" "session ended: server closed" 10; then
  sleep 0.2
  check "host restored after server close" host_as_before "$T/before.snap"
  check "up still waiting after the session ended" kill -0 "$CLIENT_PID"
  stop_client TERM
else
  fail "no session end on server close"; show_client
fi

echo "== server killed"
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" || exit 1
start_client "$T/cred.json"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
  kill -KILL "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null; SERVER_PID=""
  if tavro_wait_for "$T/client.err" "session ended: " 10; then
    sleep 0.2
    check "host restored after server died" host_as_before "$T/before.snap"
    check "up still waiting" kill -0 "$CLIENT_PID"
    stop_client HUP
  else
    fail "no session end when the server died"; show_client
  fi
else
  fail "up did not connect"; show_client
fi

echo "== Ctrl+C while connecting"
# The server takes 3 s to answer the upgrade; Ctrl+C comes to the client's
# whole process group in the middle of that. Connect is not stopped by it:
# the tunnel comes up, goes down at once, and `up` ends as after any Ctrl+C.
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" --upgrade-delay 3000 || exit 1
start_client "$T/cred.json" setsid
sleep 1
stop_client INT group
check "connected before the interrupt took effect" grep -qx "connected; Ctrl+C to disconnect" "$T/client.out"
check "host restored after Ctrl+C while connecting" host_as_before "$T/before.snap"

tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" || exit 1

# expect_fail NAME CONFIG TEXT: `up` fails with TEXT in its log and exit
# status 1, leaving the host exactly as before.
expect_fail() {
  local name=$1 config=$2 text=$3 rc=0
  tavro_host_snapshot >"$T/pre.snap"
  timeout 20 ip netns exec "$NS_C" "$CLIENT" up --config "$config" >"$T/client.out" 2>"$T/client.err" || rc=$?
  if [ "$rc" = 1 ] && grep -qF -- "$text" "$T/client.err" && ! grep -q "connected" "$T/client.out"; then
    echo "ok: $name fails with: $(sed 's/^[0-9/]* [0-9:]* //' "$T/client.err")"
  else
    fail "$name: status $rc, want 1 and \"$text\""; show_client
  fi
  check "$name leaves the host as before" host_as_before "$T/pre.snap"
}

echo "== failures while connecting"
ip -n "$NS_C" route del default
expect_fail "no default gateway" "$T/cred.json" "tavro-client: default gateway not found"
ip -n "$NS_C" route add default via 10.250.1.1

with_server_key "$T/cred.json" "$T/unresolvable.json" server "tve-no-such-host.invalid"
expect_fail "unresolvable server" "$T/unresolvable.json" "tavro-client: lookup tve-no-such-host.invalid"

with_server_key "$T/cred.json" "$T/down.json" server "$TAVRO_SERVER_IP:444"
expect_fail "server down" "$T/down.json" "tavro-client: tls dial: "

other_key=$(python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
with_server_key "$T/cred.json" "$T/wrongkey.json" server_public_key "$other_key"
expect_fail "wrong server key" "$T/wrongkey.json" "tavro-client: handshake: "

ip -n "$NS_C" link add Tavro type veth peer name tve-peer0
expect_fail "device name taken" "$T/cred.json" "tavro-client: create TUN"
ip -n "$NS_C" link del Tavro

ip -n "$NS_C" route add 0.0.0.0/1 via 10.250.1.1
expect_fail "route command fails" "$T/cred.json" "tavro-client: route "
ip -n "$NS_C" route del 0.0.0.0/1 via 10.250.1.1

check "host as at the start" host_as_before "$T/before.snap"

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all end-to-end checks passed"
