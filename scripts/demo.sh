#!/usr/bin/env bash
# The tunnel, shown end to end on this machine: installs the dependencies,
# builds tavro-client and the reference tavro-server, starts the server in
# one network namespace and `tavro-client up` in another (with a router
# namespace between them), shows the tunnel up and traffic through it (ping
# and an HTTP download from an address only the server side can reach),
# takes the tunnel down with Ctrl+C and shows that the client's routes and
# resolver file are exactly as before. Cleans up on every exit.
#
# Run as root:  bash scripts/demo.sh  (or sudo bash scripts/demo.sh)
# Environment: TAVRO_DEMO_PREFIX (namespace names, default "tavro-demo"),
# TAVRO_DEMO_BUILD (build folder, default build/demo).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tests/e2e/netns_lib.sh"
PREFIX=${TAVRO_DEMO_PREFIX:-tavro-demo}
BUILD=${TAVRO_DEMO_BUILD:-$ROOT/build/demo}

if [ "$(id -u)" != 0 ]; then
  echo "demo.sh changes network namespaces and needs root: run it as root (or with sudo)" >&2
  exit 1
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

step "Installing dependencies"
"$ROOT/scripts/install-deps.sh"

step "Building tavro-client and tavro-server ($BUILD)"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$BUILD" --target tavro-client tavro-server
CLIENT=$BUILD/src/cmd/tavro-client
SERVER=$BUILD/src/server/tavro-server

T=$(mktemp -d /tmp/tavro-demo.XXXXXX)
SERVER_PID="" CLIENT_PID="" HTTP_PID=""
cleanup() {
  tavro_stop_pid "$CLIENT_PID"
  tavro_stop_pid "$HTTP_PID"
  tavro_stop_pid "$SERVER_PID"
  tavro_ns_teardown
  rm -rf "$T"
}
trap cleanup EXIT
trap 'echo; echo "interrupted; cleaning up"; exit 130' INT TERM

step "Namespaces: client ($PREFIX-c) -- router ($PREFIX-r) -- server ($PREFIX-s)"
for ns in "$PREFIX-c" "$PREFIX-r" "$PREFIX-s"; do
  if ip netns list | grep -qw "^$ns"; then
    echo "namespace $ns exists already (another demo running?); remove it with: ip netns del $ns" >&2
    exit 1
  fi
done
tavro_ns_setup "$PREFIX"
# The client in the namespace keeps its restore journal and lock apart from
# the host's own (/var/lib/tavro).
export TAVRO_STATE_DIR="$T/state"
echo "server $TAVRO_SERVER_IP; $TAVRO_BEHIND_IP sits behind the server, where the router cannot reach"

step "Starting tavro-server (TUN forwarding, pool $TAVRO_TUN_POOL, DNS $TAVRO_TUN_DNS)"
tavro_start_server "$T" "$SERVER"
cat "$T/server.err"
echo "credential (TOML) for the client:"
sed 's/^private_key = .*/private_key = "…"/' "$T/cred.toml"

step "The client namespace before the tunnel"
tavro_host_snapshot | tee "$T/before.snap"
printf '$ ping %s (no tunnel yet)\n' "$TAVRO_BEHIND_IP"
ip netns exec "$NS_C" ping -c1 -W1 "$TAVRO_BEHIND_IP" || echo "-> unreachable, as it should be"

step "tavro-client up --config cred.toml"
ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.toml" >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
if ! tavro_wait_for "$T/client.out" "connected; Ctrl+C to disconnect" 30; then
  echo "the client did not connect:" >&2
  cat "$T/client.out" "$T/client.err" >&2
  exit 1
fi
cat "$T/client.out" "$T/client.err"

step "The tunnel is up"
run ip -n "$NS_C" addr show Tavro
run ip -n "$NS_C" route
run cat "/etc/netns/$NS_C/resolv.conf"

step "Traffic through the tunnel"
run ip netns exec "$NS_C" ping -c 3 -i 0.2 "$TAVRO_BEHIND_IP"
head -c 50000000 /dev/urandom >"$T/download.bin"
ip netns exec "$NS_S" python3 -m http.server 8080 --bind "$TAVRO_BEHIND_IP" --directory "$T" >/dev/null 2>&1 &
HTTP_PID=$!
for _ in $(seq 50); do
  ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$TAVRO_BEHIND_IP/8080" 2>/dev/null && break
  sleep 0.1
done
printf '$ curl http://%s:8080/download.bin (50 MB, served behind the server)\n' "$TAVRO_BEHIND_IP"
ip netns exec "$NS_C" curl -sS -o "$T/got.bin" \
  -w 'downloaded %{size_download} bytes in %{time_total} s (%{speed_download} bytes/s)\n' \
  "http://$TAVRO_BEHIND_IP:8080/download.bin"
cmp "$T/download.bin" "$T/got.bin" && echo "contents identical"

step "Ctrl+C: taking the tunnel down"
kill -INT "$CLIENT_PID"
rc=0
wait "$CLIENT_PID" || rc=$?
CLIENT_PID=""
cat "$T/client.out"
echo "tavro-client exit status: $rc"

step "The client namespace after the tunnel"
tavro_host_snapshot >"$T/after.snap"
if diff -u "$T/before.snap" "$T/after.snap"; then
  echo "routes, interfaces and resolv.conf: identical to before (no differences)"
else
  echo "the host was NOT restored" >&2
  exit 1
fi
[ "$rc" = 0 ]
step "Demo finished"
