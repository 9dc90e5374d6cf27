#!/usr/bin/env bash
# End to end through real namespaces: tavro-server forwarding to its TUN in
# one namespace, `tavro-client up` in another, a router between them (see
# netns_lib.sh). Checks traffic through the tunnel, the host restored after
# Ctrl+C (and SIGTERM, SIGHUP), after Ctrl+C while connecting, after the
# session ends by itself (server close, server killed, server blackholed),
# after a failure at each step of connecting, and after `up` was killed
# with SIGKILL at each step (then `down`, or the next `up`, restores it);
# a second client is refused while one is up, and IPv6 is blocked.
#
# Usage: tunnel_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns

tavro_e2e_start tve-e2e
SERVER_PID="" CLIENT_PID="" HTTP_PID=""
stop_processes() {
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "${STRACE_PID:-}"
  tavro_stop_pid "$HTTP_PID"
  tavro_stop_pid "$SERVER_PID"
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
# restored_soon SNAPSHOT_FILE: the session task restores the host right
# after it logs the session's end; allow it a few seconds on a busy machine.
restored_soon() {
  local i
  for ((i = 0; i < 50; i++)); do
    tavro_host_snapshot >"$T/now.snap"
    diff -q "$1" "$T/now.snap" >/dev/null && return 0
    sleep 0.1
  done
  host_as_before "$1"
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
# A global IPv6 address and default route, as on a dual-stack network: IPv6
# must not leave by them while the tunnel is up.
ip -n "$NS_C" addr add 2001:db8:1::2/64 dev eth0 nodad
ip -n "$NS_C" -6 route add default via 2001:db8:1::1
# The restore journal and the tunnel lock live in a folder of the test's own.
export TAVRO_STATE_DIR="$T/state"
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
  # The unreachable route answers "No route to host".
  check "IPv6 unreachable while up" bash -c \
    "! ip -n $NS_C -6 route get 2001:db8:ff::1 >/dev/null 2>&1 && ip -n $NS_C -6 route | grep -q '^unreachable ::/1'"
  check "journal kept while up" test -s "$TAVRO_STATE_DIR/journal.json"
  # A second client is refused before it touches anything; the first goes on.
  tavro_host_snapshot >"$T/up.snap"
  rc=0
  timeout 20 ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" >"$T/second.out" 2>"$T/second.err" || rc=$?
  check "second client exits 1" [ "$rc" = 1 ]
  check "second client names the first" \
    grep -q "tavro-client: another tavro-client connection is active (pid $CLIENT_PID)$" "$T/second.err"
  check "second client changed nothing" host_as_before "$T/up.snap"
  check "first client still carries traffic" ip netns exec "$NS_C" ping -c2 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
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
  check "no journal left" test ! -e "$TAVRO_STATE_DIR/journal.json"
  check "IPv6 routed again after" bash -c "ip -n $NS_C -6 route get 2001:db8:ff::1 | grep -q 'via 2001:db8:1::1'"
else
  fail "up did not connect"; show_client
fi
tavro_stop_pid "$HTTP_PID"; HTTP_PID=""

echo "== server closes the session"
tavro_stop_pid "$SERVER_PID"
tavro_start_server "$T" "$SERVER" --close-after 1 || exit 1
start_client "$T/cred.json"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20 && tavro_wait_for "$T/client.err" "session ended: server closed" 10; then
  check "host restored after server close" restored_soon "$T/before.snap"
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
    check "host restored after server died" restored_soon "$T/before.snap"
    check "up still waiting" kill -0 "$CLIENT_PID"
    stop_client HUP
  else
    fail "no session end when the server died"; show_client
  fi
else
  fail "up did not connect"; show_client
fi

# kill9_at STAGE: `up` killed with SIGKILL right before the step STAGE
# ("server-route", "split-routes", "dns", "ipv6") or once connected.
kill9_at() {
  local stage=$1 i
  : >"$T/client.out"
  : >"$T/client.err"
  if [ "$stage" = connected ]; then
    ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" >"$T/client.out" 2>"$T/client.err" &
  else
    TAVRO_TEST_STOP_AT=$stage ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" \
      >"$T/client.out" 2>"$T/client.err" &
  fi
  CLIENT_PID=$!
  for ((i = 0; i < 200; i++)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    if [ "$stage" = connected ]; then
      grep -q "connected; Ctrl+C" "$T/client.out" && break
    else
      [ "$(awk '{print $3}' "/proc/$CLIENT_PID/stat" 2>/dev/null)" = T ] && break
    fi
    sleep 0.1
  done
  kill -KILL "$CLIENT_PID" 2>/dev/null
  wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=""
}

echo "== kill -9 at each stage, then down, and then the next up"
tavro_start_server "$T" "$SERVER" || exit 1
for stage in server-route split-routes dns ipv6 connected; do
  kill9_at "$stage"
  check "$stage: journal left behind" test -s "$TAVRO_STATE_DIR/journal.json"
  if [ "$stage" = connected ]; then
    # The killed process's status file is still there, but names a process
    # that is gone: `status` says what it says with no tunnel.
    for ((i = 0; i < 30; i++)); do [ -e "$TAVRO_STATE_DIR/status.json" ] && break; sleep 0.1; done
    check "connected: status file left by the killed up" test -e "$TAVRO_STATE_DIR/status.json"
    check "connected: status file is root's alone" bash -c \
      "[ \"\$(stat -c %a '$TAVRO_STATE_DIR/status.json')\" = 600 ]"
    check "connected: status after kill -9 says not connected" bash -c \
      "[ \"\$('$CLIENT' status)\" = 'status is shown in the GUI; for CLI use logs from \`up\`' ]"
  fi
  rc=0
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "$stage: down exits 0" [ "$rc" = 0 ]
  # Stopped before its first change, the client left a journal whose one
  # step changed nothing: down names no step then.
  if [ "$stage" = server-route ]; then
    check "$stage: down names no step it did not change" bash -c \
      "[ \"\$(cat '$T/down.out')\" = 'down: stop the running GUI/CLI session (Ctrl+C for CLI up)' ] && [ ! -s '$T/down.err' ]"
  else
    check "$stage: down prints what it undid, then its line" bash -c \
      "[ \$(wc -l <'$T/down.out') -ge 2 ] && tail -n1 '$T/down.out' | grep -qx 'down: stop the running GUI/CLI session (Ctrl+C for CLI up)'"
  fi
  check "$stage: host restored by down" host_as_before "$T/before.snap"
  check "$stage: no journal after down" test ! -e "$TAVRO_STATE_DIR/journal.json"
  check "$stage: no status file after down" test ! -e "$TAVRO_STATE_DIR/status.json"
  rc=0
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "$stage: down without a journal prints only its line" bash -c \
    "[ $rc = 0 ] && [ \"\$(cat '$T/down.out')\" = 'down: stop the running GUI/CLI session (Ctrl+C for CLI up)' ] && [ ! -s '$T/down.err' ]"

  kill9_at "$stage"
  start_client "$T/cred.json"
  if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
    if [ "$stage" = server-route ]; then
      check "$stage: next up names nothing it did not undo" bash -c \
        "! grep -q 'undone after an earlier connection' '$T/client.err'"
    else
      check "$stage: next up undid the leftovers first" grep -q "tavro-client: undone after an earlier connection" "$T/client.err"
    fi
    check "$stage: DNS pinned again" grep -qx "nameserver $TAVRO_TUN_DNS" "/etc/netns/$NS_C/resolv.conf"
    stop_client
    check "$stage: host restored after the next up" host_as_before "$T/before.snap"
  else
    fail "$stage: next up did not connect"; show_client
  fi
done

echo "== a journal others could have written, or one naming another interface, is refused"
# A real crash leaves the routes, the resolver file and the journal; down
# must leave all of it as it is while the folder or the journal is not
# root's alone, or the journal names an interface connect never routes
# into, and restore it once the journal is sound again.
kill9_at connected
tavro_host_snapshot >"$T/crashed.snap"
J="$TAVRO_STATE_DIR/journal.json"
down_refuses() { # NAME TEXT: down refuses with TEXT on stderr and changes nothing
  local rc=0
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "$1: down exits 0 and names no step" bash -c \
    "[ $rc = 0 ] && [ \"\$(cat '$T/down.out')\" = 'down: stop the running GUI/CLI session (Ctrl+C for CLI up)' ]"
  check "$1: down says why" grep -q "^down: not undoing anything: restore journal.*$2" "$T/down.err"
  check "$1: host left as it was" host_as_before "$T/crashed.snap"
}
chmod 0777 "$TAVRO_STATE_DIR"
down_refuses "folder others may write" "may be written by others than root"
chmod 0755 "$TAVRO_STATE_DIR"
chmod 0666 "$J"
down_refuses "journal others may write" "may be written by others than root"
chmod 0644 "$J"
cp "$J" "$T/journal.good"
sed 's/"tun_name": "Tavro"/"tun_name": "lo"/' "$T/journal.good" >"$J"
down_refuses "foreign interface" 'field tun_name: "lo" is not the tunnel adapter'
check "foreign interface: journal kept aside" test -s "$J.broken" -a ! -e "$J"
rm -f "$J.broken"
cp "$T/journal.good" "$J"
ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err"
check "sound again: down restores the host" host_as_before "$T/before.snap"

echo "== a crash inside a resolver-file write, then down, and then the next up"
# strace kills the client (SIGKILL) on entry to a write(2) to the resolver
# file, after the open that truncated it, which leaves the file empty. For
# the write at connect, `up` is started under strace and its first such
# write is the one. For the write back after Ctrl+C, strace attaches to the
# connected client (all its threads) and takes the first write from then
# on, whichever thread restores: strace counts writes per thread.
# kill_at_resolver_write 1|2
kill_at_resolver_write() {
  local i
  : >"$T/client.out"
  : >"$T/client.err"
  local trace=(strace -f -qq -o "$T/strace.out" -P /etc/resolv.conf -e trace=write -e inject=write:signal=KILL:when=1)
  if [ "$1" = 1 ]; then
    ip netns exec "$NS_C" "${trace[@]}" "$CLIENT" up --config "$T/cred.json" >"$T/client.out" 2>"$T/client.err" &
    CLIENT_PID=$!
  else
    start_client "$T/cred.json"
    if ! tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
      fail "write $1: up did not connect"; show_client
    fi
    ip netns exec "$NS_C" "${trace[@]}" -p "$CLIENT_PID" &
    STRACE_PID=$!
    for ((i = 0; i < 100; i++)); do  # every thread traced
      ! grep -qx "TracerPid:[[:space:]]*0" /proc/"$CLIENT_PID"/task/*/status 2>/dev/null && break
      sleep 0.05
    done
    kill -INT "$CLIENT_PID"
  fi
  for ((i = 0; i < 200; i++)); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "write $1: the traced client still runs 20 s on"; show_client
    echo "--- trace:" >&2; cat "$T/strace.out" >&2
    kill -KILL "$CLIENT_PID"
  fi
  wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=""
  if [ -n "${STRACE_PID:-}" ]; then
    wait "$STRACE_PID" 2>/dev/null
    STRACE_PID=""
  fi
}
if ! command -v strace >/dev/null; then
  fail "strace is missing (scripts/install-deps.sh installs it)"
else
  for write in 1 2; do
    for after in down up; do
      kill_at_resolver_write "$write"
      check "write $write: killed inside the write, resolver file empty" test ! -s "/etc/netns/$NS_C/resolv.conf"
      check "write $write: journal left behind" test -s "$TAVRO_STATE_DIR/journal.json"
      if [ "$after" = down ]; then
        ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err"
        check "write $write: down put the resolver file back" grep -qx "put the DNS settings back" "$T/down.out"
        check "write $write: host restored by down" host_as_before "$T/before.snap"
      else
        start_client "$T/cred.json"
        if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
          check "write $write: next up put the resolver file back first" \
            grep -q "undone after an earlier connection (pid [0-9]*): put the DNS settings back" "$T/client.err"
          stop_client
          check "write $write: host restored after the next up" host_as_before "$T/before.snap"
        else
          fail "write $write: next up did not connect"; show_client
        fi
      fi
      check "write $write: no journal left" test ! -e "$TAVRO_STATE_DIR/journal.json"
    done
  done
fi

echo "== a server name whose first address is dead"
# The host route is made for the first address; the session must go there
# and nowhere else (a second address would be routed into the tunnel).
printf '10.250.1.1 tve-two.test\n%s tve-two.test\n' "$TAVRO_SERVER_IP" >"/etc/netns/$NS_C/hosts"
with_server_key "$T/cred.json" "$T/two.json" server "tve-two.test:443"
tavro_host_snapshot >"$T/pre.snap"
rc=0
timeout 30 ip netns exec "$NS_C" "$CLIENT" up --config "$T/two.json" >"$T/client.out" 2>"$T/client.err" || rc=$?
check "first address dead: up fails" [ "$rc" = 1 ]
check "first address dead: dialled that address" grep -q "tavro-client: tls dial: " "$T/client.err"
check "first address dead: host as before" host_as_before "$T/pre.snap"
rm -f "/etc/netns/$NS_C/hosts"

echo "== a blackholed server"
start_client "$T/cred.json"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
  ip -n "$NS_R" route add blackhole "$TAVRO_SERVER_IP/32"
  if tavro_wait_for "$T/client.err" "session ended: no answer from the server for 45s" 75; then
    echo "ok: blackholed server noticed"
    check "host restored after the server went silent" restored_soon "$T/before.snap"
  else
    fail "blackholed server not noticed within 75 s"; show_client
  fi
  ip -n "$NS_R" route del blackhole "$TAVRO_SERVER_IP/32"
  stop_client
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
ip -n "$NS_C" tuntap add dev Tavro mode tun
expect_fail "leftover TUN device not ours" "$T/cred.json" "a network device named Tavro already exists and is not ours"
ip -n "$NS_C" tuntap del dev Tavro mode tun

echo "== a host route to the server that was there before stays"
ip -n "$NS_C" route add "$TAVRO_SERVER_IP/32" via 10.250.1.1 dev eth0 metric 7
tavro_host_snapshot >"$T/own-route.snap"
start_client "$T/cred.json"
if tavro_wait_for "$T/client.out" "connected; Ctrl+C" 20; then
  check "own server route in use while up" bash -c \
    "ip -n $NS_C route show exact $TAVRO_SERVER_IP/32 | grep -q 'metric 7'"
  check "ping through the tunnel with the host's own server route" \
    ip netns exec "$NS_C" ping -c2 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
  stop_client
  check "own server route still there after disconnect" host_as_before "$T/own-route.snap"
else
  fail "up with the host's own server route did not connect"; show_client
fi
ip -n "$NS_C" route del "$TAVRO_SERVER_IP/32" via 10.250.1.1 dev eth0 metric 7

ip -n "$NS_C" route add 0.0.0.0/1 via 10.250.1.1
expect_fail "route command fails" "$T/cred.json" "tavro-client: route "
ip -n "$NS_C" route del 0.0.0.0/1 via 10.250.1.1

check "host as at the start" host_as_before "$T/before.snap"

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all end-to-end checks passed"
