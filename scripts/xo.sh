#!/usr/bin/env bash
# The long exactly-once run: the end-to-end kill test with many SIGKILLs at
# random moments under load, then the ledger check.
#   scripts/xo.sh [--shadow [--busy-return]] [--targets LIST] [KILLS [SEED]]
#     --shadow  the shadowed facility: PRT1 served by a shadow pair (xob1,
#            xobs); its primary is killed and comes back as the secondary,
#            and the check also wants both to have applied the same
#            transactions in the same order (default targets pri)
#     --busy-return  the killed primary returns under load (by default the
#            load stops while it returns and catches up)
#     LIST   what may be killed, comma-separated (default router,fe,be,server):
#            router  the router's ACP
#            fe      the front end's ACP (its clients die with it)
#            be      a back end's ACP (its server dies with it; both restarted;
#                    with --shadow xob2's only)
#            server  a back end's test server alone (with --shadow xob2's only)
#            pri     with --shadow: PRT1's primary ACP (its server dies with
#                    it); restarted once the secondary took over
#     KILLS  default 40; SEED default the clock
# Afterwards every role's transaction blocks and the back ends' journal
# entries must be gone within ZEB_XO_LEFTOVERS_SECS (default 660: the
# router's forget time of 600 s and a minute).
# The CI form (ctest) runs the same test with a few kills.  Builds the
# release configuration when build-release/ is missing.  The ledgers are
# kept in build-release/xo-ledgers/<seed>/ and checked again there by the
# test program's checker mode, so a failing run can be re-examined.  Needs
# root (network namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
targets=router,fe,be,server
shadow=0
if [ "${1:-}" = --shadow ]; then
  shadow=1
  targets=pri
  shift
fi
busy=0
if [ $shadow -eq 1 ] && [ "${1:-}" = --busy-return ]; then
  busy=1
  shift
fi
if [ "${1:-}" = --targets ]; then
  [ $# -ge 2 ] || { echo "$(basename "$0"): --targets needs a list" >&2; exit 2; }
  targets=$2
  shift 2
fi
case ",$targets," in
  *,,*) echo "$(basename "$0"): empty target in $targets" >&2; exit 2 ;;
esac
for t in ${targets//,/ }; do
  case $t in
    router|fe|be|server) ;;
    pri) [ $shadow -eq 1 ] || { echo "$(basename "$0"): target pri needs --shadow" >&2; exit 2; } ;;
    *) echo "$(basename "$0"): unknown target $t" >&2; exit 2 ;;
  esac
done
kills=${1:-40}
seed=${2:-$(date +%s)}
case "$kills$seed" in ''|*[!0-9]*) echo "$(basename "$0"): KILLS and SEED are numbers" >&2; exit 2 ;; esac
[ -d build-release ] || bash scripts/build.sh release
prog=build-release/tests/test_e2e
[ -x "$prog" ] || { echo "$(basename "$0"): $prog is missing" >&2; exit 1; }
dir="$top/build-release/xo-ledgers/$seed"
rm -rf "$dir"
mkdir -p "$dir"
test=CrmXoE2eTest.KillsUnderLoadApplyNothingTwiceOrHalf
same_order=
if [ $shadow -eq 1 ]; then
  test=CrmXoShadowE2eTest.PrimaryKillsApplyNothingTwiceOrHalfAndKeepOneOrder
  same_order=xob1,xobs
fi
echo "xo: $kills kills of $targets$([ $shadow -eq 1 ] && echo ' (shadowed PRT1)'), seed $seed, ledgers in $dir"
status=0
ZEB_XO_BUSY_RETURN=$busy ZEB_XO_KILLS=$kills ZEB_XO_TARGETS=$targets ZEB_XO_LEFTOVERS_SECS=${ZEB_XO_LEFTOVERS_SECS:-660} ZEB_XO_SEED=$seed ZEB_XO_LEDGER_DIR=$dir \
  "$prog" --gtest_filter="$test" || status=1
clients=$(find "$dir" -name 'client*.ledger' | sort | paste -sd: -)
servers=$(for f in "$dir"/xob*.ledger; do [ -e "$f" ] && printf '%s=%s:' "$(basename "$f" .ledger)" "$f"; done)
if [ -n "$clients" ] && [ -n "$servers" ]; then
  ZEB_XO_CLIENTS=$clients ZEB_XO_SERVERS=${servers%:} ZEB_XO_ALL=1 ZEB_XO_SAME_ORDER=$same_order \
    "$prog" --zeb-child=XoLedgerFiles | grep -E '^(XO-CHECK|  )' || status=1
else
  echo "xo: no ledgers were written"; status=1
fi
echo "xo: seed $seed: $([ $status -eq 0 ] && echo pass || echo FAIL)"
exit $status
