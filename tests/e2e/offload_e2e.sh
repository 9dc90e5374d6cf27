#!/usr/bin/env bash
# A 100 MB file through the tunnel each way with the TUN offloads on at both
# ends (TCP segmentation and checksum offload, segments merged on the way
# in), in the namespaces of netns_lib.sh; the digests must match. Then the
# same once with the offloads off at both ends.
#
# Usage: offload_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns

tavro_e2e_start tve-offload
SERVER_PID="" CLIENT_PID="" SINK_PID=""
stop_processes() {
  tavro_stop_pid "$SINK_PID"
  if [ -n "$CLIENT_PID" ]; then kill -INT "$CLIENT_PID" 2>/dev/null || true; wait "$CLIENT_PID" 2>/dev/null || true; fi
  tavro_stop_pid "$SERVER_PID"
}

# send NS HOST PORT FILE / receive NS HOST PORT FILE: one TCP transfer.
send() {
  ip netns exec "$1" python3 -c '
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
with open(sys.argv[3], "rb") as f:
    s.sendfile(f)
s.shutdown(socket.SHUT_WR)
s.recv(1)
' "$2" "$3" "$4"
}
receive() {
  ip netns exec "$1" python3 -c '
import socket, sys
l = socket.create_server((sys.argv[1], int(sys.argv[2])))
l.settimeout(120)
print("ready", flush=True)
c, _ = l.accept()
c.settimeout(60)
with open(sys.argv[3], "wb") as f:
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        f.write(b)
c.close()
' "$2" "$3" "$4"
}

# transfer FROM_NS TO_NS HOST NAME: FILE from one namespace to a listener at
# HOST in the other; compares the digests.
transfer() {
  local from=$1 to=$2 host=$3 name=$4
  rm -f "$T/got"
  receive "$to" "$host" 5301 "$T/got" >"$T/sink.out" 2>&1 &
  SINK_PID=$!
  tavro_wait_for "$T/sink.out" ready 10 || { fail "$name: receiver did not start"; return; }
  if ! timeout 120 bash -c "$(declare -f send); send $from $host 5301 $T/file"; then
    fail "$name: transfer failed"
    tavro_stop_pid "$SINK_PID"
  fi
  wait "$SINK_PID" 2>/dev/null
  SINK_PID=""
  if [ "$(sha256sum <"$T/got")" = "$(sha256sum <"$T/file")" ]; then
    echo "ok: $name: 100 MB, digest matches"
  else
    fail "$name: digest differs ($(stat -c %s "$T/got" 2>/dev/null) bytes arrived)"
  fi
}

head -c 100000000 /dev/urandom >"$T/file"
tavro_ns_setup "tvo$$"

for mode in on off; do
  server_flags=() client_env=()
  [ "$mode" = off ] && server_flags=(--no-offload) client_env=(TAVRO_TUN_OFFLOADS=0)
  tavro_start_server "$T" "$SERVER" "${server_flags[@]}" || exit 1
  ip netns exec "$NS_C" env "${client_env[@]}" "$CLIENT" up --config "$T/cred.toml" >"$T/client.out" 2>"$T/client.err" &
  CLIENT_PID=$!
  if ! tavro_wait_for "$T/client.out" "connected; Ctrl+C" 30; then
    cat "$T/client.err" >&2
    fail "offloads $mode: client did not connect"
    break
  fi
  # The server says whether its device took the offloads; the client's
  # device shows them in its features.
  grep -q "offloads $mode" "$T/server.err" || fail "offloads $mode: server log: $(grep listening "$T/server.err")"
  if command -v ethtool >/dev/null; then
    tso=$(ip netns exec "$NS_C" ethtool -k Tavro 2>/dev/null | awk '/^tcp-segmentation-offload:/ {print $2}')
    [ "$tso" = "$mode" ] || fail "offloads $mode: client device says tcp-segmentation-offload: $tso"
  fi
  transfer "$NS_C" "$NS_S" "$TAVRO_BEHIND_IP" "offloads $mode, client to server"
  transfer "$NS_S" "$NS_C" "$(ip -n "$NS_C" -4 -o addr show dev Tavro | awk '{print $4}' | cut -d/ -f1)" \
    "offloads $mode, server to client"
  kill -INT "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=""
  tavro_stop_pid "$SERVER_PID"
  SERVER_PID=""
done

[ "$FAILS" -eq 0 ] || { echo "$FAILS check(s) failed" >&2; exit 1; }
echo "all offload checks passed"
