#!/usr/bin/env bash
# `tavro-client down` while `up` holds the tunnel, in real network
# namespaces (see netns_lib.sh): down asks up to disconnect (SIGTERM to the
# lock's live holder), waits for the tunnel lock, says so in one line, then
# prints its usual line; up ends the orderly way with the host restored.
#
# Usage: down_e2e.sh TAVRO_CLIENT TAVRO_SERVER
# Exit status 77 (skipped) without root or network namespaces.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

tavro_require_netns

tavro_e2e_start tvdn-e2e
SERVER_PID="" CLIENT_PID=""
stop_processes() {
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "$SERVER_PID"
}

show_client() {
  echo "--- up stdout:" >&2; cat "$T/client.out" >&2
  echo "--- up stderr:" >&2; cat "$T/client.err" >&2
}

tavro_ns_setup "tvdn-$$"
export TAVRO_STATE_DIR="$T/state"
tavro_start_server "$T" "$SERVER" || exit 1
tavro_host_snapshot >"$T/before.snap"

: >"$T/client.out"
: >"$T/client.err"
ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.json" >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
if tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 30; then
  check "up: tunnel routes in place" bash -c "ip -n $NS_C route | grep -q '^0.0.0.0/1 dev Tavro'"
  check "up: ping through the tunnel" ip netns exec "$NS_C" ping -c2 -i0.2 -W2 -q "$TAVRO_BEHIND_IP"
  rc=0
  start=$(date +%s)
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  took=$(($(date +%s) - start))
  check "down exits 0" [ "$rc" = 0 ]
  check "down waited for up, well within its 15 s (took ${took}s)" [ "$took" -lt 15 ]
  check "down says up disconnected, then its usual line" diff -u - "$T/down.out" <<EXPECTED
down: up (pid $CLIENT_PID) disconnected
down: stop the running GUI/CLI session (Ctrl+C for CLI up)
EXPECTED
  check "down writes nothing on standard error" [ ! -s "$T/down.err" ]
  # up has let go of the lock, so it is ending or gone.
  for _ in $(seq 100); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  rc=0
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "up still running 10 s after down"
    kill -KILL "$CLIENT_PID"
  fi
  wait "$CLIENT_PID" || rc=$?
  CLIENT_PID=""
  check "up exits 0" [ "$rc" = 0 ]
  check "up prints disconnected" grep -qx "disconnected" "$T/client.out"
  check "host restored" host_as_before
  check "no journal left" test ! -e "$TAVRO_STATE_DIR/journal.json"
  [ "$FAILS" -eq 0 ] || show_client

  # With no tunnel up, down prints only its usual line.
  ip netns exec "$NS_C" "$CLIENT" down >"$T/down2.out" 2>&1
  check "down with no tunnel: its usual line only" \
    grep -qx "down: stop the running GUI/CLI session (Ctrl+C for CLI up)" "$T/down2.out"
  check "down with no tunnel: one line" [ "$(wc -l <"$T/down2.out")" = 1 ]
else
  fail "up did not connect"; show_client
fi

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all down checks passed"
