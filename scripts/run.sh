#!/usr/bin/env bash
# Sets up, builds and runs the system's main job as far as it stands: the
# command-line program runs one command, refuses a mistyped one and runs a
# command file (a key defined and shown, help on a verb), then a node
# (a fresh root directory) starts its port daemon, which answers a port
# look-up and serves its entry page, and stops again; then the ACPs of five
# nodes form a facility and see one of them go; then a back end dies and a
# standby back end serves its journal until it returns; then an application
# declares a server channel on a back end, whose partition is journalled
# and found again after a restart; then a router elects the back ends of a
# key range and one takes over when the other dies; then C applications
# open and close channels through the shared library; then a back end
# commits a transaction that a scripted router sends it; last, a client on a
# front end commits a transaction through a router with a server on a back
# end.
#   ZEB_NET_PORT   the node's well-known port (default 46000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh release
zeb="$top/build-release/zeb"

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

root=$(mktemp -d /tmp/zebnode.XXXXXX)
export ZEB_DIRECTORY="$root"
port=${ZEB_NET_PORT:-46000}
export ZEB_NET_PORT=$port
zebd_pid=
cleanup() {
  # The daemon ends on the signal; its exit status is not the job's.
  if [ -n "$zebd_pid" ]; then
    kill "$zebd_pid" 2>/dev/null || true
    wait "$zebd_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

echo
echo "=== a node in $root: its port daemon on port $port"
"$zeb" zebd &
zebd_pid=$!
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# A port look-up: a 4-byte big-endian length, then "group object"; the
# answer is a 4-byte length (2) and the listener's port (0: none here).
echo "port look-up of an object that no process has published:"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\x00\x00\x00\x0czeb nosuchobj' >&3
od -An -tx1 <&3 | sed 's/^/  answer:/'
exec 3>&-

echo "entry page:"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.0\r\n\r\n' >&3
head -c 600 <&3 | sed 's/^/  /'
exec 3>&-

# The node network: five nodes, each in its own network namespace with its
# own root, port daemon and ACP, form one facility: a front end, two
# routers and two back ends negotiate their role pairs, the routers and back
# ends become quorate, the front end finds a router; then that router's ACP
# is killed and the front end moves to the other.  Until the command
# language can start an ACP and define a facility, the end-to-end tests'
# ACP driver does both.
echo
echo "=== a facility of five ACPs forms and becomes quorate; the front end's router dies"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=FacE2eTest.FrontEndMovesToTheOtherRouterWhenItsRouterDies 2>&1 |
  grep -E "^---- node .* operator log|E2E-RESULT (ready|quorum=|event=ncf_ev_(facility_up|facility_init|fe_zeb_gain|fe_zeb_loss|link_loss))|^\[ +(OK|FAILED) +\]" |
  sed -e 's/^---- node \([a-z]*\) .*/node \1 (its ACP reports):/' -e 's/E2E-RESULT /  /'

# The journal access manager: a router and two back ends that share one
# journal directory (standby without cluster software).  Each back end
# opens its own journal under its owner lock; the back end zebb is killed,
# the router's dead back-end scan asks zebc, which opens zebb's journal
# under the standby lock and serves it; zebb comes back and takes its
# journal back.  The driver's journal user stands in for the transaction
# engine: it opens and closes the journal when told to and writes records.
echo
echo "=== a back end dies: the standby takes its journal over, then gives it back"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=JamE2eTest.StandbyTakesOverAKilledOwnersJournalAndGivesItBack 2>&1 |
  grep -E "^---- node .* operator log|E2E-RESULT (jam=15 (OPEN_JNL|CLOSE_JNL)|up=)|^\[ +(OK|FAILED) +\]" |
  sed -e 's/^---- node \([a-z]*\) .*/node \1 (its ACP reports):/' -e 's/E2E-RESULT /  /' \
      -e 's/^  up=\([^ ]*\) \([^ ]*\) \([^ ]*\) \([0-9]*\)$/  journal of \1 in \2 served by \3 (hops \4)/' \
      -e 's/^  jam=15 \([A-Z_]*\) \([^ ]*\) \([^ ]*\) .*/  its journal user is told \1 for the journal of \2 in \3/'
# Partitions: a back end with its journal on real files; an application
# process opens a server channel with a key range, whose partition is
# created and journalled, then opens a channel that only creates a
# partition and one that deletes it again; the ACP restarts and the same
# partition comes back from the journal with the same key-range id.
# Without a router the partition waits for quorum.  The application is the
# tests' stand-in speaking the local message protocol.
echo
echo "=== an application declares a server channel: its partition is journalled and found again after a restart"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=RscDeclTest.PartitionJournalledAndFoundAgainAfterRestart 2>&1 |
  grep -E "^%ZEB-.-(JOUSEACOM|PRTCREATED|PRTSTATRA|PRTDELETED|PRTEND),|^(sent open|opened|closed) |E2E-RESULT pjr=|^\[ +(OK|FAILED) +\]" |
  sed -e 's/^/  /' -e 's/E2E-RESULT pjr=\([^ ]*\) /the journal holds its partition record (entry \1) /' \
      -e 's/sts=0x006a007a/(partition created)/' -e 's/sts=0x0068003a/(partition deleted)/'
# The router's side: a front end, a router and two back ends, each in its
# own namespace.  Both back ends declare a server for one key range in
# shadow mode; the router elects a primary and a shadow and drives them
# through recovery (each engine recovers on its own: locally from its
# journal, the shadow also by copying the primary's transactions), tells
# the front end the key layout so that a client
# channel opens, and raises the key-range gain event once.  Then the
# primary's ACP is killed and the shadow becomes the primary.
echo
echo "=== a router elects a primary and a shadow back end; the primary dies and the shadow takes over"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=ElectE2eTest.ShadowPairElectedAndShadowTakesOverFromKilledPrimary 2>&1 |
  grep -E "^---- node .* operator log|^%ZEB-.-PRTSTATRA,|^opened |E2E-RESULT brm=|^\[ +(OK|FAILED) +\]" |
  sed -e 's/^---- node \([a-z0-9]*\) .*/node \1:/' -e 's/^/  /' \
      -e 's/E2E-RESULT brm=102 1/the key-range gain event is raised (once)/'
# The application library: the test applications, written in C against
# the public header and linked against the shared library only, on a
# facility of a front end, a router and a back end: the server's channel is
# opened once its key range is elected, the client opens three channels,
# both close them again.
echo
echo "=== C applications open and close client and server channels through the shared library"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=ApiFacilityE2eTest.ServerAndClientChannelsOpenedAndClosed 2>&1 |
  grep -E "^ZT[CS] (open|msg|close|summary)|^\[ +(OK|FAILED) +\]" | sed -e 's/^/  /'
# The back end: until the router exists, a scripted router on a second
# node sends a transaction's message and vote request over a real link; the
# back end journals the message, gives it to a test server, passes its
# reply back, asks it to vote, flushes the vote to its journal, commits on
# its own (one key range holds the whole transaction) and, told to forget,
# ignores the same message sent again.
echo
echo "=== a back end takes a transaction from a scripted router, votes once the vote is on disk, commits and forgets"
ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=CrmBeE2eTest.CommitsEndToEndAndIgnoresARepeatedEnq 2>&1 |
  grep -E "^ZTS msg|E2E-RESULT (sent|crm)=|^\[ +(OK|FAILED) +\]" | sed -e 's/E2E-RESULT //' -e 's/^/  /' | head -40
# The whole road: three nodes in three namespaces (front end, router, back
# end with its journal on a file).  The test client starts a transaction on
# the front end, its message reaches the test server on the back end with
# the start flag, the reply comes back, the client accepts; the back end
# flushes its vote, the router commits, both applications get the accepted
# message, and every role forgets the transaction.
echo
echo "=== a client commits a transaction through a router with a server on a back end"
e2e_out=$(ZEB_E2E_SHOW=1 "$top/build-release/tests/test_e2e" \
    --gtest_filter=CrmE2eTest.FirstTransactionCommitsAndEveryRoleForgetsIt 2>&1) || true
printf '%s\n' "$e2e_out" |
  grep -E "^ZT[CS] (call|msg|summary)|E2E-RESULT blocks=|^---- node .* operator log|^\[ +(OK|FAILED) +\]" |
  sed -e 's/^---- node \([a-z]*\) .*/node \1:/' -e 's/E2E-RESULT blocks=/transaction blocks now: /' -e 's/^/  /'
# This step is the job's point: it fails the job when the commit did not happen.
if ! printf '%s\n' "$e2e_out" | grep -q '^\[ *OK \] CrmE2eTest.FirstTransaction'; then
  echo "run.sh: the transaction did not commit end to end" >&2
  exit 1
fi
echo
echo "=== done"
