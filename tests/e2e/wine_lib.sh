# Shared by the end-to-end tests of the Windows program under Wine. Source
# it after netns_lib.sh and after setting T (the test's own folder); it
# defines functions and exports the Wine settings only.
#
# Wine creates sockets in its server process, so each test runs a Wine
# server of its own inside the client namespace (tavro_wine_start), with a
# Wine prefix of its own in $T: no packet of the program leaves by the
# host's network.

export WINEPREFIX="$T/prefix" WINEDEBUG=-all
# No Mono or Gecko prompts, no menu entries; our netsh.exe, not Wine's own.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;netsh.exe=n"

same() {  # same FILE: standard input and FILE hold the same lines
  diff -u - "$1" >&2
}

# in_client COMMAND...: runs a command in the client namespace.
in_client() { ip netns exec "$NS_C" "$@" </dev/null; }
# win PATH: the Windows name of a Unix path (the whole tree is drive Z:).
win() { printf 'Z:%s' "$1" | tr / '\\'; }

# tavro_wine_start TOOLS_DIR: makes the prefix with its server in the
# client namespace and puts the stand-in route.exe, netsh.exe and
# fwpuclnt.dll from TOOLS_DIR in its system folder (Wine loads a real
# library found there instead of its own). The tools log to $T/tools.log;
# the filtering engine keeps its objects in $T/fwp-objects.json and logs
# its calls to $T/fwp-calls.jsonl.
tavro_wine_start() {
  in_client wineserver -p >/dev/null 2>&1
  in_client wineboot -i >/dev/null 2>&1
  in_client wine cmd /c exit >/dev/null 2>&1
  cp "$1/route.exe" "$1/netsh.exe" "$1/fwpuclnt.dll" "$WINEPREFIX/drive_c/windows/system32/"
  export TAVRO_STANDIN_TOOL_LOG TAVRO_STATE_DIR TAVRO_FWP_STANDIN_STATE TAVRO_FWP_STANDIN_LOG
  TAVRO_STANDIN_TOOL_LOG=$(win "$T/tools.log")
  TAVRO_STATE_DIR=$(win "$T/state")
  TAVRO_FWP_STANDIN_STATE=$(win "$T/fwp-objects.json")
  TAVRO_FWP_STANDIN_LOG=$(win "$T/fwp-calls.jsonl")
}

# tavro_wait_exit PID SECONDS: waits for a program of ours to end and sets
# RC to its exit status ("timeout" when it had to be killed, after its
# threads' stacks were printed).
tavro_wait_exit() {
  local pid=$1 i status=0
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    tavro_wine_backtrace tavro-client.exe
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    RC=timeout
    return
  fi
  wait "$pid" 2>/dev/null || status=$?
  RC=$status
}

# tavro_wine_backtrace IMAGE: prints every thread's stack of the running
# program IMAGE (such as tavro-client.exe), for a test that found it hung.
tavro_wine_backtrace() {
  local wpid
  wpid=$(in_client winedbg --command "info proc" 2>/dev/null | grep -i -m1 "'$1'" | awk '{print $1}')
  [ -n "$wpid" ] || return 0
  echo "--- threads of $1 (Wine pid $wpid):" >&2
  printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" | ip netns exec "$NS_C" winedbg 2>&1 |
    awk -v image="$1" '/^Backtracing for thread/ { show = index($0, image) > 0 } show' | head -400 >&2
}

# tavro_wine_stop ends the test's Wine server and every program of it.
tavro_wine_stop() {
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1 </dev/null
  return 0
}

# connect_commands ADDR MASK GATEWAY IF_INDEX: what a connect runs, in
# order. Wine lists the namespace's own interfaces, so eth0's DNS settings
# (IPv4 from DHCP, IPv6 static in the stand-in netsh) are saved and
# cleared; the adapter "Tavro" is in the recorded interface list (index 27
# in English, 31 in Russian).
connect_commands() {
  cat <<EOT
route print 0.0.0.0
netsh interface ip set address name=Tavro static $1 $2
netsh interface set interface name=Tavro admin=ENABLED
netsh interface ipv4 set subinterface Tavro mtu=1280 store=active
route add $TAVRO_SERVER_IP mask 255.255.255.255 $3 metric 1
netsh interface ipv4 show interfaces
route add 0.0.0.0 mask 128.0.0.0 10.77.0.1 metric 5 if $4
route add 128.0.0.0 mask 128.0.0.0 10.77.0.1 metric 5 if $4
netsh interface ipv4 show dnsservers name=eth0
netsh interface ipv6 show dnsservers name=eth0
netsh interface ip set dns name=eth0 static none validate=no
netsh interface ipv6 set dnsservers name=eth0 source=static address=none
netsh interface ip set dns name=Tavro static $TAVRO_TUN_DNS validate=no
netsh interface ipv4 set interface interface=Tavro metric=1
netsh interface ipv6 add route ::/1 interface=Tavro store=active
netsh interface ipv6 add route 8000::/1 interface=Tavro store=active
EOT
}
# restore_commands: what a restore runs, in order, whether after Ctrl+C,
# at a quit of the desktop application or replayed by `down`. Wine lists
# the namespace's own interfaces, so eth0's DNS settings are put back: its
# static IPv6 servers as they were.
restore_commands() {
  cat <<EOT
netsh interface ipv6 delete route ::/1 interface=Tavro
netsh interface ipv6 delete route 8000::/1 interface=Tavro
netsh interface ip set dns name=eth0 dhcp validate=no
netsh interface ipv6 set dnsservers name=eth0 source=static address=2001:4860:4860::8888 validate=no
netsh interface ipv6 add dnsservers name=eth0 address=2001:4860:4860::8844 index=2 validate=no
route delete 0.0.0.0 mask 128.0.0.0 10.77.0.1
route delete 128.0.0.0 mask 128.0.0.0 10.77.0.1
route delete $TAVRO_SERVER_IP
EOT
}

# fwp_filters: the filters in the stand-in filtering engine's objects file,
# one line each in the order they were added: layer, action, weight,
# nonzero flags, then the conditions ("&" for all flags set), our
# program's app id as <app>. Nothing when there are none.
fwp_filters() {
  [ -s "$T/fwp-objects.json" ] || return 0
  python3 - "$T/fwp-objects.json" <<'PY'
import json, sys
for f in json.load(open(sys.argv[1]))["filters"]:
    line = f"{f['layer']} {f['action']} {json.dumps(f['weight'])}"
    if f["flags"]:
        line += f" flags={f['flags']}"
    line += ":"
    for c in f["conditions"]:
        value = c["value"] if isinstance(c["value"], str) else json.dumps(c["value"])
        if c["field"] == "app_id" and value.endswith("\\tavro-client.exe"):
            value = "<app>"
        line += f" {c['field']}{'=' if c['match'] == 'equal' else '&'}{value}"
    print(line)
PY
}

# fwp_decide PACKET_JSON: would the packet pass the stand-in's filters?
# Prints "permit" or "block" (and the deciding filter); status 0 permit,
# 1 block. Needs fwp_decide.exe of the stand-in tools in $TOOLS.
fwp_decide() {
  in_client wine "$TOOLS/fwp_decide.exe" "$1" 2>/dev/null | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
