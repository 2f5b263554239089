#!/usr/bin/env bash
# Sets up, builds and runs the system's main job, the way a new user would
# with the product's own programs and commands:
#   1. the command-line program: one command, a mistyped one, a command
#      file;
#   2. a facility of three nodes (a front end, a router and a back end; as
#      root each node in its own network namespace, else all three roles on
#      one node): each node is started with `zeb START ZEB`, the back end's
#      journal is created with CREATE JOURNAL, the facility is defined on
#      every node with CREATE FACILITY, the test server serves a key range
#      on the back end and the test client commits transactions through the
#      router; the nodes are stopped with `zeb STOP ZEB` and their command
#      servers and port daemons with `zeb DISCONNECT SERVER /DAEMON`; the
#      back end's operator log (set with SET LOG) shows what it did.
#   ZEB_NET_PORT   the nodes' well-known port (default 46000)
#   ZEB_RUN_TXS    transactions the client commits (default 10)
#   ZEB_RUN_ONE_NODE=1  one node in all three roles, also as root
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh release
zeb="$top/build-release/zeb"
server="$top/build-release/zeb_test_server"
client="$top/build-release/zeb_test_client"
port=${ZEB_NET_PORT:-46000}
txs=${ZEB_RUN_TXS:-10}

echo
echo "=== the command language: one command, a mistyped one, a command file"
# Standard input is not the terminal here: HELP shows its topic and ends
# instead of asking for the next one.
"$zeb" HELP EXIT </dev/null
"$zeb" SETX </dev/null && { echo "a mistyped verb was taken" >&2; exit 1; }
cmdfile=$(mktemp /tmp/zebcmd.XXXXXX.com)
cat >"$cmdfile" <<'COM'
! a command file: a key defined (its text goes on a continuation line),
! then shown
DEFINE/KEY PF4 "SHOW NODE" -
   /TERMINATE
SHOW KEY PF4
EXIT
COM
"$zeb" @"$cmdfile" </dev/null
rm -f "$cmdfile"

# ---- the nodes -------------------------------------------------------------

names=(zebfe zebtr zebbe)
roots=()
nss=()
server_pid=
prefix="zebrun$$"
use_ns=0
if [ "${ZEB_RUN_ONE_NODE:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns add "${prefix}probe" 2>/dev/null; then
  ip netns del "${prefix}probe"
  use_ns=1
fi

# Runs a program on node i: inside its namespace when there is one, always
# with the node's root directory and port.
on_node() {
  local i=$1
  shift
  if [ "$use_ns" = 1 ]; then
    ip netns exec "${nss[$i]}" env ZEB_DIRECTORY="${roots[$i]}" ZEB_NET_PORT="$port" "$@"
  else
    ZEB_DIRECTORY="${roots[$i]}" ZEB_NET_PORT="$port" "$@"
  fi
}

cleanup() {
  set +e
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  for i in "${!roots[@]}"; do
    # A node the job did not stop (it failed half-way) is stopped here.
    on_node "$i" "$zeb" STOP ZEB >/dev/null 2>&1 </dev/null
    on_node "$i" "$zeb" DISCONNECT SERVER /DAEMON >/dev/null 2>&1 </dev/null
  done
  if [ "$use_ns" = 1 ]; then
    for ns in "${nss[@]}" "${prefix}s"; do
      ip netns del "$ns" 2>/dev/null
      rm -rf "/etc/netns/$ns"
    done
  fi
  for r in "${roots[@]}"; do rm -rf "$r"; done
}
trap cleanup EXIT

if [ "$use_ns" = 1 ]; then
  # Three namespaces joined by a bridge in a fourth; each has its own
  # address and a hosts file that names every node (its own line also
  # carries this machine's host name, so that the node knows itself).
  nodes=3
  sw="${prefix}s"
  ip netns add "$sw"
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  for i in 0 1 2; do
    ns="${prefix}n$i"
    nss+=("$ns")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link add eth0 type veth peer name "p$i" netns "$sw"
    ip -n "$sw" link set "p$i" master br0
    ip -n "$sw" link set "p$i" up
    ip -n "$ns" addr add "10.214.0.$((i + 1))/24" dev eth0
    ip -n "$ns" link set eth0 up
    # Outgoing connections take ports above the nodes' listeners.
    ip netns exec "$ns" sh -c 'echo "50000 60999" > /proc/sys/net/ipv4/ip_local_port_range'
  done
  host=$(hostname)
  for i in 0 1 2; do
    mkdir -p "/etc/netns/${nss[$i]}"
    {
      echo "127.0.0.1 localhost"
      for j in 0 1 2; do
        if [ "$j" = "$i" ]; then
          echo "10.214.0.$((j + 1)) ${names[$j]} $host"
        else
          echo "10.214.0.$((j + 1)) ${names[$j]}"
        fi
      done
    } >"/etc/netns/${nss[$i]}/hosts"
  done
else
  nodes=1
fi
for ((i = 0; i < nodes; i++)); do
  roots+=("$(mktemp -d /tmp/zebnode.XXXXXX)")
done
# The front end is node 0 and the back end the last (the router, when it
# is a node of its own, is the one between).
fe=0
be=$((nodes - 1))

echo
if [ "$nodes" = 3 ]; then
  echo "=== three nodes, each in its own network namespace: ${names[*]}"
else
  echo "=== one node (not root: no network namespaces) in all three roles"
fi
for ((i = 0; i < nodes; i++)); do
  # The operator log goes to a file of the node's log directory; the first
  # command starts the user's command server on the node.
  echo "\$ zeb SET LOG /FILES=operator    (node $((i + 1)), root ${roots[$i]})"
  on_node "$i" "$zeb" SET LOG /FILES=operator </dev/null
  echo "\$ zeb START ZEB"
  on_node "$i" "$zeb" START ZEB </dev/null
done

echo
echo "=== the back end's journal"
echo "\$ zeb CREATE JOURNAL DISK0 /BLOCKS=2000"
on_node "$be" "$zeb" CREATE JOURNAL DISK0 /BLOCKS=2000 </dev/null
on_node "$be" "$zeb" SHOW JOURNAL </dev/null

echo
echo "=== the facility DEMO, defined on every node"
if [ "$nodes" = 3 ]; then
  def="CREATE FACILITY DEMO /FRONTEND=${names[0]} /ROUTER=${names[1]} /BACKEND=${names[2]}"
else
  def="CREATE FACILITY DEMO /ALL_ROLES=."
fi
# The router first, then the back end and the front end: each of those
# calls the router when its facility starts, and a router that does not
# know the facility yet turns it away; the front end would then search
# again only after its 20-second retry.
order=(0)
[ "$nodes" = 3 ] && order=(1 2 0)
for i in "${order[@]}"; do
  echo "\$ zeb $def    (node $((i + 1)))"
  # shellcheck disable=SC2086
  on_node "$i" "$zeb" $def </dev/null
done

echo
echo "=== a server for the keys 100-199 on the back end"
srvout="${roots[$be]}/server.out"
on_node "$be" "$server" --facility DEMO --partition PRT1 --seg u:4:0 --low 100 --high 199 \
    --threads 1 --timeout -1 >"$srvout" 2>&1 &
server_pid=$!
opened=0
for _ in $(seq 1 180); do
  if grep -q "^ZTS msg .*type=opened" "$srvout"; then opened=1; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 1
done
sed -n '1,5p' "$srvout" | sed 's/^/  /'
if [ "$opened" != 1 ]; then
  echo "run.sh: the server's channel did not open" >&2
  exit 1
fi

echo
echo "=== the client commits $txs transactions through the router"
cliout=$(on_node "$fe" "$client" --facility DEMO --size 100 --count "$txs" --key 150 --timeout 120000 2>&1 </dev/null) || true
printf '%s\n' "$cliout" | grep -E "^ZTC (open|summary)" | sed 's/^/  /'
if ! printf '%s\n' "$cliout" | grep -qE "^ZTC summary .* accepted=$txs rejected=0 errors=0"; then
  printf '%s\n' "$cliout" | tail -20 >&2
  echo "run.sh: the transactions did not commit" >&2
  exit 1
fi
echo "  the server saw $(grep -c "type=accepted" "$srvout" || true) transactions accepted"

echo
echo "=== what the nodes show"
for ((i = 0; i < nodes; i++)); do
  for cmd in "SHOW FACILITY" "SHOW QUORUM"; do
    echo "\$ zeb $cmd    (node $((i + 1)))"
    on_node "$i" timeout 60 "$zeb" $cmd </dev/null || echo "run.sh: $cmd failed on node $((i + 1))" >&2
  done
done
echo "\$ zeb SHOW PARTITION    (node $nodes)"
on_node "$((nodes - 1))" timeout 60 "$zeb" SHOW PARTITION </dev/null || echo "run.sh: SHOW PARTITION failed" >&2

echo
echo "=== the nodes stop"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
for ((i = 0; i < nodes; i++)); do
  echo "\$ zeb STOP ZEB    (node $((i + 1)))"
  on_node "$i" "$zeb" STOP ZEB </dev/null
  on_node "$i" "$zeb" DISCONNECT SERVER /DAEMON </dev/null
done
echo
echo "=== the back end's operator log: the commands it ran and what its node did"
sed -n '1,200p' "${roots[$be]}/log/operator.log" | grep -E "%ZEB-" | grep -v LOGFILENT | sed 's/^/  /' | head -40
echo
echo "=== done"
