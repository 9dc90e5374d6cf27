# Shared by the end-to-end test, scripts/demo.sh and scripts/bench-tunnel.sh:
# three network namespaces, a client, a router and a server, joined by veth
# pairs:
#
#   client  eth0 10.250.1.2/24 --- c0 10.250.1.1/24  router
#           default via 10.250.1.1
#   server  eth0 10.250.2.2/24 --- s0 10.250.2.1/24  (forwards)
#           default via 10.250.2.1
#           lo 10.251.0.1/32: reachable only from the server's side;
#           the router has no route to it, so the client gets there through
#           the tunnel or not at all.
#
# The client namespace gets a resolver file of its own through
# /etc/netns/<ns>/resolv.conf, which `ip netns exec` mounts over
# /etc/resolv.conf. Source this file; it defines functions and variables
# only. Needs root.

TAVRO_SERVER_IP=10.250.2.2
TAVRO_BEHIND_IP=10.251.0.1
TAVRO_TUN_POOL=10.77.0.0/24
TAVRO_TUN_DNS=10.251.0.53

# tavro_can_netns reports whether this process may create namespaces.
tavro_can_netns() {
  [ "$(id -u)" = 0 ] || return 1
  command -v ip >/dev/null || return 1
  [ -c /dev/net/tun ] || return 1
  local probe="tavro-probe-$$"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe"
}

# tavro_require_netns ends the script as skipped (77) when it cannot make
# namespaces.
tavro_require_netns() {
  if ! tavro_can_netns; then
    echo "SKIP: needs root, /dev/net/tun and network namespaces"
    exit 77
  fi
}

# tavro_e2e_start NAME: makes the script's scratch folder $T
# (/tmp/NAME.XXXXXX) and cleans up on every exit: the script's own
# stop_processes (ending what it started), then the namespaces and $T.
# Ctrl+C or TERM ends the script with status 130.
tavro_e2e_start() {
  T=$(mktemp -d "/tmp/$1.XXXXXX")
  trap tavro_e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}
tavro_e2e_cleanup() {
  if declare -F stop_processes >/dev/null; then stop_processes; fi
  tavro_ns_teardown
  rm -rf "$T"
}

# tavro_ns_setup PREFIX: creates PREFIX-c, PREFIX-r and PREFIX-s and sets
# NS_C, NS_R, NS_S.
tavro_ns_setup() {
  local p=$1
  NS_C="$p-c" NS_R="$p-r" NS_S="$p-s"
  local ns
  for ns in "$NS_C" "$NS_R" "$NS_S"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$NS_C" link add eth0 type veth peer name c0 netns "$NS_R"
  ip -n "$NS_S" link add eth0 type veth peer name s0 netns "$NS_R"
  ip -n "$NS_C" addr add 10.250.1.2/24 dev eth0
  ip -n "$NS_R" addr add 10.250.1.1/24 dev c0
  ip -n "$NS_R" addr add 10.250.2.1/24 dev s0
  ip -n "$NS_S" addr add "$TAVRO_SERVER_IP/24" dev eth0
  ip -n "$NS_C" link set eth0 up
  ip -n "$NS_R" link set c0 up
  ip -n "$NS_R" link set s0 up
  ip -n "$NS_S" link set eth0 up
  ip -n "$NS_C" route add default via 10.250.1.1
  ip -n "$NS_S" route add default via 10.250.2.1
  ip netns exec "$NS_R" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$NS_S" addr add "$TAVRO_BEHIND_IP/32" dev lo
  mkdir -p "/etc/netns/$NS_C"
  # No name server answers here; resolving fails at once instead of waiting.
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NS_C/resolv.conf"
}

# tavro_ns_teardown removes what tavro_ns_setup made (the namespaces take
# their interfaces with them).
tavro_ns_teardown() {
  local ns
  for ns in "${NS_C:-}" "${NS_R:-}" "${NS_S:-}"; do
    [ -n "$ns" ] || continue
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

# tavro_host_snapshot prints what the client must leave as it found it: the
# client namespace's routes, its interfaces, its routing rules, its
# nftables ruleset and its resolver file.
tavro_host_snapshot() {
  echo "# routes"
  ip -n "$NS_C" -4 route show table main
  echo "# IPv6 routes"
  ip -n "$NS_C" -6 route show table main
  echo "# links"
  ip -n "$NS_C" -o link show | awk -F': ' '{print $2}' | sed 's/@.*//'
  echo "# rules"
  ip -n "$NS_C" -4 rule
  echo "# nftables"
  if [ -x /usr/sbin/nft ]; then ip netns exec "$NS_C" /usr/sbin/nft list ruleset; fi
  echo "# resolv.conf"
  cat "/etc/netns/$NS_C/resolv.conf"
}

# The tests' verdicts: check runs a command and counts a failure when it
# fails; a test ends with status 1 when FAILS is not 0.
FAILS=0
fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# host_as_before [SNAPSHOT_FILE]: the client namespace is as the snapshot
# ($T/before.snap unless given) says; the difference goes to stderr.
host_as_before() {
  tavro_host_snapshot >"$T/now.snap"
  diff -u "${1:-$T/before.snap}" "$T/now.snap" >&2
}

# tavro_wait_for FILE TEXT SECONDS: waits until FILE contains TEXT.
tavro_wait_for() {
  local file=$1 text=$2 limit=$(($3 * 20)) i
  for ((i = 0; i < limit; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# tavro_start_server DIR SERVER_BINARY [FLAGS...]: runs tavro-server in the
# server namespace with its keys in DIR (kept across restarts, so one
# credential serves them all); sets SERVER_PID and writes the credential
# as DIR/cred.json and DIR/cred.toml.
tavro_start_server() {
  local dir=$1 bin=$2
  shift 2
  # Emptied here, before the server starts: its own redirection truncates them
  # only once it runs, and a restart must not be taken as ready from the
  # previous run's "listening on".
  : >"$dir/server.out"
  : >"$dir/server.err"
  ip netns exec "$NS_S" "$bin" --listen "$TAVRO_SERVER_IP:443" --host "$TAVRO_SERVER_IP" \
    --tun tavro-srv0 --pool "$TAVRO_TUN_POOL" --dns "$TAVRO_TUN_DNS" \
    --static-key "$dir/server.key" --client-key "$dir/client.key" --name e2e "$@" \
    >"$dir/server.out" 2>"$dir/server.err" &
  SERVER_PID=$!
  if ! tavro_wait_for "$dir/server.err" "listening on" 10; then
    echo "tavro-server did not start:" >&2
    cat "$dir/server.err" >&2
    return 1
  fi
  sed -n '/^JSON:/{n;p;q}' "$dir/server.out" >"$dir/cred.json"
  sed -n '/^TOML:/,${/^TOML:/d;p}' "$dir/server.out" >"$dir/cred.toml"
}

# tavro_stop_pid PID: ends one process we started and reaps it.
tavro_stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
