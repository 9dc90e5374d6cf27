#!/usr/bin/env bash
# Start-up cost and resident memory of tavro-client, not a test: prints
# figures. `version` is run 20 times (wall time from spawn to exit, median,
# and the peak resident set of each run); then `up` connects to
# tavro-server in the namespaces of tests/e2e/netns_lib.sh and its resident
# memory is read after connecting and after 20,000 packets through the
# tunnel (10,000 pings to the address behind the server and their replies).
# Also lists the shared libraries the executable loads.
#
# Run as root:  bash scripts/bench-memory.sh [BUILD_DIR]
# BUILD_DIR holds a build with tavro-client and tavro-server (default
# build/default, built here when missing). TAVRO_BENCH_PREFIX names the
# namespaces (default "tavro-mem-<pid>"). TAVRO_BENCH_RT=1 runs the
# `version` launcher and its children at real-time priority (chrt -f 10), so
# that other work on a busy machine does not stand in the way.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tests/e2e/netns_lib.sh"
BUILD=${1:-$ROOT/build/default}
PREFIX=${TAVRO_BENCH_PREFIX:-tavro-mem-$$}

if [ ! -x "$BUILD/src/cmd/tavro-client" ] || [ ! -x "$BUILD/src/server/tavro-server" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" --target tavro-client tavro-server >/dev/null
fi
CLIENT=$BUILD/src/cmd/tavro-client
SERVER=$BUILD/src/server/tavro-server

echo "# shared libraries of $CLIENT ($(ldd "$CLIENT" | wc -l)):"
ldd "$CLIENT" | awk '{print "  " $1}'

# version: spawn to exit, measured by a small C launcher (posix_spawn and
# wait4, which also reports the child's peak resident set; the launcher is
# small, so the figure is the child's own).
T=$(mktemp -d /tmp/tavro-mem.XXXXXX)
trap 'rm -rf "$T"' EXIT
cat >"$T/spawn_stats.c" <<'C'
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}
int main(int argc, char** argv) {
  enum { N = 20 };
  double wall[N], rss[N];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < N; ++i) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    if (argc < 2 || posix_spawn(&pid, argv[1], &fa, NULL, argv + 1, environ) != 0) return 2;
    int st;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 3;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    wall[i] = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    rss[i] = ru.ru_maxrss / 1024.0;
  }
  qsort(wall, N, sizeof wall[0], cmp);
  qsort(rss, N, sizeof rss[0], cmp);
  printf("wall median %.2f ms (min %.2f, max %.2f), peak RSS median %.1f MB (max %.1f)\n",
         (wall[N / 2 - 1] + wall[N / 2]) / 2, wall[0], wall[N - 1], (rss[N / 2 - 1] + rss[N / 2]) / 2, rss[N - 1]);
  return 0;
}
C
cc -O2 -o "$T/spawn_stats" "$T/spawn_stats.c"
rt=()
[ "${TAVRO_BENCH_RT:-0}" = 1 ] && rt=(chrt -f 10)
echo "version, 20 runs: $("${rt[@]}" "$T/spawn_stats" "$CLIENT" version)"
echo "  /bin/true for scale: $("${rt[@]}" "$T/spawn_stats" /bin/true)"

if ! tavro_can_netns; then
  echo "# up: skipped (needs root and network namespaces)"
  exit 0
fi

SERVER_PID="" CLIENT_PID=""
cleanup() {
  if [ -n "$CLIENT_PID" ]; then kill -INT "$CLIENT_PID" 2>/dev/null || true; wait "$CLIENT_PID" 2>/dev/null || true; fi
  tavro_stop_pid "$SERVER_PID"
  tavro_ns_teardown
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tavro_ns_setup "$PREFIX"
tavro_start_server "$T" "$SERVER"
# `ip netns exec` runs the client in its own process: CLIENT_PID is the client.
ip netns exec "$NS_C" "$CLIENT" up --config "$T/cred.toml" >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
tavro_wait_for "$T/client.out" "connected; Ctrl+C" 30 || { cat "$T/client.err" >&2; exit 1; }

# mem PID: resident now and at its peak, in MB.
mem() {
  awk '/^VmRSS:/{r=$2} /^VmHWM:/{h=$2} END{printf "RSS %.1f MB (peak %.1f MB)", r/1024, h/1024}' "/proc/$1/status"
}
echo "up, connected: $(mem "$CLIENT_PID")"
ip netns exec "$NS_C" ping -q -f -c 10000 -s 1200 "$TAVRO_BEHIND_IP" | sed -n 's/^/  /;/packets transmitted/p'
echo "up, after 20,000 packets: $(mem "$CLIENT_PID")"
