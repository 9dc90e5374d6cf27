#!/usr/bin/env bash
# The desktop window for real: tavro-client under Xvfb with a window manager
# (jwm) in a private D-Bus session, driven through WebKitWebDriver; the tray
# icon is read and clicked over that bus, and the file dialog is answered
# by a fake desktop portal on it. Screenshots are left in
# build/ui-window-artifacts. As root with network namespaces, the window
# runs in a client namespace and connects to the reference server for real.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
export DEBIAN_FRONTEND=noninteractive
need=()
for p in xvfb jwm dbus webkit2gtk-driver wmctrl xdotool x11-utils python3-dbus python3-gi gir1.2-gtk-3.0; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
[ "${#need[@]}" -eq 0 ] || apt-get install -y -q --no-install-recommends "${need[@]}"

build=${TAVRO_WINDOW_BUILD:-}
if [ -z "$build" ]; then
  if [ -f build/default/CMakeCache.txt ]; then build=build/default; else build=build/ui-window; fi
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target tavro-client
program=$root/$build/src/cmd/tavro-client
artifacts=$root/build/ui-window-artifacts
mkdir -p "$artifacts"

tmp=$(mktemp -d /tmp/ui-window.XXXXXX)
pids=()
. tests/e2e/netns_lib.sh
cleanup() {
  # A server the test restarted is no child of this shell.
  if [ -s "$tmp/server.pid" ]; then kill "$(cat "$tmp/server.pid")" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  tavro_ns_teardown
  rm -rf "$tmp"
}
trap cleanup EXIT

# The reference server in its namespace, when namespaces can be made here.
in_ns=()
export TAVRO_WINDOW_CRED="" TAVRO_WINDOW_NS="" TAVRO_WINDOW_SERVER=""
if tavro_can_netns && cmake --build "$build" --target tavro-server; then
  tavro_ns_setup "tvui-$$"
  tavro_start_server "$tmp" "$root/$build/src/server/tavro-server"
  pids+=("$SERVER_PID")
  TAVRO_WINDOW_CRED=$(cat "$tmp/cred.json")
  TAVRO_WINDOW_NS=$NS_C
  in_ns=(ip netns exec "$NS_C")
  # The test restarts the server with other flags (the same keys, so the
  # same credential) through this script: stop the running one, start anew.
  cat >"$tmp/server-restart.sh" <<EOS
set -eu
. "$root/tests/e2e/netns_lib.sh"
NS_S=$NS_S
old=\$(cat "$tmp/server.pid" 2>/dev/null || echo $SERVER_PID)
kill "\$old" 2>/dev/null || true
# Gone, or a zombie that window.sh reaps at its end.
while kill -0 "\$old" 2>/dev/null && [ "\$(cut -d' ' -f3 /proc/\$old/stat 2>/dev/null)" != Z ]; do sleep 0.1; done
tavro_start_server "$tmp" "$root/$build/src/server/tavro-server" "\$@"
echo "\$SERVER_PID" >"$tmp/server.pid"
EOS
  TAVRO_WINDOW_SERVER=$tmp/server-restart.sh
else
  echo "# no network namespaces here: the connect to a real server is skipped"
fi

# A private home, so the test touches none of the user's settings.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
export XDG_RUNTIME_DIR=$tmp/run XDG_CACHE_HOME=$tmp/home/.cache
# The tunnel's restore journal and lock stay out of the host's state folder.
export TAVRO_STATE_DIR=$tmp/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 1024x800x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$tmp/display")
jwm >"$tmp/jwm.log" 2>&1 &
pids+=($!)

port=$((20000 + RANDOM % 20000))
cat >"$tmp/session.sh" <<EOS
set -u
/usr/bin/python3 "$root/src/desktop/tests/window/watcher.py" "$tmp/items" >"$tmp/watcher.log" 2>&1 &
watcher=\$!
/usr/bin/python3 "$root/src/desktop/tests/window/portal.py" >"$tmp/portal.log" 2>&1 &
portal=\$!
for _ in \$(seq 50); do grep -q ready "$tmp/watcher.log" && grep -q ready "$tmp/portal.log" && break; sleep 0.1; done
WebKitWebDriver --port=$port >"$tmp/driver.log" 2>&1 &
driver=\$!
/usr/bin/python3 "$root/src/desktop/tests/window/window_test.py" "$program" "$artifacts" "$tmp/items" $port
rc=\$?
kill \$driver \$portal \$watcher 2>/dev/null
wait
exit \$rc
EOS
status=0
"${in_ns[@]}" dbus-run-session -- bash "$tmp/session.sh" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- driver log"; tail -20 "$tmp/driver.log" || true
  echo "--- portal log"; tail -20 "$tmp/portal.log" || true
fi
exit "$status"
