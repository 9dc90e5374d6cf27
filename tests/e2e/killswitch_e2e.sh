#!/usr/bin/env bash
# The kill switch's firewall block, end to end in namespaces (see
# netns_lib.sh), with a capture of what leaves by the client's physical
# link: `up --kill-switch` killed with SIGKILL while connected and while
# reconnecting, then pings and TCP to an outside address and to the LAN
# resolver: nothing leaves but our session's own packets; `down` leaves the
# namespace exactly as before (routes, rules, nftables, resolver file). A
# failed connect keeps the block and says so; `status` says blocked. With
# --allow-lan the LAN passes and nothing else. Without the kill switch,
# while connected, TCP to the server's address on another port and IPv6
# through a more specific route do not leave in clear. With a block left by
# a failed connect, a connect to the server by NAME looks the name up
# through the block (our marked query to the resolver it names) and
# connects; nothing else leaves.
#
# Usage: killswitch_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root, network namespaces or nft.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns
if [ ! -x /usr/sbin/nft ]; then
  echo "SKIP: needs /usr/sbin/nft"
  exit 77
fi

tavro_e2e_start tve-ks
SERVER_PID="" CLIENT_PID="" CAPTURE_PID="" DNS_PID=""
stop_processes() {
  tavro_stop_pid "$DNS_PID"
  tavro_stop_pid "$CAPTURE_PID"
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "$SERVER_PID"
}
show_client() {
  echo "--- client stdout:" >&2; cat "$T/client.out" >&2
  echo "--- client stderr:" >&2; cat "$T/client.err" >&2
}
start_client() {  # start_client [FLAGS...]
  : >"$T/client.out"
  : >"$T/client.err"
  ip netns exec "$NS_C" "$CLIENT" up --config "${CRED:-$T/cred.json}" "$@" >"$T/client.out" 2>"$T/client.err" &
  CLIENT_PID=$!
  if ! tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 20; then
    fail "up did not connect"; show_client
    return 1
  fi
}
kill9_client() {
  kill -KILL "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=""
}

start_capture() {  # start_capture FILE
  : >"$1"
  ip netns exec "$NS_C" python3 -u "$HERE/capture_outgoing.py" eth0 "$1" >"$T/capture.ready" 2>&1 &
  CAPTURE_PID=$!
  tavro_wait_for "$T/capture.ready" "ready" 10 || fail "capture did not start"
}
stop_capture() {
  sleep 0.5
  tavro_stop_pid "$CAPTURE_PID"
  CAPTURE_PID=""
}
# leaks FILE [ALLOWED_REGEX]: the captured lines other than our session's
# (and ALLOWED_REGEX's), printed; true when there are none.
leaks() {
  local allowed="^10\.250\.1\.2 $TAVRO_SERVER_IP 6 443\$${2:+|$2}"
  ! grep -Ev "$allowed" "$1" >&2
}
# probes: what must not leave: pings and TCP to an outside address, and
# DNS, TCP and pings to the LAN's resolver (the router here).
probes() {
  ip netns exec "$NS_C" ping -c1 -W1 10.250.2.1 >/dev/null 2>&1
  ip netns exec "$NS_C" ping -c1 -W1 10.250.1.1 >/dev/null 2>&1
  ip netns exec "$NS_C" timeout 2 bash -c 'echo >/dev/tcp/10.250.2.1/80' 2>/dev/null
  ip netns exec "$NS_C" timeout 2 bash -c 'echo x >/dev/udp/10.250.1.1/53' 2>/dev/null
  ip netns exec "$NS_C" timeout 2 bash -c 'echo >/dev/tcp/10.250.1.1/53' 2>/dev/null
  ip netns exec "$NS_C" ping -6 -c1 -W1 2001:db8:77::1 >/dev/null 2>&1
  return 0
}
blocked_after_kill() {  # blocked_after_kill WHAT
  start_capture "$T/cap.txt"
  probes
  stop_capture
  check "$1: nothing leaves after kill -9" leaks "$T/cap.txt"
  check "$1: the block outlives the process" bash -c "ip netns exec $NS_C nft list table inet tavro >/dev/null"
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err"
  check "$1: down lifts the block" grep -qx "lifted the kill switch's block" "$T/down.out"
  check "$1: host as before" host_as_before
}

tavro_ns_setup "tve-ks-$$"
export TAVRO_STATE_DIR="$T/state"
# IPv6 on the LAN, with a more specific route than the client's IPv6 block.
ip -n "$NS_C" addr add fd00:250::2/64 dev eth0 nodad
ip -n "$NS_R" addr add fd00:250::1/64 dev c0 nodad
ip -n "$NS_C" -6 route add 2001:db8:77::/48 via fd00:250::1
tavro_start_server "$T" "$SERVER" || exit 1
tavro_host_snapshot >"$T/before.snap"

echo "== kill -9 while connected"
start_client --kill-switch || exit 1
kill9_client
blocked_after_kill connected

echo "== kill -9 while reconnecting"
start_client --kill-switch --reconnect || exit 1
tavro_stop_pid "$SERVER_PID"
SERVER_PID=""
if tavro_wait_for "$T/client.err" "reconnecting in" 20; then
  kill9_client
  blocked_after_kill reconnecting
else
  fail "reconnecting: up did not start reconnecting"; show_client
fi

echo "== a failed connect keeps the block"
rc=0
ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" --kill-switch >"$T/client.out" 2>"$T/client.err" || rc=$?
check "failed up exits 1" [ "$rc" = 1 ]
check "its last line names down" bash -c \
  "tail -n1 '$T/client.err' | grep -qxF 'traffic stays blocked by the kill switch; \`tavro-client down\` lifts the block'"
check "status says blocked" bash -c \
  "ip netns exec $NS_C '$CLIENT' status | grep -q '^blocked: '"
blocked_after_kill "failed connect"

echo "== a server name looked up through a block left in force"
if [ -x /usr/sbin/dnsmasq ]; then
  # The LAN's resolver (the router) knows the server's name; the client's
  # resolver file names it.
  ip netns exec "$NS_R" /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address=10.250.1.1 --pid-file="$T/dnsmasq.pid" --user=root \
    --address=/vpn.tavro.test/$TAVRO_SERVER_IP --log-queries --log-facility="$T/dnsmasq.log" 2>"$T/dnsmasq.err" &
  DNS_PID=$!
  tavro_wait_for "$T/dnsmasq.log" "started" 10 || fail "dnsmasq did not start"
  cp "/etc/netns/$NS_C/resolv.conf" "$T/resolv.conf.saved"
  printf 'nameserver 10.250.1.1\noptions timeout:1 attempts:2\n' >"/etc/netns/$NS_C/resolv.conf"
  tavro_host_snapshot >"$T/before-name.snap"
  python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); c["server"] = "vpn.tavro.test:443"; json.dump(c, open(sys.argv[2], "w"))' \
    "$T/cred.json" "$T/cred-name.json"
  export CRED="$T/cred-name.json"
  # The server is down: this connect fails and leaves its block, which
  # names the resolver.
  rc=0
  ip netns exec "$NS_C" "$CLIENT" up --config "$CRED" --kill-switch >"$T/client.out" 2>"$T/client.err" || rc=$?
  check "name: the failed up exits 1" [ "$rc" = 1 ]
  check "name: the block names the resolver" bash -c \
    "ip netns exec $NS_C nft list table inet tavro | grep -q 'ip daddr 10.250.1.1'"
  tavro_start_server "$T" "$SERVER" || exit 1
  : >"$T/dnsmasq.log"
  start_capture "$T/cap.txt"
  if start_client --kill-switch; then
    stop_capture
    check "name: only our lookup and the session left" leaks "$T/cap.txt" '^10\.250\.1\.2 10\.250\.1\.1 17 53$'
    check "name: the lookup went to the resolver" grep -q '^10\.250\.1\.2 10\.250\.1\.1 17 53$' "$T/cap.txt"
    check "name: the resolver answered it" grep -q 'query\[A\] vpn.tavro.test from 10.250.1.2' "$T/dnsmasq.log"
    check "name: up connected to the server by its name" grep -q "connected to vpn.tavro.test:443 " "$T/client.err"
    kill -INT "$CLIENT_PID"
    wait "$CLIENT_PID" 2>/dev/null
    CLIENT_PID=""
    check "name: host as before" host_as_before "$T/before-name.snap"
  else
    stop_capture
  fi
  unset CRED
  cp "$T/resolv.conf.saved" "/etc/netns/$NS_C/resolv.conf"
  tavro_stop_pid "$DNS_PID"
  DNS_PID=""
else
  echo "SKIP: a name looked up through the block needs /usr/sbin/dnsmasq"
  tavro_start_server "$T" "$SERVER" || exit 1
fi

echo "== --allow-lan"
start_client --kill-switch --allow-lan || exit 1
check "allow-lan: the LAN answers" bash -c "ip netns exec $NS_C ping -c1 -W2 10.250.1.1 >/dev/null"
kill9_client
start_capture "$T/cap.txt"
check "allow-lan: the LAN answers after kill -9" bash -c "ip netns exec $NS_C ping -c1 -W2 10.250.1.1 >/dev/null"
probes
stop_capture
check "allow-lan: nothing but the LAN leaves" leaks "$T/cap.txt" '^10\.250\.1\.2 10\.250\.1\.1 |^fd00:250::2 fd00:250::1 |^fe80:'
check "allow-lan: the LAN's prefix is in the block" bash -c \
  "ip netns exec $NS_C nft list table inet tavro | grep -q '10.250.1.0/24'"
ip netns exec "$NS_C" "$CLIENT" down >/dev/null 2>&1
check "allow-lan: host as before" host_as_before

echo "== without the kill switch, while connected"
start_client || exit 1
start_capture "$T/cap.txt"
ip netns exec "$NS_C" timeout 2 bash -c "echo >/dev/tcp/$TAVRO_SERVER_IP/8080" 2>/dev/null
ip netns exec "$NS_C" ping -c1 -W1 "$TAVRO_SERVER_IP" >/dev/null 2>&1
ip netns exec "$NS_C" ping -6 -c1 -W1 2001:db8:77::1 >/dev/null 2>&1
ip netns exec "$NS_C" timeout 2 bash -c 'echo >/dev/tcp/2001:db8:77::1/80' 2>/dev/null
stop_capture
check "no kill switch: only the session leaves in clear" leaks "$T/cap.txt"
kill -INT "$CLIENT_PID"
wait "$CLIENT_PID" 2>/dev/null
CLIENT_PID=""
check "no kill switch: host as before" host_as_before

[ "$FAILS" = 0 ] || exit 1
echo "PASS"
