#!/usr/bin/env bash
# Starts or stops the Wine server that a test run of the Windows build
# shares:  wine-session.sh start|stop BUILD_DIR
#
# The build's own Wine prefix (BUILD_DIR/wine-prefix) is made on first use.
# `start` keeps one persistent server (`wineserver -p`) for the whole run,
# so each test does not pay for a new one, and warms it up with one program
# outside ctest: the first Wine program of a server starts Wine's service
# processes, which inherit that program's output handles, and a test that
# started them would keep ctest waiting on its pipe until the server ends.
# `stop` ends that server (and with it the service processes).
set -euo pipefail
action=${1:?usage: wine-session.sh start|stop BUILD_DIR}
build=$(cd "${2:?usage: wine-session.sh start|stop BUILD_DIR}" && pwd)
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
# No Mono or Gecko download prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
case "$action" in
  start)
    # Every Wine process here gets /dev/null for its standard streams: the
    # server and the service processes live on and would hold a caller's
    # pipe open.
    # A new prefix's registry reaches system.reg only when its server
    # ends, and wine-run.sh takes a prefix without that file for none:
    # wait for the server of the set-up to end.
    if [ ! -e "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 </dev/null
      wineserver -w
    fi
    # A server of this prefix that is already running (an earlier start
    # without its stop) serves as well.
    wineserver -p >/dev/null 2>&1 </dev/null || true
    wine cmd /c exit >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop BUILD_DIR" >&2
    exit 2
    ;;
esac
