#!/usr/bin/env bash
# The Windows build: cross-builds tavro-client.exe and the tests with
# MinGW-w64 (`windows` preset, warnings are errors), then runs every test
# of that build under Wine through ctest, then makes the installer
# (build/windows/tavro-client-<version>-x64.msi, signed when a certificate
# is configured: scripts/windows-msi.sh) and tests it: signing with a
# throw-away certificate, install and uninstall under Wine
# (tests/windows/msi_test.sh). The cross-built OpenSSL and
# GoogleTest come from the machine's cache (scripts/windows-deps.sh builds
# them once per version).
#
#   windows-test.sh         build, then test
#   windows-test.sh build   only build (scripts/test.sh builds while other
#                           tests run)
#   windows-test.sh test    only test what was built
set -euo pipefail
cd "$(dirname "$0")/.."
phase=${1:-all}

build() {
  local start
  start=$(date +%s)
  bash scripts/windows-deps.sh
  cmake --preset windows -DTAVRO_WERROR=ON >/dev/null
  cmake --build --preset windows
  # The reference server and its launcher are Linux programs of the default
  # build: Wine cannot start a Linux program, so the session and engine
  # tests ask the launcher for their servers.
  if [ ! -x build/default/src/server/tavro-server ] || [ ! -x build/default/src/server/tavro-test-launcher ]; then
    cmake --preset default -DTAVRO_WERROR=ON >/dev/null
    cmake --build --preset default --target tavro-server tavro-test-launcher
  fi
  echo "windows: build $(($(date +%s) - start)) s"
}
[ "$phase" = test ] || build
[ "$phase" != build ] || exit 0
built=$(date +%s)

scratch=$(mktemp -d)
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  bash scripts/wine-session.sh stop build/windows
}
trap cleanup EXIT
bash scripts/wine-session.sh start build/windows
TMPDIR="$scratch" build/default/src/server/tavro-test-launcher build/default/src/server/tavro-server \
  >"$scratch/launcher.address" 2>"$scratch/launcher.log" &
launcher_pid=$!
for _ in $(seq 100); do
  [ -s "$scratch/launcher.address" ] && break
  sleep 0.1
done
TAVRO_TEST_LAUNCHER=$(head -n1 "$scratch/launcher.address")
if [ -z "$TAVRO_TEST_LAUNCHER" ]; then
  echo "windows-test: tavro-test-launcher did not start: $(cat "$scratch/launcher.log")" >&2
  exit 1
fi
export TAVRO_TEST_LAUNCHER
# The window and tray tests need a display; Xvfb gives them one.
xvfb-run -a ctest --preset windows
tested=$(date +%s)
bash scripts/windows-msi.sh build/windows
xvfb-run -a bash tests/windows/msi_test.sh build/windows
# The cross-built OpenSSL the programs carry: its version goes in the
# summary, so that a stale security release shows.
openssl_h="$(sed -n 's/^OPENSSL_INCLUDE_DIR:PATH=//p' build/windows/CMakeCache.txt)/openssl/opensslv.h"
openssl_version=$(sed -n 's/^# *define OPENSSL_FULL_VERSION_STR "\(.*\)"/\1/p' "$openssl_h" 2>/dev/null || true)
echo "windows: tests under Wine $((tested - built)) s, installer $(($(date +%s) - tested)) s," \
  "OpenSSL ${openssl_version:-unknown}"
