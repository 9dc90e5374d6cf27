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
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/windows-deps.sh
cmake --preset windows -DTAVRO_WERROR=ON >/dev/null
cmake --build --preset windows
if [ ! -x build/default/src/server/tavro-server ]; then
  cmake --preset default -DTAVRO_WERROR=ON >/dev/null
  cmake --build --preset default --target tavro-server
fi
built=$(date +%s)

bash scripts/wine-session.sh start build/windows
trap 'bash scripts/wine-session.sh stop build/windows' EXIT
# The window and tray tests need a display; Xvfb gives them one.
xvfb-run -a ctest --preset windows
tested=$(date +%s)
bash scripts/windows-msi.sh build/windows
xvfb-run -a bash tests/windows/msi_test.sh build/windows
echo "windows: build $((built - start)) s, tests under Wine $((tested - built)) s, installer $(($(date +%s) - tested)) s"
