#!/usr/bin/env bash
# Runs every benchmark of the release build (build-release/bench/bench_*;
# the release build is made only when build-release is missing).  Each
# program measures its subjects against baselines doing the same work,
# interleaved in the same run, and prints one line per case:
#   BENCH <name>: ratio median X (spread a..b), target <= T: ok|MISSED
# or, for a case whose ratios spread more than 10x over its rounds, a line
# ending in "not quoted": no result, neither met nor missed (listed apart).
# bench_api also measures an information request (zeb_request_info) against
# the local-message round trip.
# bench_crm_be starts processes of the same build (zeb, zeb_test_server and
# the end-to-end test program's ACP driver), which the release build makes.
# bench_brm_fanout runs four ACPs (bench/zeb_bench_acp) with test servers
# and a broadcasting test client of the same build.
# bench_cif_parse parses a file of command lines it writes in /tmp against
# the command language's tables.
# bench_crm_e2e runs its ACPs as bench/zeb_bench_acp (the end-to-end
# driver without fault-injection points), with 1, 4, 16 and 64 clients
# (ZEB_BENCH_CLIENTS), and PostgreSQL (a throw-away cluster of its own) as
# its baseline in two forms, PREPARE TRANSACTION + COMMIT PREPARED and a
# plain COMMIT: when no PostgreSQL is installed, this script installs it
# from Debian's packages (as root, with apt-get); without it the program
# prints why and leaves those ratios out.
# bench_cif_oneshot runs the zeb program of the same build and its baseline
# bench/zeb_bench_start (a C program on the shared library).
# bench_cif_jdump writes a journal of 100,000 records under a private node
# name (as bench_jnl_rec, root) and runs DUMP JOURNAL on it.
# bench_cif_remote makes two nodes in network namespaces (root, ip) and
# runs SHOW ENVIRONMENT /NODE= of one node on the other.
# Every program runs even when an earlier one failed; the summary lists all
# cases, and the script exits non-zero when a program failed (or printed no
# case) or a case missed its target.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ ! -d build-release ]; then
  bash scripts/build.sh release || exit 1
fi
shopt -s nullglob
pg=(/usr/lib/postgresql/*/bin/pgbench)
if [ ${#pg[@]} -eq 0 ] && [ ! -x /usr/local/bin/postgres ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "bench.sh: installing PostgreSQL for bench_crm_e2e's baseline"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y postgresql postgresql-contrib >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y postgresql postgresql-contrib >/dev/null; } ||
    echo "bench.sh: PostgreSQL could not be installed; bench_crm_e2e leaves its ratios out"
fi
benches=()
for b in build-release/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] && benches+=("$b")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no benchmarks in build-release/bench" >&2
  exit 1
fi

log=$(mktemp /tmp/zeb_bench_log.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
summary=""
problems=""
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "=== $name"
  if [ "$name" = bench_crm_e2e ]; then
    ZEB_BENCH_CLIENTS=${ZEB_BENCH_CLIENTS:-1,4,16,64} timeout 900 "$b" 2>&1 | tee "$log"
  else
    timeout 600 "$b" 2>&1 | tee "$log"
  fi
  rc=${PIPESTATUS[0]}
  lines=$(grep '^BENCH ' "$log" || true)
  summary+="$lines"$'\n'
  if [ -z "$lines" ]; then
    problems+="$name printed no BENCH line (exit $rc)"$'\n'
    status=1
  elif [ "$rc" -ne 0 ]; then
    problems+="$name exited $rc"$'\n'
    status=1
  fi
done

echo "=== summary ($(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))"
printf '%s' "$summary" | grep -v '^$'
if printf '%s' "$summary" | grep '^BENCH ' | grep -v ': ok$' | grep -qv ': not quoted$'; then
  status=1
fi
unquoted=$(printf '%s' "$summary" | grep '^BENCH .*: not quoted$' || true)
if [ -n "$unquoted" ]; then
  echo "not quoted (spread above 10x over the rounds: no result):"
  printf '%s\n' "$unquoted"
fi
[ -n "$problems" ] && printf '%s' "$problems"
[ $status -eq 0 ] && echo "all benchmarks met their targets" || echo "some benchmarks failed or missed their targets"
exit $status
