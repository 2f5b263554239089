#!/usr/bin/env bash
# The long exactly-once run: the end-to-end kill test with many SIGKILLs of
# the router and the front end's ACP, then the ledger check.
#   scripts/xo.sh [KILLS [SEED]]   (default 40 kills, the seed from the clock)
# Builds the release configuration when build-release/ is missing.  The
# ledgers are kept in build-release/xo-ledgers/<seed>/ and checked again
# there by the test program's checker mode, so a failing run can be
# re-examined.  Needs root (network namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
kills=${1:-40}
seed=${2:-$(date +%s)}
case "$kills$seed" in ''|*[!0-9]*) echo "$(basename "$0"): KILLS and SEED are numbers" >&2; exit 2 ;; esac
[ -d build-release ] || bash scripts/build.sh release
prog=build-release/tests/test_e2e
[ -x "$prog" ] || { echo "$(basename "$0"): $prog is missing" >&2; exit 1; }
dir="$top/build-release/xo-ledgers/$seed"
rm -rf "$dir"
mkdir -p "$dir"
echo "xo: $kills kills, seed $seed, ledgers in $dir"
status=0
ZEB_XO_KILLS=$kills ZEB_XO_SEED=$seed ZEB_XO_LEDGER_DIR=$dir \
  "$prog" --gtest_filter='CrmXoE2eTest.KillsOfRouterAndFrontEndApplyNothingTwiceOrHalf' || status=1
clients=$(find "$dir" -name 'client*.ledger' | sort | paste -sd: -)
servers=$(for f in "$dir"/xob*.ledger; do [ -e "$f" ] && printf '%s=%s:' "$(basename "$f" .ledger)" "$f"; done)
if [ -n "$clients" ] && [ -n "$servers" ]; then
  ZEB_XO_CLIENTS=$clients ZEB_XO_SERVERS=${servers%:} ZEB_XO_ALL=1 \
    "$prog" --zeb-child=XoLedgerFiles | grep -E '^(XO-CHECK|  )' || status=1
else
  echo "xo: no ledgers were written"; status=1
fi
echo "xo: seed $seed: $([ $status -eq 0 ] && echo pass || echo FAIL)"
exit $status
