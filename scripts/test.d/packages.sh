#!/usr/bin/env bash
# The Debian packages as a user gets them: builds tavro-client and
# tavro-server packages with cpack, checks them with lintian (no errors),
# installs them on this machine with apt-get, runs the installed client
# (version, import, the desktop start without a display), checks the
# server's systemd unit with systemd-analyze, starts the installed server
# with its default options in a network namespace and connects the
# installed client to it through the tunnel, then purges both packages and
# checks that nothing they put under /usr and /etc is left.
#
# Needs root and network namespaces; skipped otherwise, and skipped when
# either package or /etc/tavro is already on this machine (the test would
# remove them). Uses build/default when it is configured, else build/packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. tests/e2e/netns_lib.sh
export DEBIAN_FRONTEND=noninteractive

if ! tavro_can_netns; then
  echo "# packages: skipped (needs root and network namespaces)"
  exit 0
fi
for p in tavro-client tavro-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "# packages: skipped ($p is installed here; the test would purge it)"
    exit 0
  fi
done
if [ -e /etc/tavro ] || [ -e /etc/default/tavro-server ]; then
  echo "# packages: skipped (/etc/tavro or /etc/default/tavro-server exists here)"
  exit 0
fi
need=()
for p in lintian systemd dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
[ "${#need[@]}" -eq 0 ] || apt-get install -y -q --no-install-recommends "${need[@]}"

build=${TAVRO_PACKAGES_BUILD:-}
if [ -z "$build" ]; then
  if [ -f build/default/CMakeCache.txt ]; then build=build/default; else build=build/packages; fi
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target tavro-client tavro-server tavro_package_docs

tmp=$(mktemp -d /tmp/tavro-packages.XXXXXX)
SERVER_PID="" CLIENT_PID="" installed=0
fail=0
cleanup() {
  if [ -n "$CLIENT_PID" ]; then kill -INT "$CLIENT_PID" 2>/dev/null || true; wait "$CLIENT_PID" 2>/dev/null || true; fi
  tavro_stop_pid "$SERVER_PID"
  tavro_ns_teardown
  if [ "$installed" = 1 ]; then apt-get purge -y -q tavro-client tavro-server >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
ok() { echo "ok - $*"; }
ping_behind() { ip netns exec "$NS_C" ping -q -c 2 -W 2 "$TAVRO_BEHIND_IP" >/dev/null; }
bad() { echo "not ok - $*"; fail=1; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }

# Build and check.
(cd "$tmp" && cpack -G DEB --config "$root/$build/CPackConfig.cmake" >cpack.log) || { cat "$tmp/cpack.log"; exit 1; }
version=$(sed -n 's/^project(tavro_client VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
client_deb=$tmp/tavro-client_${version}_amd64.deb
server_deb=$tmp/tavro-server_${version}_amd64.deb
check "both packages built for $version" test -f "$client_deb" -a -f "$server_deb"
if lintian --fail-on error "$client_deb" "$server_deb" >"$tmp/lintian.log" 2>&1; then
  ok "lintian: no errors"
else
  bad "lintian: errors"
fi
grep -E '^[EW]:' "$tmp/lintian.log" | sed 's/^/# /' || true

# Install as a user would.
apt-get install -y -q "$client_deb" "$server_deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; exit 1; }
installed=1
dpkg -L tavro-client tavro-server | sort -u >"$tmp/files"
check "client version" test "$(/usr/bin/tavro-client version)" = "$version"
check "client links no desktop library" bash -c '! ldd /usr/bin/tavro-client | grep -qE "gtk|webkit|appindicator"'
check "desktop module installed" test -f /usr/lib/tavro-client/tavro-client-desktop.so
check "desktop entry handles tavro:" grep -qx 'MimeType=x-scheme-handler/tavro;' /usr/share/applications/tavro-client.desktop
check "icon in hicolor" test -f /usr/share/icons/hicolor/scalable/apps/tavro-client.svg
check "systemd-analyze verify" systemd-analyze verify /lib/systemd/system/tavro-server.service

# The installed desktop start finds its module, registers nothing per user
# (the package's entry does that) and stops at the missing display.
home=$tmp/home
mkdir -p "$home/run" && chmod 700 "$home/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" /usr/bin/tavro-client gui 2>"$tmp/gui.err" || true
check "desktop start reaches the display check" grep -q 'нет доступного дисплея' "$tmp/gui.err"
check "no per-user desktop entry when installed" test ! -e "$home/data/applications/tavro-client.desktop"

# The server from its installed path with its default options, in a
# namespace; it makes its keys in /etc/tavro.
tavro_ns_setup "tvpkg-$$"
. /etc/default/tavro-server
# shellcheck disable=SC2086 # the options are words, as systemd splits them
ip netns exec "$NS_S" /usr/bin/tavro-server $TAVRO_SERVER_OPTS --host "$TAVRO_SERVER_IP" \
  >"$tmp/server.out" 2>"$tmp/server.err" &
SERVER_PID=$!
tavro_wait_for "$tmp/server.err" "listening on" 10 || { cat "$tmp/server.err"; exit 1; }
check "server keys made 0600" test "$(stat -c %a /etc/tavro/server.key /etc/tavro/client.key | sort -u)" = 600
sed -n '/^TOML:/,${/^TOML:/d;p}' "$tmp/server.out" >"$tmp/cred.toml"
sed -n '/^JSON:/{n;p;q}' "$tmp/server.out" >"$tmp/cred.json"
imported=$(/usr/bin/tavro-client import "$tmp/cred.json" 2>&1 || true)
check "client import ($imported)" grep -q "^OK: server=$TAVRO_SERVER_IP" <<<"$imported"

ip netns exec "$NS_C" env TAVRO_STATE_DIR="$tmp/state" /usr/bin/tavro-client up --config "$tmp/cred.toml" >"$tmp/client.out" 2>"$tmp/client.err" &
CLIENT_PID=$!
if tavro_wait_for "$tmp/client.out" "connected; Ctrl+C" 30; then
  ok "installed client connected"
  check "ping through the tunnel" ping_behind
else
  bad "installed client connected"
  cat "$tmp/client.err"
fi
kill -INT "$CLIENT_PID" 2>/dev/null || true
wait "$CLIENT_PID" 2>/dev/null || true
CLIENT_PID=""
tavro_stop_pid "$SERVER_PID"
SERVER_PID=""

# Removing keeps the server's keys and options; purging removes them and
# everything else the packages put there.
apt-get remove -y -q tavro-server >/dev/null
check "remove keeps /etc/tavro and the options" test -f /etc/tavro/server.key -a -f /etc/default/tavro-server
apt-get purge -y -q tavro-client tavro-server >/dev/null
installed=0
left=()
while read -r f; do
  [ -d "$f" ] && continue  # shared folders such as /usr/bin stay
  [ -e "$f" ] && left+=("$f")
done <"$tmp/files"
for f in /etc/tavro /etc/default/tavro-server /usr/lib/tavro-client /usr/share/doc/tavro-client /usr/share/doc/tavro-server; do
  [ -e "$f" ] && left+=("$f")
done
check "purge leaves nothing behind${left[*]:+: ${left[*]}}" test "${#left[@]}" -eq 0
exit "$fail"
