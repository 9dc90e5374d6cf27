#!/usr/bin/env bash
# Tunnel throughput and latency against the bare path, in one run: the
# namespaces of tests/e2e/netns_lib.sh, tavro-server forwarding to its TUN,
# `tavro-client up` connected. iperf3 to the address behind the server goes
# through the tunnel; iperf3 to the server's own address goes over the bare
# veth path (the client keeps a host route to the server outside the
# tunnel). The figures are those of the side-by-side harness: 1 and 4
# streams each way (receiver's rate, sender's retransmits of the inner
# flow), CPU of the client and the server in % of one core, latency under
# load (pings every 0.2 s during the 1-stream runs), idle RTT (median and
# p90 of 20 pings) and `ping -f` (one echo outstanding at a time, mean),
# and the context switches (voluntary and not, all threads) of each side per
# MB carried, per echo of the idle pings, and per second at rest.
# Not a test: it prints figures, with the load average of the machine.
#
# Run as root:  bash scripts/bench-tunnel.sh [BUILD_DIR]  (or with sudo)
# BUILD_DIR holds a build with tavro-client and tavro-server (default
# build/bench, configured as Release and built here when missing).
# Environment: TAVRO_BENCH_SECONDS (per iperf3 run, default 5),
# TAVRO_BENCH_PREFIX (namespace names, default "tavro-bench"),
# TAVRO_BENCH_SERVER_FLAGS (extra tavro-server flags, e.g. --no-offload),
# TAVRO_BENCH_PERF=DIR (perf record -g of both sides during the 1-stream
# tunnel runs; call graphs and a text summary land in DIR).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tests/e2e/netns_lib.sh"
BUILD=${1:-$ROOT/build/bench}
SECS=${TAVRO_BENCH_SECONDS:-5}
PREFIX=${TAVRO_BENCH_PREFIX:-tavro-bench}
PERF_DIR=${TAVRO_BENCH_PERF:-}
read -r -a SERVER_FLAGS <<<"${TAVRO_BENCH_SERVER_FLAGS:-}"

[ "$(id -u)" = 0 ] || { echo "needs root: run it as root (or with sudo)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3 (scripts/install-deps.sh)" >&2; exit 1; }
[ -z "$PERF_DIR" ] || command -v perf >/dev/null || { echo "needs perf (linux-perf)" >&2; exit 1; }
if [ ! -x "$BUILD/src/cmd/tavro-client" ] || [ ! -x "$BUILD/src/server/tavro-server" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" --target tavro-client tavro-server >/dev/null
fi
CLIENT=$BUILD/src/cmd/tavro-client
SERVER=$BUILD/src/server/tavro-server

T=$(mktemp -d /tmp/tavro-bench.XXXXXX)
SERVER_PID="" CLIENT_PID="" IPERF_TUN_PID="" IPERF_BARE_PID="" PING_PID=""
cleanup() {
  tavro_stop_pid "$PING_PID"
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
tavro_start_server "$T" "$SERVER" "${SERVER_FLAGS[@]}"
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
# ctx_switches PID: voluntary + nonvoluntary context switches of all the
# threads of a process so far.
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# iperf NAME TARGET PORT STREAMS [-R]: prints "Mbit/s retransmits"; CPU into
# $T/NAME.cpu; for the 1-stream tunnel runs the pings under load into
# $T/NAME.ping and, with TAVRO_BENCH_PERF, the profiles into that folder.
iperf() {
  local name=$1 target=$2 port=$3 streams=$4
  shift 4
  local c0 s0 t0 t1 c1 s1 cx0 sx0 cx1 sx1 perf_pids=()
  if [ "$streams" = 1 ] && [ "$target" = "$TAVRO_BEHIND_IP" ]; then
    (sleep 1.5; exec ip netns exec "$NS_C" ping -i 0.2 -w "$((SECS - 2))" "$target") >"$T/$name.ping" 2>&1 &
    PING_PID=$!
    if [ -n "$PERF_DIR" ]; then
      perf record -q -g -o "$PERF_DIR/$name.client.data" -p "$CLIENT_PID" -- sleep "$SECS" >/dev/null 2>&1 &
      perf_pids+=($!)
      perf record -q -g -o "$PERF_DIR/$name.server.data" -p "$SERVER_PID" -- sleep "$SECS" >/dev/null 2>&1 &
      perf_pids+=($!)
    fi
  fi
  cx0=$(ctx_switches "$CLIENT_PID"); sx0=$(ctx_switches "$SERVER_PID")
  c0=$(cpu_ticks "$CLIENT_PID"); s0=$(cpu_ticks "$SERVER_PID"); t0=$(date +%s%N)
  ip netns exec "$NS_C" iperf3 -c "$target" -p "$port" -P "$streams" -t "$SECS" --json "$@" >"$T/$name.json"
  t1=$(date +%s%N); c1=$(cpu_ticks "$CLIENT_PID"); s1=$(cpu_ticks "$SERVER_PID")
  cx1=$(ctx_switches "$CLIENT_PID"); sx1=$(ctx_switches "$SERVER_PID")
  echo "$((cx1 - cx0)) $((sx1 - sx0))" >"$T/$name.ctx"
  if [ -n "$PING_PID" ]; then wait "$PING_PID" 2>/dev/null || true; PING_PID=""; fi
  for p in "${perf_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  python3 - "$T/$name.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
end = doc["end"]
print("%.0f %d %.1f" % (end["sum_received"]["bits_per_second"] / 1e6, end.get("sum_sent", {}).get("retransmits", 0),
                        end["sum_received"]["bytes"] / 1e6))
PY
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v w=$(((t1 - t0) / 1000000)) -v hz="$HZ" \
    'BEGIN { printf "%.0f%% %.0f%%\n", 100000 * c / hz / w, 100000 * s / hz / w }' >"$T/$name.cpu"
}

# ping_stats FILE: "median p90" of the RTTs in a ping output, in ms.
ping_stats() {
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "- -"; exit }
      i = int(NR * 0.9 + 0.5); if (i < 1) i = 1
      printf "%.3f %.3f\n", v[int((NR + 1) / 2)], v[i] }'
}
# idle_rtt TARGET: median and p90 of 20 pings at 0.2 s.
idle_rtt() {
  ip netns exec "$NS_C" ping -i 0.2 -c 20 -W 1 "$1" >"$T/idle.ping" 2>&1 || true
  ping_stats "$T/idle.ping"
}
# flood_rtt TARGET: mean RTT of ping -f, one echo outstanding at a time.
flood_rtt() {
  ip netns exec "$NS_C" ping -f -c 1000 -w 10 "$1" 2>/dev/null | awk -F/ '/^rtt|^round-trip/ {print $5}'
}

echo "tavro-client $("$CLIENT" version), $(nproc) CPUs, ${SECS}s per iperf3 run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${#SERVER_FLAGS[@]}" -eq 0 ] || echo "tavro-server flags: ${SERVER_FLAGS[*]}"
echo
printf '%-28s %10s %11s %7s %8s %11s %11s %16s %15s\n' "run" "bare Mb/s" "tunnel Mb/s" "ratio" "retrans" \
  "client CPU" "server CPU" "RTT load ms p50/90" "ctxsw/MB c+s"
for streams in 1 4; do
  for dir in up down; do
    flag=(); [ "$dir" = down ] && flag=(-R)
    iperf "bare-$dir-$streams" "$TAVRO_SERVER_IP" 5202 "$streams" "${flag[@]}" >"$T/bare.res"
    iperf "tun-$dir-$streams" "$TAVRO_BEHIND_IP" 5201 "$streams" "${flag[@]}" >"$T/tun.res"
    read -r bare _ <"$T/bare.res"
    read -r tun retrans mb <"$T/tun.res"
    read -r cx sx <"$T/tun-$dir-$streams.ctx"
    ctx=$(awk -v c="$cx" -v s="$sx" -v m="$mb" 'BEGIN { if (m > 0) printf "%.0f+%.0f", c / m, s / m; else print "-" }')
    read -r ccpu scpu <"$T/tun-$dir-$streams.cpu"
    loaded="-"
    if [ -f "$T/tun-$dir-$streams.ping" ]; then read -r p50 p90 < <(ping_stats "$T/tun-$dir-$streams.ping"); loaded="$p50/$p90"; fi
    ratio=$(awk -v a="$tun" -v b="$bare" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    label="client->server $streams stream"; [ "$dir" = down ] && label="server->client $streams stream"
    [ "$streams" -gt 1 ] && label="${label}s"
    printf '%-28s %10s %11s %7s %8s %11s %11s %16s %15s\n' "$label" "$bare" "$tun" "$ratio" "$retrans" "$ccpu" "$scpu" \
      "$loaded" "$ctx"
  done
done
echo
read -r bare_p50 bare_p90 < <(idle_rtt "$TAVRO_SERVER_IP")
cx0=$(ctx_switches "$CLIENT_PID"); sx0=$(ctx_switches "$SERVER_PID")
read -r tun_p50 tun_p90 < <(idle_rtt "$TAVRO_BEHIND_IP")
cx1=$(ctx_switches "$CLIENT_PID"); sx1=$(ctx_switches "$SERVER_PID")
idle_ctx="$(((cx1 - cx0) / 20))+$(((sx1 - sx0) / 20))"
cx0=$(ctx_switches "$CLIENT_PID"); sx0=$(ctx_switches "$SERVER_PID")
sleep 2
cx1=$(ctx_switches "$CLIENT_PID"); sx1=$(ctx_switches "$SERVER_PID")
printf 'idle RTT (ms, median/p90): bare %s/%s, tunnel %s/%s, difference of medians %s\n' \
  "$bare_p50" "$bare_p90" "$tun_p50" "$tun_p90" "$(awk -v a="$tun_p50" -v b="$bare_p50" 'BEGIN { printf "%.3f", a - b }')"
printf 'context switches client+server: per idle echo %s, per second at rest %s+%s\n' "$idle_ctx" \
  "$(((cx1 - cx0) / 2))" "$(((sx1 - sx0) / 2))"
printf 'ping -f mean RTT (ms): bare %s, tunnel %s\n' "$(flood_rtt "$TAVRO_SERVER_IP")" "$(flood_rtt "$TAVRO_BEHIND_IP")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -n "$PERF_DIR" ]; then
  for f in "$PERF_DIR"/*.data; do
    perf report -i "$f" --no-children --sort symbol --stdio >"${f%.data}.report.txt" 2>/dev/null || true
    grep -E '^ +[0-9]' "${f%.data}.report.txt" | head -25 >"${f%.data}.top.txt" || true
  done
  echo "profiles: $PERF_DIR/*.top.txt (perf report -i FILE.data for the call graphs)"
fi
