#!/usr/bin/env bash
# Tunnel throughput and latency against the bare path, in one run: the
# namespaces of tests/e2e/netns_lib.sh, tavro-server forwarding to its TUN,
# `tavro-client up` connected. iperf3 to the address behind the server goes
# through the tunnel; iperf3 to the server's own address goes over the bare
# veth path (the client keeps a host route to the server outside the
# tunnel). Both directions, 1 and 4 streams; idle ping RTT; CPU use of the
# client and the server during each tunnel run. Not a test: it prints figures.
#
# Run as root:  sudo scripts/bench-tunnel.sh [BUILD_DIR]
# BUILD_DIR holds a build with tavro-client and tavro-server (default
# build/bench, configured as Release and built here when missing).
# Environment: TAVRO_BENCH_SECONDS (per iperf3 run, default 5),
# TAVRO_BENCH_PREFIX (namespace names, default "tavro-bench").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tests/e2e/netns_lib.sh"
BUILD=${1:-$ROOT/build/bench}
SECS=${TAVRO_BENCH_SECONDS:-5}
PREFIX=${TAVRO_BENCH_PREFIX:-tavro-bench}

[ "$(id -u)" = 0 ] || { echo "needs root: sudo $0" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3 (scripts/install-deps.sh)" >&2; exit 1; }
if [ ! -x "$BUILD/src/cmd/tavro-client" ] || [ ! -x "$BUILD/src/server/tavro-server" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" --target tavro-client tavro-server >/dev/null
fi
CLIENT=$BUILD/src/cmd/tavro-client
SERVER=$BUILD/src/server/tavro-server

T=$(mktemp -d /tmp/tavro-bench.XXXXXX)
SERVER_PID="" CLIENT_PID="" IPERF_TUN_PID="" IPERF_BARE_PID=""
cleanup() {
  tavro_stop_pid "$IPERF_TUN_PID"
  tavro_stop_pid "$IPERF_BARE_PID"
  if [ -n "$CLIENT_PID" ]; then kill -INT "$CLIENT_PID" 2>/dev/null || true; wait "$CLIENT_PID" 2>/dev/null || true; fi
  tavro_stop_pid "$SERVER_PID"
  tavro_ns_teardown
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tavro_ns_setup "$PREFIX"
# The client in the namespace keeps its restore journal and lock apart from
# the host's own (/var/lib/tavro).
export TAVRO_STATE_DIR="$T/state"
tavro_start_server "$T" "$SERVER"
ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.toml" >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
tavro_wait_for "$T/client.out" "connected; Ctrl+C" 30 || { cat "$T/client.err" >&2; exit 1; }
ip netns exec "$NS_S" iperf3 -s -B "$TAVRO_BEHIND_IP" -p 5201 >/dev/null 2>&1 &
IPERF_TUN_PID=$!
ip netns exec "$NS_S" iperf3 -s -B "$TAVRO_SERVER_IP" -p 5202 >/dev/null 2>&1 &
IPERF_BARE_PID=$!
sleep 0.5

# cpu_ticks PID: user+system clock ticks of a process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# iperf NAME TARGET PORT STREAMS [-R]: prints Mbit/s received; CPU into $T/NAME.cpu
iperf() {
  local name=$1 target=$2 port=$3 streams=$4
  shift 4
  local c0 s0 t0 t1 c1 s1
  c0=$(cpu_ticks "$CLIENT_PID"); s0=$(cpu_ticks "$SERVER_PID"); t0=$(date +%s%N)
  ip netns exec "$NS_C" iperf3 -c "$target" -p "$port" -P "$streams" -t "$SECS" --json "$@" >"$T/$name.json"
  t1=$(date +%s%N); c1=$(cpu_ticks "$CLIENT_PID"); s1=$(cpu_ticks "$SERVER_PID")
  python3 - "$T/$name.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
print("%.0f" % (doc["end"]["sum_received"]["bits_per_second"] / 1e6))
PY
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v w=$(((t1 - t0) / 1000000)) -v hz="$HZ" \
    'BEGIN { printf "%.0f%% %.0f%%\n", 100000 * c / hz / w, 100000 * s / hz / w }' >"$T/$name.cpu"
}

# rtt TARGET: average idle ping RTT in ms over 100 pings.
rtt() {
  # 13.7 ms apart, so the pings do not keep one phase against the 2 ms flush period.
  ip netns exec "$NS_C" ping -q -c 100 -i 0.0137 -W 1 "$1" | awk -F/ '/^rtt|^round-trip/ {print $5}'
}

echo "tavro-client $("$CLIENT" version), $(nproc) CPUs, ${SECS}s per iperf3 run"
echo
printf '%-28s %10s %10s %8s %12s %12s\n' "run" "bare Mb/s" "tunnel Mb/s" "ratio" "client CPU" "server CPU"
for streams in 1 4; do
  for dir in up down; do
    flag=(); [ "$dir" = down ] && flag=(-R)
    bare=$(iperf "bare-$dir-$streams" "$TAVRO_SERVER_IP" 5202 "$streams" "${flag[@]}")
    tun=$(iperf "tun-$dir-$streams" "$TAVRO_BEHIND_IP" 5201 "$streams" "${flag[@]}")
    read -r ccpu scpu <"$T/tun-$dir-$streams.cpu"
    ratio=$(awk -v a="$tun" -v b="$bare" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    label="client->server $streams stream"; [ "$dir" = down ] && label="server->client $streams stream"
    [ "$streams" -gt 1 ] && label="${label}s"
    printf '%-28s %10s %10s %8s %12s %12s\n' "$label" "$bare" "$tun" "$ratio" "$ccpu" "$scpu"
  done
done
echo
bare_rtt=$(rtt "$TAVRO_SERVER_IP")
tun_rtt=$(rtt "$TAVRO_BEHIND_IP")
printf 'idle ping RTT: bare %s ms, tunnel %s ms, difference %s ms\n' "$bare_rtt" "$tun_rtt" \
  "$(awk -v a="$tun_rtt" -v b="$bare_rtt" 'BEGIN { printf "%.3f", a - b }')"
