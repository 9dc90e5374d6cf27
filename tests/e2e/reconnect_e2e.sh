#!/usr/bin/env bash
# Staying connected, end to end in namespaces (see netns_lib.sh): `up
# --reconnect` against tavro-server. The counters that `status` prints
# after a known download; the server restarted while up (traffic resumes,
# one "reconnected" line, the routes into the tunnel never taken away in
# between); Ctrl+C while waiting to dial again, with a packet to an outside
# address dropped meanwhile; a server that refuses the upgrade ends the
# retries; with --kill-switch the host stays blocked after that (blackhole
# routes) until Ctrl+C, or, after kill -9, until `down`; a resolver file
# rewritten while up (a DHCP lease renewed) gets the tunnel's DNS again and
# is what disconnecting puts back; a new default gateway while up moves the
# server route and dials again at once.
#
# Usage: reconnect_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns

tavro_e2e_start tve-rec
SERVER_PID="" CLIENT_PID="" HTTP_PID="" WATCH_PID=""
stop_processes() {
  tavro_stop_pid "$WATCH_PID"
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "$HTTP_PID"
  tavro_stop_pid "$SERVER_PID"
}

show_client() {
  echo "--- client stdout:" >&2; cat "$T/client.out" >&2
  echo "--- client stderr:" >&2; cat "$T/client.err" >&2
}
start_client() {  # start_client [EXTRA FLAGS...]
  : >"$T/client.out"
  : >"$T/client.err"
  ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" --reconnect "$@" >"$T/client.out" 2>"$T/client.err" &
  CLIENT_PID=$!
  if ! tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 20; then
    fail "up did not connect"; show_client
    return 1
  fi
}
stop_client() {  # stop_client: Ctrl+C; up must end within 5 s, exit 0 and print "disconnected"
  local rc=0 i
  kill -INT "$CLIENT_PID"
  for ((i = 0; i < 50; i++)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "up still running 5 s after Ctrl+C"; show_client
    kill -KILL "$CLIENT_PID"
  fi
  wait "$CLIENT_PID" || rc=$?
  CLIENT_PID=""
  check "up exits 0 after Ctrl+C" [ "$rc" = 0 ]
  check "up prints disconnected" grep -qx "disconnected" "$T/client.out"
}
count_lines() {  # count_lines TEXT FILE
  grep -cF -- "$1" "$2"
}

tavro_ns_setup "tve-rec-$$"
export TAVRO_STATE_DIR="$T/state"
tavro_start_server "$T" "$SERVER" || exit 1
tavro_host_snapshot >"$T/before.snap"

echo "== counters after a known download"
head -c 2000000 /dev/urandom >"$T/blob"
ip netns exec "$NS_S" python3 -m http.server 8080 --bind "$TAVRO_BEHIND_IP" --directory "$T" >/dev/null 2>&1 &
HTTP_PID=$!
start_client || exit 1
check "status without a status file keeps its line" bash -c \
  "TAVRO_STATE_DIR=$T/nowhere '$CLIENT' status | grep -qx 'status is shown in the GUI; for CLI use logs from \`up\`'"
for _ in $(seq 50); do
  ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$TAVRO_BEHIND_IP/8080" 2>/dev/null && break
  sleep 0.1
done
ip netns exec "$NS_C" python3 -c "
import sys, urllib.request
data = urllib.request.urlopen('http://$TAVRO_BEHIND_IP:8080/blob', timeout=20).read()
open(sys.argv[1], 'wb').write(data)" "$T/blob.got"
check "download through the tunnel" cmp -s "$T/blob" "$T/blob.got"
sleep 2.5  # one rewrite of the status file
"$CLIENT" status >"$T/status.out"
cat "$T/status.out"
check "status names the profile" grep -qx "profile: e2e" "$T/status.out"
check "status names the tunnel" grep -qE "^connected to $TAVRO_SERVER_IP \(pid $CLIENT_PID\) for [0-9]+s$" "$T/status.out"
# 2,000,000 bytes of payload arrived in IP packets: their headers add a few
# percent; the requests went the other way.
check "status counts the download" python3 - "$T/status.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rx = re.search(r"^received: (\d+) bytes in (\d+) packets$", text, re.M)
tx = re.search(r"^sent: (\d+) bytes in (\d+) packets$", text, re.M)
assert rx and tx, text
rb, rp, tb, tp = map(int, (*rx.groups(), *tx.groups()))
assert 2_000_000 < rb < 2_300_000, rb
assert rp >= 2_000_000 // 65536, rp
assert 0 < tb < 300_000 and tp > 0, (tb, tp)
PY

echo "== server restarted while up"
# The routes into the tunnel are watched every 50 ms through the restart.
( while :; do ip -n "$NS_C" route | grep -c ' dev Tavro' ; sleep 0.05; done ) >"$T/watch" 2>/dev/null &
WATCH_PID=$!
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" || exit 1
if tavro_wait_for "$T/client.err" "reconnected to $TAVRO_SERVER_IP as 10.77.0." 40; then
  check "one session end with a retry" grep -qE "tavro-client: session ended: .*; reconnecting in [0-9]+s$" "$T/client.err"
  check "one reconnected line" [ "$(count_lines 'reconnected to' "$T/client.err")" = 1 ]
  check "ping through the new session" ip netns exec "$NS_C" ping -c3 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
  tavro_stop_pid "$WATCH_PID"; WATCH_PID=""
  check "routes into the tunnel kept throughout" bash -c "[ -s '$T/watch' ] && ! grep -qx 0 '$T/watch'"
  check "DNS still pinned" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
  check "up still running" kill -0 "$CLIENT_PID"
else
  fail "no reconnect after the server restart"; show_client
fi

echo "== Ctrl+C while waiting to dial again"
tavro_stop_pid "$SERVER_PID"; SERVER_PID=""
if tavro_wait_for "$T/client.err" "reconnect failed: " 20; then
  for _ in $(seq 30); do  # the status file is rewritten every 2 s
    "$CLIENT" status >"$T/status.out"
    grep -q "^reconnecting to " "$T/status.out" && break
    sleep 0.1
  done
  check "status says reconnecting" grep -qE "^reconnecting to $TAVRO_SERVER_IP \(pid $CLIENT_PID\) " "$T/status.out"
  # The router's far side is reachable by the physical default route
  # before the tunnel; between attempts the packet goes into the adapter.
  check "outside address routed into the adapter between attempts" bash -c \
    "ip -n $NS_C route get 10.250.2.1 | grep -q ' dev Tavro '"
  check "packet to an outside address dropped between attempts" bash -c \
    "! ip netns exec $NS_C ping -c1 -W1 10.250.2.1 >/dev/null 2>&1"
  stop_client
  check "host restored after Ctrl+C while reconnecting" host_as_before "$T/before.snap"
  check "no status file left" test ! -e "$TAVRO_STATE_DIR/status.json"
else
  fail "no failed redial while the server is down"; show_client
fi

echo "== a refusing server ends the retries"
tavro_start_server "$T" "$SERVER" || exit 1
start_client || exit 1
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" --reject-upgrade || exit 1
if tavro_wait_for "$T/client.err" "session ended: upgrade rejected: HTTP/1.1 403 Forbidden" 40; then
  sleep 3
  check "no dial after the refusal" bash -c \
    "tail -n1 '$T/client.err' | grep -q 'session ended: upgrade rejected: HTTP/1.1 403 Forbidden$'"
  check "host restored after the refusal" host_as_before "$T/before.snap"
  check "up still waiting" kill -0 "$CLIENT_PID"
  check "status after the end keeps its line" bash -c \
    "'$CLIENT' status | grep -qx 'status is shown in the GUI; for CLI use logs from \`up\`'"
  stop_client
else
  fail "no end on a refusing server"; show_client
fi

echo "== kill switch: blocked after the end until Ctrl+C, or until down after kill -9"
for how in ctrl-c kill9; do
  tavro_stop_pid "$SERVER_PID"
  tavro_start_server "$T" "$SERVER" || exit 1
  start_client --kill-switch || exit 1
  tavro_stop_pid "$SERVER_PID"
  tavro_start_server "$T" "$SERVER" --reject-upgrade || exit 1
  if ! tavro_wait_for "$T/client.err" "kill switch: traffic blocked until disconnect" 40; then
    fail "$how: no block after the refusal"; show_client; continue
  fi
  check "$how: half routes are blackholes" bash -c \
    "ip -n $NS_C route | grep -q '^blackhole 0.0.0.0/1 *$' && ip -n $NS_C route | grep -q '^blackhole 128.0.0.0/1 *$'"
  check "$how: packet to an outside address dropped" bash -c "! ip netns exec $NS_C ping -c1 -W1 10.250.2.1 >/dev/null 2>&1"
  check "$how: server route kept" bash -c "ip -n $NS_C route get $TAVRO_SERVER_IP mark 0x7461 | grep -q 'via 10.250.1.1'"
  check "$how: DNS still pinned" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
  check "$how: block in the journal" grep -q '"traffic_block": true' "$TAVRO_STATE_DIR/journal.json"
  if [ "$how" = ctrl-c ]; then
    stop_client
  else
    kill -KILL "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null; CLIENT_PID=""
    check "kill9: blackholes outlive the process" bash -c "ip -n $NS_C route | grep -q '^blackhole 0.0.0.0/1 *$'"
    ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err"
    check "kill9: down names the blackholes" grep -qx "removed the blackhole routes 0.0.0.0/1 and 128.0.0.0/1" "$T/down.out"
  fi
  check "$how: host restored" host_as_before "$T/before.snap"
done

echo "== the resolver file rewritten while up"
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" || exit 1
cp "/etc/netns/$NS_C/resolv.conf" "$T/resolv.before"
start_client || exit 1
# A DHCP client renewing its lease writes the resolver file; no route moves.
printf 'nameserver 10.250.1.53\n' >"/etc/netns/$NS_C/resolv.conf"
if tavro_wait_for "$T/client.err" "tavro-client: network changed: DNS lock renewed for /etc/resolv.conf" 10; then
  check "DNS pinned again" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
  check "no reconnect for a resolver file" bash -c "! grep -qE 'reconnecting now|reconnected to' '$T/client.err'"
  stop_client
  check "the rewritten resolver file put back" bash -c \
    "[ \"\$(cat /etc/netns/$NS_C/resolv.conf)\" = 'nameserver 10.250.1.53' ]"
else
  fail "the rewritten resolver file was not noticed"; show_client
  tavro_stop_pid "$CLIENT_PID"; CLIENT_PID=""
fi
cp "$T/resolv.before" "/etc/netns/$NS_C/resolv.conf"

echo "== a new default gateway while up"
# A second link to the router stands for another network; the default route
# moves to it as DHCP on a new network would move it.
ip -n "$NS_C" link add eth1 type veth peer name c1 netns "$NS_R"
ip -n "$NS_C" addr add 10.250.3.2/24 dev eth1
ip -n "$NS_R" addr add 10.250.3.1/24 dev c1
ip -n "$NS_C" link set eth1 up
ip -n "$NS_R" link set c1 up
cp "/etc/netns/$NS_C/resolv.conf" "$T/resolv.before"
start_client || exit 1
# The new network's DHCP client writes the resolver file as the route moves.
printf 'nameserver 10.250.3.1\n' >"/etc/netns/$NS_C/resolv.conf"
ip -n "$NS_C" route replace default via 10.250.3.1 dev eth1
if tavro_wait_for "$T/client.err" "reconnected to $TAVRO_SERVER_IP as 10.77.0." 20; then
  check "the move is logged" grep -q \
    "tavro-client: network changed: server route now via 10.250.3.1 (eth1); reconnecting now$" "$T/client.err"
  check "the DNS lock renewal is logged" grep -q \
    "tavro-client: network changed: DNS lock renewed for /etc/resolv.conf$" "$T/client.err"
  check "DNS pinned again" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
  check "no session end before the new dial" bash -c "! grep -q 'session ended' '$T/client.err'"
  check "server route follows the gateway" bash -c "ip -n $NS_C route get $TAVRO_SERVER_IP mark 0x7461 | grep -q 'via 10.250.3.1 dev eth1'"
  check "ping through the new session" ip netns exec "$NS_C" ping -c3 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
  stop_client
  check "no route of the tunnel left" bash -c "! ip -n $NS_C route | grep -qE 'Tavro|^$TAVRO_SERVER_IP|blackhole'"
  check "the new network's resolver file put back" bash -c \
    "[ \"\$(cat /etc/netns/$NS_C/resolv.conf)\" = 'nameserver 10.250.3.1' ]"
else
  fail "no reconnect after the gateway moved"; show_client
  tavro_stop_pid "$CLIENT_PID"; CLIENT_PID=""
fi
cp "$T/resolv.before" "/etc/netns/$NS_C/resolv.conf"
ip -n "$NS_C" route replace default via 10.250.1.1 dev eth0
ip -n "$NS_C" link del eth1

check "host as at the start" host_as_before "$T/before.snap"
if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all reconnect checks passed"
