#!/usr/bin/env bash
# The Windows kill switch end to end under Wine, over the stand-in
# fwpuclnt.dll (see wine_lib.sh): `tavro-client.exe up --kill-switch` in the
# client namespace against the Linux tavro-server. Checks the exact filters
# once connected (the session to the server, the DNS Client to the
# resolvers the host had, the adapter by its LUID), what the stand-in's
# evaluator lets through, that Ctrl+C and taskkill leave no filter, that a
# forced end leaves them all until `down`, and that a failed connect exits
# 1 with the block in force. Wine runs in the client namespace.
#
# The stand-in wintun.dll makes no interface Wine knows, so a link named
# Tavro (one end of a veth pair inside the client namespace) stands for the
# adapter: Wine lists the namespace's links and finds its LUID by that name.
#
# Usage: wine_killswitch_e2e.sh TAVRO_CLIENT_EXE TAVRO_SERVER STANDIN_TOOLS_DIR
# Exit status 77 (skipped) without root, network namespaces, Wine or a
# display.
set -uo pipefail

CLIENT=$(realpath "$1")
SERVER=$(realpath "$2")
TOOLS=$(realpath "$3")
HERE=$(dirname "$(realpath "$0")")
. "$HERE/netns_lib.sh"

if ! tavro_can_netns || ! command -v wine >/dev/null || [ -z "${DISPLAY:-}" ] || [ ! -x "$SERVER" ]; then
  echo "SKIP: needs root, network namespaces, Wine, a display and the Linux tavro-server"
  exit 77
fi

tavro_e2e_start twk-e2e
. "$HERE/wine_lib.sh"
SERVER_PID="" CLIENT_PID=""
stop_processes() {
  [ -n "$CLIENT_PID" ] && kill -KILL "$CLIENT_PID" 2>/dev/null
  tavro_stop_pid "$SERVER_PID"
  tavro_wine_stop
}

show_client() {
  echo "--- client stdout:" >&2; cat "$T/client.out" >&2
  echo "--- client stderr:" >&2; cat "$T/client.err" >&2
}

tavro_ns_setup "twk-$$"
ip -n "$NS_C" link add Tavro type veth peer name tavro-peer
ip -n "$NS_C" link set tavro-peer up
ip -n "$NS_C" link set Tavro up
# The host's resolvers as the block must name them; nothing answers there
# (the server is given by its address).
printf 'nameserver 10.250.1.53\nnameserver fd00:53::1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NS_C/resolv.conf"
tavro_wine_start "$TOOLS"
export TAVRO_WINTUN_STANDIN_ECHO=1
tavro_start_server "$T" "$SERVER" || exit 1

start_client() {
  : >"$T/client.out"
  : >"$T/client.err"
  ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" --kill-switch \
    >"$T/client.out" 2>"$T/client.err" </dev/null &
  CLIENT_PID=$!
}
wait_client() {
  tavro_wait_exit "$CLIENT_PID" "$1"
  CLIENT_PID=""
}
connected() {  # waits for up to connect, or to end without
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF "connected; Ctrl+C to disconnect" "$T/client.out" && return 0
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  wait_client 5
  fail "up --kill-switch did not connect under Wine"
  show_client
  return 1
}
no_filters() {
  [ -z "$(fwp_filters)" ] || { fwp_filters >&2; return 1; }
  python3 -c 'import json,sys; o = json.load(open(sys.argv[1])); sys.exit(bool(o["providers"] or o["sublayers"]))' \
    "$T/fwp-objects.json"
}

# block_filters SD: the block's filters for this namespace's server and
# resolvers, with the DNS Client's security descriptor SD.
block_filters() {
  cat <<EOF
connect_v4 permit 12: flags&1
connect_v6 permit 12: flags&1
accept_v4 permit 12: flags&1
accept_v6 permit 12: flags&1
connect_v4 permit 12: app_id=<app> remote_address=$TAVRO_SERVER_IP remote_port=443 protocol=6
connect_v4 permit 12: user_id=$1 remote_address=10.250.1.53 remote_port=53 protocol=17 protocol=6
connect_v6 permit 12: user_id=$1 remote_address=fd00:53::1 remote_port=53 protocol=17 protocol=6
connect_v4 permit 12: protocol=17 local_port=68 remote_port=67
connect_v6 permit 12: protocol=17 local_port=546 remote_port=547
accept_v4 permit 12: protocol=17 local_port=68 remote_port=67
accept_v6 permit 12: protocol=17 local_port=546 remote_port=547
connect_v6 permit 12: protocol=58 local_port=133 local_port=134 local_port=135 local_port=136 local_port=137
accept_v6 permit 12: protocol=58 local_port=133 local_port=134 local_port=135 local_port=136 local_port=137
connect_v4 block 1 flags=8:
connect_v6 block 1 flags=8:
accept_v4 block 1 flags=8:
accept_v6 block 1 flags=8:
EOF
}
adapter_filters() {
  local layer
  for layer in connect_v4 connect_v6 accept_v4 accept_v6; do
    echo "$layer permit 12: local_interface=$1"
  done
}

echo "== up --kill-switch: the filters, what passes, Ctrl+C"
start_client
if connected; then
  fwp_filters >"$T/connected.filters"
  # The adapter's LUID and the DNS Client's descriptor come from the
  # system; all four adapter filters and both DNS filters must name the same.
  luid=$(sed -n 's/^connect_v4 permit 12: local_interface=\([0-9]*\)$/\1/p' "$T/connected.filters")
  sd=$(sed -n 's/^connect_v4 permit 12: user_id=\(O:[^ ]*\) remote_address=.*/\1/p' "$T/connected.filters")
  check "the adapter's LUID is read" [ -n "$luid" ]
  check "the DNS Client's descriptor names a service SID" bash -c "[[ '$sd' == 'O:SYG:SYD:(A;;CC;;;S-1-5-80-'* ]]"
  check "the exact filters once connected" same "$T/connected.filters" < <(block_filters "$sd"; adapter_filters "$luid")
  check "every engine session is opened without the dynamic flag" python3 - "$T/fwp-calls.jsonl" <<'PY'
import json, sys
opens = [c for c in map(json.loads, open(sys.argv[1])) if c["call"] == "FwpmEngineOpen0"]
sys.exit(not opens or any(c["session_flags"] != 0 for c in opens))
PY
  app=$(win "$CLIENT")
  dnscache=$(sed -n 's/.*(A;;CC;;;\(S-1-5-80-[-0-9]*\)).*/\1/p' <<<"$sd")
  packet() {  # packet LAYER PROTOCOL REMOTE PORT [MORE_JSON]
    printf '{"layer":"%s","protocol":%s,"remote":"%s","remote_port":%s,"local_port":50000%s}' "$@"
  }
  while IFS='|' read -r want name json; do
    got=$(fwp_decide "$json" | cut -d' ' -f1)
    check "$name: $want" [ "$got" = "$want" ]
  done <<EOF
permit|our session|$(packet connect_v4 6 "$TAVRO_SERVER_IP" 443 ",\"app\":\"${app//\\/\\\\}\"")
block|our program, another port|$(packet connect_v4 6 "$TAVRO_SERVER_IP" 444 ",\"app\":\"${app//\\/\\\\}\"")
block|another program to the server|$(packet connect_v4 6 "$TAVRO_SERVER_IP" 443 ',"app":"C:\\\\windows\\\\notepad.exe"')
block|outside|$(packet connect_v4 6 198.51.100.1 80)
block|outside over IPv6|$(packet connect_v6 6 2001:db8::1 443)
block|in from outside|$(packet accept_v4 6 198.51.100.1 3389)
block|the router, same network|$(packet connect_v4 17 10.250.1.1 53)
permit|outside on the adapter|$(packet connect_v4 6 198.51.100.1 80 ",\"interface\":$luid")
permit|IPv6 on the adapter|$(packet connect_v6 17 2001:db8::1 53 ",\"interface\":$luid")
permit|in on the adapter|$(packet accept_v4 6 10.77.0.1 22 ",\"interface\":$luid")
permit|the DNS Client to a resolver|$(packet connect_v4 17 10.250.1.53 53 ",\"sids\":[\"S-1-5-20\",\"$dnscache\"]")
permit|the DNS Client to the IPv6 resolver|$(packet connect_v6 6 fd00:53::1 53 ",\"sids\":[\"S-1-5-20\",\"$dnscache\"]")
block|the DNS Client elsewhere|$(packet connect_v4 17 198.51.100.53 53 ",\"sids\":[\"S-1-5-20\",\"$dnscache\"]")
block|our program to a resolver|$(packet connect_v4 17 10.250.1.53 53 ",\"app\":\"${app//\\/\\\\}\"")
permit|loopback|$(packet connect_v4 6 127.0.0.1 8080 ',"loopback":true')
EOF
  addr=$(sed -n 's/.*tavro-client: connected to .* as \(10\.77\.0\.[0-9]*\)\/24 via Tavro.*/\1/p' "$T/client.err")
  check "the tunnel carries traffic through the block" ip netns exec "$NS_S" ping -c2 -i0.2 -W3 -q "${addr:-none}"
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "up exits 0 after Ctrl+C (status $RC)" [ "$RC" = 0 ]
  [ "$RC" = 0 ] || show_client
  check "no filter, sublayer or provider after Ctrl+C" no_filters
fi

echo "== taskkill (without /f) lifts the block as Ctrl+C does"
start_client
if connected; then
  in_client wine taskkill /im tavro-client.exe >"$T/taskkill.out" 2>&1
  wait_client 30
  check "up exits 0 after taskkill (status $RC)" [ "$RC" = 0 ]
  [ "$RC" = 0 ] || { cat "$T/taskkill.out" >&2; show_client; }
  check "no filter after taskkill" no_filters
fi

echo "== taskkill /f leaves the block; down lifts it"
start_client
if connected; then
  fwp_filters >"$T/before-kill.filters"
  in_client wine taskkill /f /im tavro-client.exe >"$T/taskkill.out" 2>&1
  wait_client 30
  check "the filters outlive the forced end" same "$T/before-kill.filters" < <(fwp_filters)
  got=$(fwp_decide '{"layer":"connect_v4","protocol":6,"remote":"198.51.100.1","remote_port":80}' | cut -d' ' -f1)
  check "outside stays blocked" [ "$got" = block ]
  rc=0
  in_client wine "$CLIENT" status >"$T/status.out" 2>&1 || rc=$?
  check "status says blocked" grep -q "^blocked: the kill switch keeps traffic from leaving" "$T/status.out"
  rc=0
  in_client wine "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
  check "down exits 0 (status $rc)" [ "$rc" = 0 ]
  check "down says it lifted the block" grep -q "^lifted the kill switch's block" "$T/down.out"
  check "no filter after down" no_filters
  [ "$rc" = 0 ] || { cat "$T/down.out" "$T/down.err" >&2; }
fi

echo "== a failed connect keeps the block; a failed block keeps it too; down lifts it"
tavro_stop_pid "$SERVER_PID"
SERVER_PID=""
rc=0
timeout 120 ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" --kill-switch \
  >"$T/client.out" 2>"$T/client.err" </dev/null || rc=$?
check "the failed up exits 1 (status $rc)" [ "$rc" = 1 ]
check "its last line names down" bash -c \
  "tr -d '\r' <'$T/client.err' | tail -n1 | grep -qxF 'traffic stays blocked by the kill switch; \`tavro-client down\` lifts the block'"
check "the block is in force, without the adapter" same <(fwp_filters) < <(block_filters "$sd")
# The next connect's block fails at its 5th filter: its transaction leaves
# the block in force as it was.
cp "$T/fwp-objects.json" "$T/objects-before.json"
rc=0
TAVRO_FWP_STANDIN_FAIL=add:5 timeout 120 ip netns exec "$NS_C" wine "$CLIENT" up --config "$(win "$T/cred.toml")" \
  --kill-switch >"$T/client.out" 2>"$T/client.err" </dev/null || rc=$?
check "up whose block fails exits 1 (status $rc)" [ "$rc" = 1 ]
check "it names the filter that failed" grep -q "firewall block: FwpmFilterAdd0 (session to the server, connect v4)" "$T/client.err"
check "the earlier block is as it was" cmp -s "$T/objects-before.json" "$T/fwp-objects.json"
rc=0
in_client wine "$CLIENT" down >"$T/down.out" 2>"$T/down.err" || rc=$?
check "down exits 0 (status $rc)" [ "$rc" = 0 ]
check "no filter after down" no_filters

[ "$FAILS" = 0 ] || exit 1
echo "PASS"
